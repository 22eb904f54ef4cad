
  // ---- ssh2 (placeholder)
  __defineModule("ssh2", notAvailable("ssh2"));
