
  // ---- child_process (placeholder)
  __defineModule("child_process", notAvailable("child_process"));
