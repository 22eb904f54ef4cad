"use strict";
// IKEA Trådfri lights through the gateway's CoAP API over DTLS with a pre-shared key. The
// security code on the gateway only serves to make an identity and key of our own; those are
// what the driver then signs in with.

const { CoapClient } = require("node-coap-client");

const AUTH_IDENTITY = "Client_identity";
const LIGHT_LIST = "3311";
const ON_OFF = "5850";
const DIMMER = "5851";
// A gateway that never answers must not hold an action for ever.
const REQUEST_LIMIT_MS = 20000;

function failureText(e) {
  return (e && e.message) || String(e);
}

function create(ctx) {
  const settings = (ctx.config && ctx.config.settings) || {};
  let identity = settings.identity ? String(settings.identity) : "";
  let psk = settings.psk ? String(settings.psk) : "";
  let observing = null;

  function host() {
    const text = String((ctx.config && ctx.config.connection && ctx.config.connection.host) || "").trim();
    if (!/^[A-Za-z0-9.\-]+$|^\[[0-9A-Fa-f:.]+\]$/.test(text)) throw new Error("host is not set or not a host name");
    return text;
  }
  const gateway = () => `coaps://${host()}:5684`;

  function deviceId() {
    const id = String(settings.deviceId === undefined || settings.deviceId === null ? "" : settings.deviceId).trim();
    if (!/^\d+$/.test(id)) throw new Error("deviceId is not set or not a number");
    return id;
  }

  function useCredentials(name, key) {
    CoapClient.setSecurityParams(host(), { psk: { [name]: key } });
  }

  // A request that gives up after REQUEST_LIMIT_MS, resetting the session it waited on.
  function request(path, method, payload) {
    return new Promise((resolve, reject) => {
      const timer = ctx.clock.after(REQUEST_LIMIT_MS, () => {
        reject(new Error(`no answer within ${REQUEST_LIMIT_MS / 1000} s`));
        try {
          CoapClient.reset(host());
        } catch (e) {
          // nothing to reset
        }
      });
      CoapClient.request(gateway() + path, method, payload).then(
        (response) => {
          timer.cancel();
          if (!response.code.isSuccess()) reject(new Error(`the gateway answered ${response.code}`));
          else resolve(response);
        },
        (e) => {
          timer.cancel();
          reject(e);
        });
    });
  }

  function apply(payload) {
    let state;
    try {
      state = JSON.parse(Buffer.from(payload).toString("utf8"));
    } catch (e) {
      ctx.log("Failed to parse device state: " + failureText(e));
      return;
    }
    const lights = state && Array.isArray(state[LIGHT_LIST]) ? state[LIGHT_LIST] : [];
    const light = lights[0];
    if (!light || typeof light !== "object") return;
    const on = light[ON_OFF] === 1;
    ctx.setState("device.on", on);
    let brightness;
    const dimmer = light[DIMMER];
    if (typeof dimmer === "number" && Number.isFinite(dimmer)) {
      brightness = Math.round((Math.min(254, Math.max(0, dimmer)) / 254) * 100);
      ctx.setState("device.brightness", brightness);
    }
    ctx.emitEvent("stateChanged", { on, brightness });
  }

  ctx.onAction("authenticate", async () => {
    const code = settings.securityCode ? String(settings.securityCode) : "";
    if (!code) {
      ctx.log("Set the securityCode setting first (printed on the gateway's underside)");
      return;
    }
    try {
      const name = "vorn-" + Date.now();
      useCredentials(AUTH_IDENTITY, code);
      const response = await request("/15011/9063", "post", Buffer.from(JSON.stringify({ 9090: name })));
      let reply;
      try {
        reply = JSON.parse(response.payload.toString("utf8"));
      } catch (e) {
        throw new Error("the gateway's reply is not JSON");
      }
      const key = reply && typeof reply["9091"] === "string" ? reply["9091"] : "";
      if (!key) throw new Error("the gateway's reply has no key");
      // The new key is a secret: it is used for this run and never written to the log.
      // The key goes only to a state, for the user to copy into the settings: never into the log.
      ctx.setState("pairing.psk", key);
      ctx.log(`Authenticated as "${name}" - copy identity "${name}" into the setting "identity" and the pairing.psk state into the setting "psk"`);
      ctx.emitEvent("authenticated", { identity: name });
      CoapClient.reset(host());
      identity = name;
      psk = key;
      useCredentials(identity, psk);
    } catch (e) {
      ctx.log("Authentication failed: " + failureText(e));
    }
  });

  async function command(fields) {
    try {
      const id = deviceId();
      if (!identity || !psk) throw new Error("not authenticated yet - run the Authenticate action first");
      useCredentials(identity, psk);
      await request(`/15001/${id}`, "put", Buffer.from(JSON.stringify({ [LIGHT_LIST]: [fields] })));
    } catch (e) {
      ctx.log("Command failed: " + failureText(e));
    }
  }

  ctx.onAction("turnOn", () => command({ [ON_OFF]: 1 }));
  ctx.onAction("turnOff", () => command({ [ON_OFF]: 0 }));
  ctx.onAction("setBrightness", (params) => {
    const value = Number(params && params.value);
    if (params === undefined || params.value === undefined || params.value === null || params.value === "" || !Number.isFinite(value)) {
      ctx.log("Command failed: value must be a number from 0 to 100");
      return;
    }
    const level = Math.min(100, Math.max(0, value));
    return command({ [ON_OFF]: 1, [DIMMER]: Math.round((level / 100) * 254) });
  });

  return {
    onConnect() {
      if (!identity || !psk) {
        ctx.log("Not authenticated yet - run the Authenticate action first, then save identity/psk into settings");
        return;
      }
      try {
        useCredentials(identity, psk);
        if (settings.deviceId === undefined || settings.deviceId === null || String(settings.deviceId).trim() === "") return;
        const url = `${gateway()}/15001/${deviceId()}`;
        observing = url;
        CoapClient.observe(url, "get", (response) => apply(response.payload)).catch((e) => {
          if (observing === url) observing = null;
          ctx.log("Failed to observe device: " + failureText(e));
        });
      } catch (e) {
        ctx.log("Failed to observe device: " + failureText(e));
      }
    },
    onDisconnect() {
      if (observing) CoapClient.stopObserving(observing);
      observing = null;
      try {
        CoapClient.reset(host());
      } catch (e) {
        // no gateway was ever set
      }
    },
  };
}

module.exports = { create };
