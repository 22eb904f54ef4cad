
  // ---- WebSocket client (placeholder)
  globalThis.WebSocket = unavailableClass("WebSocket");
