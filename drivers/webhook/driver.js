"use strict";
// Calls any HTTP address with the method, headers and body its caller gives. Only http and https
// addresses are called, and a redirect is not followed: the request goes to the address given and
// nowhere else, and a 3xx answer counts as a failed call.

const REQUEST_TIME_LIMIT_MS = 10000;
// The answer is read only to free the connection and learn the status: a longer one is cut off.
const MAX_REPLY_BYTES = 256 * 1024;
const METHOD = /^[A-Z]+$/;

// ---- requests

// Reads the reply to its end or to the cap, whichever comes first; the status is all that is used.
async function drainReply(res) {
  if (!res.body) return;
  const reader = res.body.getReader();
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    size += value.length;
    if (size > MAX_REPLY_BYTES) {
      reader.cancel();
      return;
    }
  }
}

function describe(error) {
  let text = String((error && error.message) || error);
  if (error && error.cause && error.cause.message) text += ": " + error.cause.message;
  return text;
}

// The caller's headers: a JSON text of an object of names to texts. Values that could split the
// request (line breaks) are refused.
function parseHeaders(text) {
  const parsed = JSON.parse(text);
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("headers must be a JSON object");
  const headers = {};
  for (const name of Object.keys(parsed)) {
    const value = typeof parsed[name] === "string" ? parsed[name] : JSON.stringify(parsed[name]);
    if (/[\r\n\0]/.test(value)) throw new Error(`header ${name} holds a line break`);
    headers[name] = value;
  }
  return headers;
}

function isJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch (e) {
    return false;
  }
}

function create(ctx) {
  ctx.onAction("call", async (params) => {
    if (!params.url) {
      ctx.log("call: url is required");
      return;
    }
    const url = String(params.url).trim();
    let headers = {};
    if (params.headers !== undefined && params.headers !== null && params.headers !== "") {
      try {
        headers = parseHeaders(typeof params.headers === "string" ? params.headers : JSON.stringify(params.headers));
      } catch (e) {
        ctx.log("call: headers isn't valid JSON:", describe(e));
        return;
      }
    }
    const body = params.body === undefined || params.body === null ? "" : typeof params.body === "string" ? params.body : JSON.stringify(params.body);
    const hasType = Object.keys(headers).some((name) => name.toLowerCase() === "content-type");
    if (body !== "" && !hasType && isJson(body)) headers["Content-Type"] = "application/json";
    const method = String(params.method || "POST").toUpperCase();

    const failed = (error) => {
      ctx.log("call failed:", error);
      ctx.emitEvent("callFailed", { url, error });
    };
    if (!/^https?:\/\/[^\s/?#]+[^\s]*$/i.test(url)) {
      failed("url must be an http:// or https:// address");
      return;
    }
    if (!METHOD.test(method)) {
      failed(`${method} is no HTTP method`);
      return;
    }

    const controller = new AbortController();
    const limit = ctx.clock.after(REQUEST_TIME_LIMIT_MS, () =>
      controller.abort(new Error(`no answer within ${REQUEST_TIME_LIMIT_MS / 1000} s`)),
    );
    let status;
    try {
      const res = await fetch(url, {
        method,
        headers,
        body: body === "" ? undefined : body,
        redirect: "manual",
        signal: controller.signal,
      });
      status = res.status;
      await drainReply(res);
    } catch (e) {
      if (status === undefined) {
        failed(describe(e));
        return;
      }
    } finally {
      limit.cancel();
    }
    ctx.setState("lastUrl", url);
    ctx.setState("lastStatus", status);
    ctx.setState("lastCalledAt", Date.now());
    if (status < 200 || status > 299) failed(`HTTP ${status}`);
    else ctx.emitEvent("callSucceeded", { url, status });
  });

  return {
    onConnect() {
      ctx.log("Generic webhook driver ready");
    },
    onDisconnect() {},
  };
}

module.exports = { create };
