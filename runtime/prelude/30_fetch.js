
  // ---- fetch, Headers and the pull-based response body
  //
  // The host never reads a body ahead: each read() asks for one chunk (host.fetchPull). A body the
  // driver drops unread is found by the finalization registry and cancelled, which frees its
  // connection. Streams are held only weakly except while a read waits for its chunk.

  const pendingFetch = new Map(); // id -> {resolve, reject, method}
  const pendingNodeHttp = new Map(); // id -> head callback of an http/https request
  const bodyStreams = new Map(); // id -> WeakRef of its BodyStream
  const pulling = new Map(); // id -> BodyStream with a read waiting
  // No unregister token: the engine keeps tokens strongly, and a stream that was its own token
  // would never be collected. A late cancel of a finished request does nothing.
  const unreadBodies = new FinalizationRegistry((id) => {
    const ref = bodyStreams.get(id);
    if (ref && ref.deref()) return;
    bodyStreams.delete(id);
    host.fetchCancel(id);
  });

  function bodyUnusable() {
    return Promise.reject(new TypeError("Body is unusable: Body has already been read"));
  }

  class BodyStream {
    constructor(id) {
      this._id = id;
      this._chunks = [];
      this._readers = [];
      this._done = false;
      this._error = null;
      this._pulling = false;
      this.locked = false;
      bodyStreams.set(id, new WeakRef(this));
      unreadBodies.register(this, id);
    }
    read() {
      return new Promise((resolve, reject) => {
        this._readers.push({ resolve, reject });
        this._settle();
      });
    }
    _settle() {
      while (this._readers.length > 0 && (this._chunks.length > 0 || this._error || this._done)) {
        const reader = this._readers.shift();
        if (this._chunks.length > 0) reader.resolve({ value: this._chunks.shift(), done: false });
        else if (this._error) reader.reject(this._error);
        else reader.resolve({ value: undefined, done: true });
      }
      if (this._readers.length > 0) this._want();
    }
    _want() {
      if (this._pulling || this._done || this._error) return;
      this._pulling = true;
      pulling.set(this._id, this);
      host.fetchPull(this._id);
    }
    _forget() {
      bodyStreams.delete(this._id);
      pulling.delete(this._id);
    }
    _chunk(err, chunk) {
      this._pulling = false;
      pulling.delete(this._id);
      if (err !== null && err !== undefined) {
        const e = new TypeError("terminated");
        e.cause = new Error(err);
        this._error = e;
      } else if (chunk === undefined) {
        this._done = true;
      } else {
        this._chunks.push(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength));
      }
      if (this._done || this._error) this._forget();
      this._settle();
    }
    // An aborted request: the connection is dropped and waiting reads reject with the reason.
    _abort(reason) {
      if (this._done || this._error) return;
      host.fetchCancel(this._id);
      this._error = reason;
      this._chunks = [];
      this._forget();
      this._settle();
    }
    cancel() {
      if (!this._done && !this._error) host.fetchCancel(this._id);
      this._done = true;
      this._chunks = [];
      this._forget();
      this._settle();
      return Promise.resolve();
    }
    getReader() {
      this.locked = true;
      const stream = this;
      return {
        read: () => stream.read(),
        cancel: () => stream.cancel(),
        releaseLock() {
          stream.locked = false;
        },
        closed: Promise.resolve(),
      };
    }
    [Symbol.asyncIterator]() {
      this.locked = true;
      const stream = this;
      return {
        next: () => stream.read(),
        return() {
          stream.cancel();
          return Promise.resolve({ value: undefined, done: true });
        },
        [Symbol.asyncIterator]() {
          return this;
        },
      };
    }
    async _readAll() {
      const parts = [];
      for (;;) {
        const { value, done } = await this.read();
        if (done) break;
        parts.push(value);
      }
      return Buffer.concat(parts);
    }
  }

  class Headers {
    constructor(init) {
      this._list = [];
      if (init === null || init === undefined) return;
      if (init instanceof Headers) {
        this._list = init._list.map((p) => [p[0], p[1]]);
      } else if (typeof init[Symbol.iterator] === "function") {
        for (const [name, value] of init) this.append(name, value);
      } else if (typeof init === "object") {
        for (const key of Object.keys(init)) if (init[key] !== undefined) this.append(key, init[key]);
      }
    }
    append(name, value) {
      this._list.push([String(name).toLowerCase(), String(value)]);
    }
    set(name, value) {
      this.delete(name);
      this.append(name, value);
    }
    get(name) {
      const key = String(name).toLowerCase();
      const values = this._list.filter((p) => p[0] === key).map((p) => p[1]);
      return values.length === 0 ? null : values.join(", ");
    }
    getSetCookie() {
      return this._list.filter((p) => p[0] === "set-cookie").map((p) => p[1]);
    }
    has(name) {
      const key = String(name).toLowerCase();
      return this._list.some((p) => p[0] === key);
    }
    delete(name) {
      const key = String(name).toLowerCase();
      this._list = this._list.filter((p) => p[0] !== key);
    }
    forEach(fn, thisArg) {
      for (const [name, value] of this._list.slice()) fn.call(thisArg, value, name, this);
    }
    entries() {
      return this._list.map((p) => [p[0], p[1]])[Symbol.iterator]();
    }
    keys() {
      return this._list.map((p) => p[0])[Symbol.iterator]();
    }
    values() {
      return this._list.map((p) => p[1])[Symbol.iterator]();
    }
    [Symbol.iterator]() {
      return this.entries();
    }
  }

  const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

  function makeResponse(id, method, status, statusText, pairs, url) {
    let body = null;
    if (method === "HEAD" || NULL_BODY_STATUS.has(status)) host.fetchCancel(id);
    else body = new BodyStream(id);
    let taken = false;
    function take() {
      if (taken || (body && body.locked)) return null;
      taken = true;
      return body ? body._readAll() : Promise.resolve(Buffer.alloc(0));
    }
    return {
      ok: status >= 200 && status <= 299,
      status,
      statusText,
      url,
      redirected: false,
      type: "basic",
      headers: new Headers(pairs),
      get bodyUsed() {
        return taken || (body !== null && body.locked);
      },
      body,
      text() {
        const all = take();
        return all ? all.then((b) => b.toString("utf8")) : bodyUnusable();
      },
      json() {
        const all = take();
        return all ? all.then((b) => JSON.parse(b.toString("utf8"))) : bodyUnusable();
      },
      arrayBuffer() {
        const all = take();
        return all ? all.then((b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength)) : bodyUnusable();
      },
    };
  }

  function parsePairs(headersJson) {
    try {
      const pairs = JSON.parse(headersJson);
      return Array.isArray(pairs) ? pairs : [];
    } catch (e) {
      return [];
    }
  }

  function fetch(input, init) {
    init = init || {};
    const url = typeof input === "string" ? input : input && input.url !== undefined ? input.url : String(input);
    const method = String(init.method || "GET").toUpperCase();
    const headers = new Headers(init.headers);
    let bytes;
    if (init.body !== null && init.body !== undefined) {
      const b = init.body;
      if (b instanceof URLSearchParams) {
        bytes = Buffer.from(b.toString(), "utf8");
        if (!headers.has("content-type")) headers.set("content-type", "application/x-www-form-urlencoded;charset=UTF-8");
      } else if (b instanceof ArrayBuffer || ArrayBuffer.isView(b)) {
        bytes = Buffer.from(bytesOf(b));
      } else {
        bytes = Buffer.from(String(b), "utf8");
        if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
      }
    }
    const signal = init.signal instanceof AbortSignal ? init.signal : null;
    if (signal && signal.aborted) return Promise.reject(signal.reason);
    return new Promise((resolve, reject) => {
      // redirect "manual" hands a 3xx back as it is (as Node's fetch does), so a driver that must
      // reach only the address it was given is never led elsewhere; that client follows none.
      const id =
        init.redirect === "manual"
          ? host.fetch(url, method, JSON.stringify(headers._list), bytes, { verify: true })
          : host.fetch(url, method, JSON.stringify(headers._list), bytes);
      pendingFetch.set(id, { resolve, reject, method });
      if (signal) {
        signal.addEventListener("abort", () => {
          if (pendingFetch.delete(id)) {
            host.fetchCancel(id);
            reject(signal.reason);
            return;
          }
          const ref = bodyStreams.get(id);
          const stream = ref && ref.deref();
          if (stream) stream._abort(signal.reason);
        });
      }
    });
  }

  vorn.fetchHead = function (id, err, status, statusText, headersJson, url) {
    const callback = pendingNodeHttp.get(id);
    if (callback) {
      pendingNodeHttp.delete(id);
      callback(err, status, statusText, headersJson, err === undefined || err === null ? new BodyStream(id) : null);
      return;
    }
    const pending = pendingFetch.get(id);
    if (!pending) return;
    pendingFetch.delete(id);
    if (err !== undefined && err !== null) {
      const e = new TypeError("fetch failed");
      e.cause = new Error(err);
      pending.reject(e);
      return;
    }
    pending.resolve(makeResponse(id, pending.method, status, statusText, parsePairs(headersJson), url));
  };

  vorn.fetchChunk = function (id, err, chunk) {
    const ref = bodyStreams.get(id);
    const stream = ref && ref.deref();
    if (stream) stream._chunk(err, chunk);
  };

  globalThis.fetch = fetch;
  globalThis.Headers = Headers;
