
  // ---- WebSocket client: the `ws` package's client surface over one native task per socket

  const WS_STATES = ["CONNECTING", "OPEN", "CLOSING", "CLOSED"];
  const websockets = new Map();
  const wsMicrotask = (fn) => {
    Promise.resolve().then(fn);
  };
  const WS_URL = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]/;

  function wsNotOpen(state) {
    return new Error("WebSocket is not open: readyState " + state + " (" + WS_STATES[state] + ")");
  }

  function wsPayload(data) {
    if (typeof data === "string") return Buffer.from(data, "utf8");
    return bytesOf(data);
  }

  class WebSocket extends Emitter {
    constructor(address, protocols, options) {
      super();
      if (protocols && typeof protocols === "object" && !Array.isArray(protocols)) {
        options = protocols;
        protocols = undefined;
      }
      options = options || {};
      let url = String(address);
      if (!WS_URL.test(url)) throw new SyntaxError("Invalid URL: " + url);
      const scheme = url.slice(0, url.indexOf(":")).toLowerCase();
      if (scheme === "http") url = "ws" + url.slice(4);
      else if (scheme === "https") url = "wss" + url.slice(5);
      else if (scheme !== "ws" && scheme !== "wss") {
        throw new SyntaxError('The URL\'s protocol must be one of "ws:", "wss:", "http:", "https:", or "ws+unix:"');
      }
      this.url = url;
      this.protocol = "";
      this.extensions = "";
      this.binaryType = "nodebuffer";
      this.bufferedAmount = 0;
      this.readyState = 0;
      this._seq = 0;
      this._sends = new Map();

      const list = protocols === undefined ? [] : Array.isArray(protocols) ? protocols.map(String) : [String(protocols)];
      const headers = [];
      if (options.headers) {
        for (const name of Object.keys(options.headers)) headers.push([String(name), String(options.headers[name])]);
      }
      if (options.origin) headers.push(["Origin", String(options.origin)]);
      this._id = host.wsOpen(url, JSON.stringify(list), JSON.stringify(headers), options.rejectUnauthorized !== false);
      websockets.set(this._id, this);
    }

    send(data, options, cb) {
      if (typeof options === "function") {
        cb = options;
        options = {};
      }
      options = options || {};
      if (this.readyState === 0) throw wsNotOpen(0);
      if (typeof data === "number") data = String(data);
      if (this.readyState === 2 || this.readyState === 3) {
        if (cb) {
          const err = wsNotOpen(this.readyState);
          wsMicrotask(() => cb(err));
        }
        return;
      }
      const binary = options.binary !== undefined ? Boolean(options.binary) : typeof data !== "string";
      const bytes = wsPayload(data);
      const seq = ++this._seq;
      if (cb) this._sends.set(seq, cb);
      host.wsSend(this._id, seq, bytes, binary);
    }

    ping(data) {
      if (this.readyState === 0) throw wsNotOpen(0);
      if (this.readyState !== 1) return;
      host.wsPing(this._id, data === undefined ? Buffer.from("", "utf8") : wsPayload(data));
    }

    close(code, reason) {
      if (this.readyState === 3 || this.readyState === 2) return;
      if (this.readyState === 0) {
        this._abortHandshake("WebSocket was closed before the connection was established");
        return;
      }
      this.readyState = 2;
      host.wsClose(this._id, code, reason === undefined ? "" : String(reason));
    }

    terminate() {
      if (this.readyState === 3) return;
      if (this.readyState === 0) {
        this._abortHandshake("WebSocket was closed before the connection was established");
        return;
      }
      host.wsTerminate(this._id);
      this.readyState = 2;
      wsMicrotask(() => this._finish(1006, ""));
    }

    _abortHandshake(message) {
      host.wsTerminate(this._id);
      this.readyState = 2;
      wsMicrotask(() => {
        this._fail(new Error(message));
        this._finish(1006, "");
      });
    }

    _fail(err) {
      if (!this.emit("error", err)) host.error("websocket", err.message);
    }

    _finish(code, reason) {
      if (this.readyState === 3) return;
      this.readyState = 3;
      websockets.delete(this._id);
      this.emit("close", code, Buffer.from(reason || "", "utf8"));
    }
  }

  WS_STATES.forEach((name, value) => {
    Object.defineProperty(WebSocket, name, { value, enumerable: true });
    Object.defineProperty(WebSocket.prototype, name, { value, enumerable: true });
  });

  vorn.wsEvent = function (id, kind, a, b) {
    const ws = websockets.get(id);
    if (!ws) return;
    if (kind === "open") {
      if (ws.readyState !== 0) return;
      ws.readyState = 1;
      ws.protocol = a;
      ws.emit("open");
    } else if (kind === "message") {
      ws.emit("message", Buffer.from(a.buffer, a.byteOffset, a.byteLength), b);
    } else if (kind === "sent") {
      const cb = ws._sends.get(a);
      if (!cb) return;
      ws._sends.delete(a);
      guarded("websocket:send", () => cb(typeof b === "string" && b !== "" ? new Error(b) : null));
    } else if (kind === "error") {
      ws._fail(new Error(a));
    } else if (kind === "close") {
      ws._finish(a, b);
    }
  };

  globalThis.WebSocket = WebSocket;
