
  // ---- AbortController and AbortSignal
  //
  // The HTTP client sets no read timeout, so a driver bounds each request itself: a timer of its
  // own (ctx.clock.after) aborts the signal passed to fetch, which cancels the request.

  function abortError(name, message) {
    const e = new Error(message);
    e.name = name;
    return e;
  }

  class AbortSignal {
    constructor() {
      this.aborted = false;
      this.reason = undefined;
      this.onabort = null;
      this._listeners = [];
    }
    addEventListener(type, fn) {
      if (type === "abort" && typeof fn === "function") this._listeners.push(fn);
    }
    removeEventListener(type, fn) {
      if (type === "abort") this._listeners = this._listeners.filter((l) => l !== fn);
    }
    throwIfAborted() {
      if (this.aborted) throw this.reason;
    }
    _abort(reason) {
      if (this.aborted) return;
      this.aborted = true;
      this.reason = reason === undefined ? abortError("AbortError", "This operation was aborted") : reason;
      const event = { type: "abort", target: this };
      const listeners = this._listeners;
      this._listeners = [];
      if (typeof this.onabort === "function") guarded("abort", () => this.onabort(event));
      for (const fn of listeners) guarded("abort", () => fn.call(this, event));
    }
    static abort(reason) {
      const signal = new AbortSignal();
      signal._abort(reason);
      return signal;
    }
  }

  class AbortController {
    constructor() {
      this.signal = new AbortSignal();
    }
    abort(reason) {
      this.signal._abort(reason);
    }
  }

  globalThis.AbortController = AbortController;
  globalThis.AbortSignal = AbortSignal;
