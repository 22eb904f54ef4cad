"use strict";
// Nuki Bridge HTTP API: every request is a GET whose query starts with the bridge's API token
// ("?token=<token>&..."). Lock actions go to "/lockAction" (1 unlock, 2 lock, 3 unlatch), the
// lock's state comes from "/lockState", the paired locks from "/list".

const DEFAULT_PORT = 8080;
const POLL_MS = 30000;
// The bridge waits for the lock over Bluetooth before it answers an action, which can take a
// while; silent longer than this, it is taken as gone.
const REQUEST_TIMEOUT_MS = 30000;
// State documents and lock lists are small.
const MAX_REPLY_BYTES = 64 * 1024;
const LOCK_ACTIONS = { unlock: 1, lock: 2, unlatch: 3 };
// Lock states: 1 locked; 3 unlocked, 5 unlatched, 6 unlocked (lock 'n' go). The rest (moving,
// jammed, ...) say nothing certain about the bolt.
const LOCKED_STATES = new Set([1]);
const UNLOCKED_STATES = new Set([3, 5, 6]);

// ---- requests: each with a time limit and a bounded reply

async function readText(res) {
  if (!res.body) return "";
  const parts = [];
  let size = 0;
  for await (const chunk of res.body) {
    size += chunk.length;
    if (size > MAX_REPLY_BYTES) throw new Error(`reply larger than ${MAX_REPLY_BYTES} bytes`);
    parts.push(chunk);
  }
  return Buffer.concat(parts).toString("utf8");
}

// ---- lifecycle

function create(ctx) {
  const conn = ctx.config.connection || {};
  const settings = ctx.config.settings || {};
  const token = settings.token === undefined || settings.token === null ? "" : String(settings.token);
  const nukiId = settings.nukiId === undefined || settings.nukiId === null ? "" : String(settings.nukiId).trim();
  const base = `http://${conn.host}:${conn.port || DEFAULT_PORT}`;
  let poll = null;

  // The token travels in every query, and a failure's text may quote the address.
  function hideToken(text) {
    if (!token) return text;
    const formEncoded = new URLSearchParams({ t: token }).toString().slice(2);
    for (const form of [formEncoded, encodeURIComponent(token), token]) text = text.split(form).join("***");
    return text;
  }

  function errorText(e) {
    let text = e && e.message ? e.message : String(e);
    if (e && e.cause && e.cause.message) text += ` (${e.cause.message})`;
    return hideToken(text);
  }

  async function get(path, params) {
    const query = new URLSearchParams({ token });
    for (const [key, value] of Object.entries(params || {})) query.set(key, String(value));
    const controller = new AbortController();
    const timer = ctx.clock.after(REQUEST_TIMEOUT_MS, () => controller.abort(new Error("no reply within 30 s")));
    try {
      const res = await fetch(`${base}${path}?${query.toString()}`, { signal: controller.signal });
      const text = await readText(res);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return JSON.parse(text);
    } finally {
      timer.cancel();
    }
  }

  async function read() {
    if (!nukiId) return;
    try {
      const reply = await get("/lockState", { nukiId });
      if (!reply || typeof reply !== "object") return;
      if (LOCKED_STATES.has(reply.state)) ctx.setState("lock.locked", true);
      else if (UNLOCKED_STATES.has(reply.state)) ctx.setState("lock.locked", false);
      if ("batteryCritical" in reply) ctx.setState("lock.batteryCritical", Boolean(reply.batteryCritical));
    } catch (e) {
      ctx.log("Refresh failed: " + errorText(e));
    }
  }

  // Not caught here: a failed lock action is the action's error, which its caller sees. Its text
  // is rebuilt so that the token never travels with it.
  async function lockAction(name) {
    let reply;
    try {
      if (!nukiId) throw new Error("no nukiId set");
      reply = await get("/lockAction", { nukiId, action: LOCK_ACTIONS[name] });
    } catch (e) {
      throw new Error(errorText(e));
    }
    if (reply && reply.success === false) throw new Error("the bridge reports that the lock did not " + name);
    read();
  }

  async function discover() {
    try {
      const list = await get("/list");
      if (!Array.isArray(list)) throw new Error("the lock list is not a list");
      const locks = list
        .filter((entry) => entry && typeof entry === "object")
        .map((entry) => ({ id: entry.nukiId, name: entry.name }));
      ctx.setState("discovery.locks", JSON.stringify(locks));
    } catch (e) {
      ctx.log("Discovery failed: " + errorText(e));
    }
  }

  ctx.onAction("lock", () => lockAction("lock"));
  ctx.onAction("unlock", () => lockAction("unlock"));
  ctx.onAction("unlatch", () => lockAction("unlatch"));
  ctx.onAction("discoverLocks", () => discover());
  ctx.onAction("refresh", () => read());

  return {
    onConnect() {
      read();
      poll = ctx.clock.every(POLL_MS, read);
    },
    onDisconnect() {
      if (poll) poll.cancel();
      poll = null;
    },
  };
}

module.exports = { create };
