
  // ---- fetch (placeholder)
  globalThis.fetch = function fetch() {
    return Promise.reject(new Error("fetch is not available yet"));
  };
  globalThis.Headers = unavailableClass("Headers");
