
  // ---- dgram (placeholder)
  __defineModule("dgram", notAvailable("dgram"));
