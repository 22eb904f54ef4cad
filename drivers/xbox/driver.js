"use strict";
// Xbox consoles through Xbox Live. Signing in takes three steps: a Microsoft account access token
// from the stored refresh token (login.live.com), an Xbox Live user token for it, and an XSTS token
// for the user token. Console commands then carry "XBL3.0 x={user hash};{XSTS token}". An XSTS
// token lasts hours, not for ever: a 401 signs in again once and repeats the request. Microsoft
// hands out a new refresh token with each renewal; the newest is the one used next.

const LOGIN_HOST = "https://login.live.com";
const USER_AUTH_HOST = "https://user.auth.xboxlive.com";
const USER_AUTH_SITE = "user.auth.xboxlive.com";
const USER_AUTH_RELYING_PARTY = "http://auth.xboxlive.com";
const XSTS_HOST = "https://xsts.auth.xboxlive.com";
const XSTS_RELYING_PARTY = "http://xboxlive.com";
const CONSOLE_HOST = "https://xccs.xboxlive.com";
const SCOPE = "Xboxlive.signin Xboxlive.offline_access";
const REQUEST_TIMEOUT_MS = 15000;
const MAX_REPLY_BYTES = 256 * 1024;

// ---- helpers

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function failureText(e) {
  return e && e.cause && e.cause.message ? `${e.message} (${e.cause.message})` : String((e && e.message) || e);
}

async function readCapped(response) {
  if (!response.body) return Buffer.alloc(0);
  const parts = [];
  let size = 0;
  for await (const chunk of response.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply is over ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

function jsonOf(bytes) {
  if (bytes.length === 0) return undefined;
  try {
    return JSON.parse(bytes.toString("utf8"));
  } catch (e) {
    return undefined;
  }
}

function ok(reply) {
  return reply.status >= 200 && reply.status <= 299;
}

function create(ctx) {
  const settings = ctx.config.settings || {};
  const consoleId = text(settings.consoleId).trim();
  let refreshToken = text(settings.refreshToken);
  let xstsToken = "";
  let userHash = "";
  let signingIn = null; // the sign-in under way

  // ---- requests

  async function send(url, init) {
    const abort = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => abort.abort(new Error(`no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    try {
      const response = await fetch(url, Object.assign({ signal: abort.signal }, init));
      const bytes = await readCapped(response);
      return { status: response.status, json: jsonOf(bytes) };
    } finally {
      timer.cancel();
    }
  }

  function postXbl(url, body) {
    return send(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-xbl-contract-version": "1" },
      body: JSON.stringify(body),
    });
  }

  // ---- sign-in: Microsoft account, then Xbox Live user, then XSTS

  // One sign-in at a time: a second one started meanwhile would spend the same refresh token.
  function signIn() {
    if (!signingIn) {
      signingIn = requestTokens().finally(() => {
        signingIn = null;
      });
    }
    return signingIn;
  }

  async function requestTokens() {
    if (refreshToken === "") return false;
    const account = await send(LOGIN_HOST + "/oauth20_token.srf", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({
        grant_type: "refresh_token",
        refresh_token: refreshToken,
        client_id: text(settings.clientId),
        client_secret: text(settings.clientSecret),
        scope: SCOPE,
      }).toString(),
    });
    const accountBody = account.json && typeof account.json === "object" ? account.json : {};
    if (!ok(account) || typeof accountBody.access_token !== "string" || accountBody.access_token === "") {
      ctx.log("Microsoft token refresh failed: " + text(accountBody.error_description || account.status));
      return false;
    }
    if (typeof accountBody.refresh_token === "string" && accountBody.refresh_token !== "") refreshToken = accountBody.refresh_token;

    const user = await postXbl(USER_AUTH_HOST + "/user/authenticate", {
      RelyingParty: USER_AUTH_RELYING_PARTY,
      TokenType: "JWT",
      Properties: { AuthMethod: "RPS", SiteName: USER_AUTH_SITE, RpsTicket: "d=" + accountBody.access_token },
    });
    const userToken = user.json && typeof user.json === "object" ? user.json.Token : undefined;
    if (!ok(user) || typeof userToken !== "string" || userToken === "") {
      ctx.log("Xbox Live user auth failed: HTTP " + user.status);
      return false;
    }

    const xsts = await postXbl(XSTS_HOST + "/xsts/authorize", {
      RelyingParty: XSTS_RELYING_PARTY,
      TokenType: "JWT",
      Properties: { UserTokens: [userToken], SandboxId: "RETAIL" },
    });
    const xstsBody = xsts.json && typeof xsts.json === "object" ? xsts.json : {};
    const claims = xstsBody.DisplayClaims && Array.isArray(xstsBody.DisplayClaims.xui) ? xstsBody.DisplayClaims.xui : [];
    const hash = claims[0] && typeof claims[0] === "object" ? claims[0].uhs : undefined;
    if (!ok(xsts) || typeof xstsBody.Token !== "string" || xstsBody.Token === "" || typeof hash !== "string") {
      ctx.log("XSTS auth failed: HTTP " + xsts.status);
      return false;
    }
    xstsToken = xstsBody.Token;
    userHash = hash;
    return true;
  }

  // A request to the console control host: the reply's JSON, or null when sign-in fails.
  async function api(method, path, body) {
    if (xstsToken === "" && !(await signIn())) return null;
    const request = () => {
      const init = {
        method,
        headers: {
          Authorization: "XBL3.0 x=" + userHash + ";" + xstsToken,
          "x-xbl-contract-version": "4",
          "Content-Type": "application/json",
        },
      };
      if (body !== undefined) init.body = JSON.stringify(body);
      return send(CONSOLE_HOST + path, init);
    };
    let reply = await request();
    if (reply.status === 401) {
      xstsToken = "";
      if (!(await signIn())) return null;
      reply = await request();
    }
    if (!ok(reply)) throw new Error(`HTTP ${reply.status}`);
    return reply.json === undefined ? null : reply.json;
  }

  // ---- commands

  function power(id, intent) {
    ctx.onAction(id, async () => {
      try {
        if (consoleId === "") throw new Error("consoleId is not set");
        await api("POST", "/consoles/" + encodeURIComponent(consoleId) + "/power", { intent });
      } catch (e) {
        ctx.log(`${id} failed: ` + failureText(e));
      }
    });
  }

  power("turnOn", "PowerOn");
  power("turnOff", "PowerOff");

  ctx.onAction("discoverConsoles", async () => {
    try {
      const reply = await api("GET", "/lists/devices");
      if (!reply) return;
      const consoles = Array.isArray(reply.result) ? reply.result : [];
      const list = consoles.filter((c) => c && typeof c === "object").map((c) => ({ id: c.id, name: c.name }));
      ctx.setState("discovery.consoles", JSON.stringify(list));
    } catch (e) {
      ctx.log("discoverConsoles failed: " + failureText(e));
    }
  });

  return {
    onConnect() {},
    onDisconnect() {},
  };
}

module.exports = { create };
