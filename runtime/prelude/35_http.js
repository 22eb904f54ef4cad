
  // ---- http and https (placeholder)
  __defineModule("http", notAvailable("http"));
  __defineModule("https", notAvailable("https"));
