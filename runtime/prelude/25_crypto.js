
  // ---- crypto (placeholder)
  __defineModule("crypto", notAvailable("crypto"));
