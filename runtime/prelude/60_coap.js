
  // ---- node-coap-client (placeholder)
  __defineModule("node-coap-client", notAvailable("node-coap-client"));
