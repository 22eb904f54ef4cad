
  // ---- last: the host's entry object, for the life of the context
  Object.defineProperty(globalThis, "__vorn", { value: vorn, enumerable: false, writable: false, configurable: false });
})();
