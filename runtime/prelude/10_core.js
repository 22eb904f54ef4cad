/*
 * Driver prelude. Drivers are Node-style modules; this script builds the host they expect on top
 * of the native functions of `__host`: console, the Emitter, require and its modules, ctx, and
 * `__vorn`, the object through which the host delivers every event into driver code. It runs once
 * per driver context, before the driver, as one function so nothing leaks into the global scope.
 *
 * The prelude is joined from the numbered files of this folder in name order; they share this
 * function's scope. Names later files rely on: host, Emitter, guarded, errText, fmt, fmtArgs,
 * vorn (add `__vorn` methods to it), __defineModule(name, value) (a module for require),
 * __defineLazyModules(names, setup) (modules set up on first require), nodeError(Ctor, code,
 * message) (a Node-style error with a code), notAvailable(name) and unavailableClass(name)
 * (placeholders). 20_buffer.js provides Buffer, bytesOf and textIn; 90_finish.js publishes
 * `__vorn` and closes the function.
 */
"use strict";
(function () {
  const host = globalThis.__host;
  delete globalThis.__host;

  // ---- formatting and guards

  // The engine's own words for a few failures differ from what drivers are written against.
  function engineMessage(e) {
    if (typeof InternalError === "function" && e instanceof InternalError && e.message === "too much recursion") {
      return "stack overflow";
    }
    return e.message;
  }

  function fmt(v) {
    if (typeof v === "string") return v;
    if (v instanceof Error) {
      const head = v.name + ": " + engineMessage(v);
      return v.stack ? (head + "\n" + v.stack).trimEnd() : head;
    }
    if (v instanceof Buffer) {
      const pairs = [];
      for (let i = 0; i < v.length; i++) pairs.push((v[i] < 16 ? "0" : "") + v[i].toString(16));
      return "<Buffer " + pairs.join(" ") + ">";
    }
    if (typeof v === "object" && v !== null) {
      try {
        const text = JSON.stringify(v);
        return text === undefined ? String(v) : text;
      } catch (e) {
        return String(v);
      }
    }
    return String(v);
  }

  function fmtArgs(args) {
    return Array.prototype.map.call(args, fmt).join(" ");
  }

  function errText(e) {
    if (e instanceof Error) return engineMessage(e) || String(e);
    if (typeof e === "string") return e;
    return fmt(e);
  }

  // A Node-style error: the class, an optional code property and the message.
  function nodeError(Ctor, code, message) {
    const e = new Ctor(message);
    if (code) e.code = code;
    return e;
  }

  // Every entry into driver code: a throw or a rejection becomes an Error event labelled `where`.
  function guarded(where, fn) {
    let result;
    try {
      result = fn();
    } catch (e) {
      host.error(where, errText(e));
      return undefined;
    }
    if (result !== null && (typeof result === "object" || typeof result === "function")) {
      try {
        if (typeof result.then === "function") result.then(undefined, (e) => host.error(where, errText(e)));
      } catch (e) {
        host.error(where, errText(e));
      }
    }
    return result;
  }

  // ---- console

  const console = {};
  for (const level of ["log", "info", "debug", "warn", "error"]) {
    console[level] = function (...args) {
      host.log(fmtArgs(args));
    };
  }

  // ---- the shared event emitter of every module object

  class Emitter {
    constructor() {
      this._events = {};
    }
    on(ev, fn) {
      (this._events[ev] || (this._events[ev] = [])).push(fn);
      return this;
    }
    addListener(ev, fn) {
      return this.on(ev, fn);
    }
    once(ev, fn) {
      const self = this;
      function wrapper(...args) {
        self.off(ev, wrapper);
        return fn.apply(this, args);
      }
      wrapper._listener = fn;
      return this.on(ev, wrapper);
    }
    off(ev, fn) {
      const list = this._events[ev];
      if (list) this._events[ev] = list.filter((l) => l !== fn && l._listener !== fn);
      return this;
    }
    removeListener(ev, fn) {
      return this.off(ev, fn);
    }
    removeAllListeners(ev) {
      if (ev === undefined) this._events = {};
      else delete this._events[ev];
      return this;
    }
    listenerCount(ev) {
      const list = this._events[ev];
      return list ? list.length : 0;
    }
    emit(ev, ...args) {
      const list = this._events[ev];
      if (!list || list.length === 0) return false;
      for (const fn of list.slice()) guarded("dgram:" + ev, () => fn.apply(this, args));
      return true;
    }
  }

  // ---- modules

  const modules = new Map();
  const moduleSetups = new Map(); // name -> the setup that defines it, run on its first require

  function __defineModule(name, value) {
    modules.set(name, value);
  }

  // Modules whose setup runs when one of them is first required: a driver uses one or two of
  // them, and setting up all of them took a quarter of every start. `setup` calls __defineModule
  // for each of `names`.
  function __defineLazyModules(names, setup) {
    let done = false;
    const once = () => {
      if (done) return;
      setup(); // a setup stopped halfway (the watchdog) runs again on the next require
      done = true;
    };
    for (const name of names) moduleSetups.set(name, once);
  }

  // A module whose every function throws until its implementation lands.
  function notAvailable(name) {
    return new Proxy(
      {},
      {
        get(target, prop) {
          if (typeof prop === "symbol" || prop === "then") return undefined;
          return function () {
            throw new Error(name + "." + String(prop) + " is not available yet");
          };
        },
      }
    );
  }

  // A class whose construction throws until its implementation lands.
  function unavailableClass(name) {
    return class {
      constructor() {
        throw new Error(name + " is not available yet");
      }
    };
  }

  function require(name) {
    let key = String(name);
    if (key.startsWith("node:")) key = key.slice(5);
    if (key === "buffer") return { Buffer };
    if (key === "url") return { URLSearchParams };
    if (!modules.has(key) && moduleSetups.has(key)) moduleSetups.get(key)();
    if (modules.has(key)) return modules.get(key);
    throw new Error("Cannot find module '" + String(name) + "' (not available in vornix)");
  }

  // ---- the driver instance

  let impl = {};
  const actionHandlers = new Map();
  const state = new Map();
  const timers = new Map();
  const connListeners = { open: [], close: [], data: [], error: [] };

  function stateKey(id, instanceKey) {
    return instanceKey !== undefined ? id + "#" + instanceKey : String(id);
  }

  function makeTimer(ms, fn, repeat) {
    const id = host.timerStart(Math.max(1, Number(ms) || 0), repeat);
    timers.set(id, { fn, repeat });
    return {
      cancel() {
        if (timers.delete(id)) host.timerCancel(id);
      },
    };
  }

  function emitConn(ev, ...args) {
    for (const fn of connListeners[ev].slice()) guarded("connection:" + ev, () => fn(...args));
  }

  function makeConnection(conn) {
    const connection = {
      host: conn.host,
      port: conn.port,
      get connected() {
        return host.tcpConnected();
      },
      send(data) {
        const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : Buffer.from(bytesOf(data));
        return host.tcpSend(bytes);
      },
      close() {
        host.tcpClose();
      },
      // Drops the live connection; the runtime connects again after its usual back-off.
      reconnect() {
        host.tcpReconnect();
      },
      on(ev, fn) {
        if (Object.prototype.hasOwnProperty.call(connListeners, ev)) connListeners[ev].push(fn);
        return connection;
      },
      off(ev, fn) {
        if (Object.prototype.hasOwnProperty.call(connListeners, ev)) {
          connListeners[ev] = connListeners[ev].filter((l) => l !== fn);
        }
        return connection;
      },
      removeListener(ev, fn) {
        return connection.off(ev, fn);
      },
    };
    return connection;
  }

  function makeHttp(conn) {
    const port = conn.port;
    const shown = port === undefined || port === null || port === 0 || port === "" ? 80 : port;
    return { baseUrl: "http://" + conn.host + ":" + shown };
  }

  // ---- __vorn: the host's entry points (90_finish.js publishes it)

  const vorn = {
    init(factory, configJson, transport, manifestId) {
      const module = { exports: {} };
      factory(module, module.exports, require);
      const exported = module.exports;
      if (!exported || typeof exported.create !== "function") throw new Error("driver.js must export create(ctx)");
      const config = JSON.parse(configJson);
      const conn = config && typeof config.connection === "object" && config.connection !== null ? config.connection : {};
      const ctx = {
        connection: transport === "tcp" ? makeConnection(conn) : null,
        http: transport === "http" ? makeHttp(conn) : null,
        clock: {
          every: (ms, fn) => makeTimer(ms, fn, true),
          after: (ms, fn) => makeTimer(ms, fn, false),
        },
        config,
        log(...args) {
          host.log("[" + manifestId + "] " + fmtArgs(args));
        },
        setState(id, value, instanceKey) {
          // Written first: a value JSON refuses (cyclic, BigInt) throws before anything is kept.
          const text = JSON.stringify(value);
          state.set(stateKey(id, instanceKey), value);
          host.setState(String(id), text === undefined ? "null" : text, instanceKey === undefined ? undefined : String(instanceKey));
        },
        getState(id, instanceKey) {
          return state.get(stateKey(id, instanceKey));
        },
        emitEvent(eventId, params) {
          host.emitEvent(String(eventId), params === undefined ? undefined : JSON.stringify(params));
        },
        onAction(actionId, handler) {
          actionHandlers.set(String(actionId), handler);
        },
      };
      impl = exported.create(ctx) || {};
    },
    connect() {
      guarded("onConnect", () => (typeof impl.onConnect === "function" ? impl.onConnect() : undefined));
    },
    disconnect() {
      guarded("onDisconnect", () => (typeof impl.onDisconnect === "function" ? impl.onDisconnect() : undefined));
    },
    tcpOpen() {
      vorn.connect();
      emitConn("open");
    },
    tcpData(bytes) {
      const chunk = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      guarded("onData", () => (typeof impl.onData === "function" ? impl.onData(chunk) : undefined));
      emitConn("data", chunk);
    },
    tcpClose() {
      vorn.disconnect();
      emitConn("close");
    },
    tcpError(message) {
      host.error("connection", message);
      if (connListeners.error.length > 0) emitConn("error", new Error(message));
    },
    fireTimer(id) {
      const timer = timers.get(id);
      if (!timer) return;
      if (!timer.repeat) timers.delete(id);
      guarded("clock", () => timer.fn());
    },
    cancelAllTimers() {
      for (const id of timers.keys()) host.timerCancel(id);
      timers.clear();
    },
    action(actionId, paramsJson) {
      const handler = actionHandlers.get(actionId);
      if (!handler) return false;
      const params = JSON.parse(paramsJson);
      guarded("action:" + actionId, () => handler(params === null ? {} : params));
      return true;
    },
  };

  globalThis.console = console;
