"use strict";
// Home Assistant over its WebSocket API: authenticate with a long-lived access token, subscribe to
// state_changed events, read every entity once, and call services for the actions.

const DEFAULT_PORT = 8123;
const RECONNECT_MS = 5000;
// A server that accepts the connection but never finishes the upgrade is given up on.
const OPEN_TIMEOUT_MS = 15000;
// A request whose reply never comes fails instead of waiting for ever.
const REQUEST_TIMEOUT_MS = 30000;
const MAX_PENDING = 256;
// Entities remembered for change detection; past this the oldest is forgotten.
const MAX_ENTITIES = 10000;

function create(ctx) {
  const connection = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const token = settings.accessToken ? String(settings.accessToken) : "";
  const port = Number(connection.port) || DEFAULT_PORT;
  const url = "ws://" + connection.host + ":" + port + "/api/websocket";

  let ws = null;
  let stopped = false;
  let reconnectTimer = null;
  let openTimer = null;
  let nextId = 1;
  const pending = new Map(); // id -> { resolve, reject, timer }
  const lastSeen = new Map(); // entity id -> text of its state and the attributes that matter

  // The server may echo what it was sent; the token never goes into a log line.
  function hideToken(text) {
    const s = String(text);
    return token ? s.split(token).join("***") : s;
  }

  function failPending(message) {
    for (const [, p] of pending) {
      p.timer.cancel();
      p.reject(new Error(message));
    }
    pending.clear();
  }

  function request(message) {
    if (!ws || ws.readyState !== ws.OPEN) return Promise.reject(new Error("Not connected"));
    if (pending.size >= MAX_PENDING) return Promise.reject(new Error("too many requests waiting for a reply"));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => {
        pending.delete(id);
        reject(new Error("no reply within " + REQUEST_TIMEOUT_MS / 1000 + " s"));
      });
      pending.set(id, { resolve, reject, timer });
      ws.send(JSON.stringify(Object.assign({ id }, message)));
    });
  }

  function settle(message) {
    const p = pending.get(message.id);
    if (!p) return;
    pending.delete(message.id);
    p.timer.cancel();
    if (message.type === "result" && message.success === true) {
      p.resolve(message.result);
    } else {
      const error = message.error && typeof message.error === "object" ? message.error.message : undefined;
      p.reject(new Error(typeof error === "string" && error !== "" ? error : "request failed"));
    }
  }

  function applyEntity(entityId, state) {
    if (typeof entityId !== "string" || entityId === "" || !state || typeof state !== "object") return;
    const attributes = state.attributes && typeof state.attributes === "object" ? state.attributes : {};
    const seen = JSON.stringify([state.state, attributes.brightness, attributes.current_temperature, attributes.temperature]);
    if (lastSeen.get(entityId) === seen) return;
    lastSeen.delete(entityId);
    if (lastSeen.size >= MAX_ENTITIES) lastSeen.delete(lastSeen.keys().next().value);
    lastSeen.set(entityId, seen);
    ctx.setState("entity.state", state.state, entityId);
    const domain = entityId.split(".")[0];
    if (domain === "light" || domain === "switch") ctx.setState("entity.on", state.state === "on", entityId);
    if (domain === "light" && typeof attributes.brightness === "number") {
      ctx.setState("entity.level", Math.round((attributes.brightness / 255) * 100), entityId);
    }
    if (domain === "climate") {
      if (typeof attributes.current_temperature === "number") {
        ctx.setState("climate.currentTemperature", attributes.current_temperature, entityId);
      }
      if (typeof attributes.temperature === "number") ctx.setState("climate.targetTemperature", attributes.temperature, entityId);
    }
    ctx.emitEvent("stateChanged", { entityId, state: state.state });
  }

  function applyStates(list) {
    if (!Array.isArray(list)) return;
    for (const entity of list) if (entity && typeof entity === "object") applyEntity(entity.entity_id, entity);
  }

  async function subscribe() {
    try {
      await request({ type: "subscribe_events", event_type: "state_changed" });
      applyStates(await request({ type: "get_states" }));
    } catch (e) {
      ctx.log("subscription failed:", hideToken(e.message));
    }
  }

  function onMessage(data) {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "auth_required") {
      ws.send(JSON.stringify({ type: "auth", access_token: token }));
    } else if (message.type === "auth_invalid") {
      ctx.log("auth failed:", hideToken(message.message));
    } else if (message.type === "auth_ok") {
      ctx.log("authenticated, subscribing to state_changed events");
      subscribe();
    } else if (message.type === "event") {
      const event = message.event;
      if (event && event.event_type === "state_changed" && event.data && typeof event.data === "object") {
        if (event.data.new_state) applyEntity(event.data.entity_id, event.data.new_state);
      }
    } else if (message.id !== undefined) {
      settle(message);
    }
  }

  function scheduleReconnect() {
    if (stopped || reconnectTimer) return;
    ctx.log("disconnected, reconnecting in " + RECONNECT_MS + "ms");
    reconnectTimer = ctx.clock.after(RECONNECT_MS, () => {
      reconnectTimer = null;
      connect();
    });
  }

  function connect() {
    if (stopped) return;
    ctx.log("Connecting to", url);
    const socket = new WebSocket(url);
    ws = socket;
    openTimer = ctx.clock.after(OPEN_TIMEOUT_MS, () => {
      openTimer = null;
      if (socket.readyState === socket.CONNECTING) socket.terminate();
    });
    socket.on("open", () => {
      if (openTimer) openTimer.cancel();
      openTimer = null;
    });
    socket.on("message", (data) => {
      if (ws === socket) onMessage(data);
    });
    socket.on("error", (err) => ctx.log("connection error:", hideToken(err && err.message)));
    socket.on("close", () => {
      if (ws !== socket) return;
      if (openTimer) openTimer.cancel();
      openTimer = null;
      ws = null;
      failPending("Not connected");
      scheduleReconnect();
    });
  }

  async function callService(domain, service, entityId, data) {
    const message = { type: "call_service", domain, service };
    if (entityId) message.target = { entity_id: String(entityId) };
    if (data !== undefined) message.service_data = data;
    try {
      return await request(message);
    } catch (e) {
      ctx.log(domain + "." + service + " failed:", hideToken(e.message));
      throw e;
    }
  }

  function number(value, fallback) {
    if (value === undefined || value === null || value === "") return fallback;
    const n = Number(value);
    if (!Number.isFinite(n)) throw new Error("not a number: " + String(value));
    return n;
  }

  ctx.onAction("turnOn", (p) => callService("homeassistant", "turn_on", p.entityId));
  ctx.onAction("turnOff", (p) => callService("homeassistant", "turn_off", p.entityId));
  ctx.onAction("setBrightness", (p) => {
    const level = Math.min(100, Math.max(0, number(p.level, 100)));
    return callService("light", "turn_on", p.entityId, { brightness: Math.round((level / 100) * 255) });
  });
  ctx.onAction("climateSetTemperature", (p) =>
    callService("climate", "set_temperature", p.entityId, { temperature: number(p.temperature, 70) }),
  );
  ctx.onAction("callService", (p) => {
    if (!p.domain || !p.service) throw new Error("domain and service are required");
    let data;
    if (p.serviceData !== undefined && p.serviceData !== null && p.serviceData !== "") {
      try {
        data = typeof p.serviceData === "string" ? JSON.parse(p.serviceData) : p.serviceData;
      } catch (e) {
        ctx.log("callService: serviceData isn't valid JSON:", e.message);
        return undefined;
      }
    }
    return callService(String(p.domain), String(p.service), p.entityId, data);
  });
  ctx.onAction("discoverEntities", async () => {
    try {
      const list = await request({ type: "get_states" });
      const nodes = (Array.isArray(list) ? list : [])
        .filter((e) => e && typeof e === "object" && typeof e.entity_id === "string")
        .map((e) => ({
          address: e.entity_id,
          name: e.attributes && typeof e.attributes.friendly_name === "string" ? e.attributes.friendly_name : e.entity_id,
        }));
      ctx.setState("discovery.nodes", JSON.stringify(nodes));
      ctx.emitEvent("nodesDiscovered", { count: nodes.length });
    } catch (e) {
      ctx.log("discovery failed:", hideToken(e.message));
      throw e;
    }
  });

  return {
    onConnect() {
      if (!connection.host) {
        ctx.log("No host configured");
        return;
      }
      connect();
    },
    onDisconnect() {
      stopped = true;
      if (reconnectTimer) reconnectTimer.cancel();
      if (openTimer) openTimer.cancel();
      reconnectTimer = null;
      openTimer = null;
      failPending("Not connected");
      if (ws) {
        const socket = ws;
        ws = null;
        socket.removeAllListeners();
        socket.on("error", () => {});
        socket.terminate();
      }
    },
  };
}

module.exports = { create };
