
  // ---- tls (placeholder)
  __defineModule("tls", notAvailable("tls"));
