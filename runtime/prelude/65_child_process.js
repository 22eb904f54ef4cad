
  // ---- child_process: execFile of the programs in VORN_ALLOWED_PROGRAMS, over execFile/execKill

  __defineLazyModules(["child_process"], () => {
    const execs = new Map();

    // Text in any encoding Buffer knows (utf16le too); "buffer" or an unknown name gives the Buffer.
    function decodeOutput(bytes, encoding) {
      const buf = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      if (!encoding || encoding === "buffer" || !Buffer.isEncoding(encoding)) return buf;
      return buf.toString(encoding);
    }

    function execFile(file, args, options, callback) {
      if (typeof args === "function") {
        callback = args;
        args = undefined;
        options = undefined;
      } else if (typeof options === "function") {
        callback = options;
        options = undefined;
      }
      if (args !== null && typeof args === "object" && !Array.isArray(args)) {
        options = args;
        args = undefined;
      }
      const fileText = String(file);
      const argList = Array.isArray(args) ? args.map((a) => String(a)) : [];
      const opts = options || {};
      const encoding = opts.encoding === undefined ? "utf8" : opts.encoding;
      let envJson;
      if (opts.env && typeof opts.env === "object") {
        const pairs = [];
        for (const name of Object.keys(opts.env)) {
          if (opts.env[name] !== undefined) pairs.push([name, String(opts.env[name])]);
        }
        envJson = JSON.stringify(pairs);
      }
      const cwd = opts.cwd === undefined || opts.cwd === null ? undefined : String(opts.cwd);
      const timeout = Number(opts.timeout) || 0;
      const maxBuffer = opts.maxBuffer === undefined ? 1048576 : Number(opts.maxBuffer);

      const child = new Emitter();
      child.pid = undefined;
      child.killed = false;
      child.exitCode = null;
      child.signalCode = null;
      child.stdin = null;
      child.stdout = null;
      child.stderr = null;
      const [id, pid] = host.execFile(fileText, JSON.stringify(argList), cwd, envJson, timeout, maxBuffer);
      if (pid) child.pid = pid;
      child.kill = function (signal) {
        const done = host.execKill(id, signal === undefined ? "SIGTERM" : String(signal));
        if (done) child.killed = true;
        return done;
      };
      execs.set(id, { callback, file: fileText, args: argList, encoding, child });
      return child;
    }

    vorn.execDone = function (id, r) {
      const entry = execs.get(id);
      if (!entry) return;
      execs.delete(id);
      const { callback, file, args, encoding, child } = entry;
      const stdout = decodeOutput(r.stdout, encoding);
      const stderr = decodeOutput(r.stderr, encoding);
      const cmd = [file].concat(args).join(" ");
      let error = null;
      if (r.spawnError) {
        const hint = r.spawnError === "EACCES" ? " (not in VORN_ALLOWED_PROGRAMS)" : "";
        error = new Error("spawn " + file + " " + r.spawnError + hint);
        error.errno = r.errno;
        error.code = r.spawnError;
        error.syscall = "spawn " + file;
        error.path = file;
        error.spawnargs = args;
        error.cmd = cmd;
      } else {
        child.exitCode = r.code === undefined ? null : r.code;
        child.signalCode = null;
        if (r.timedOut) child.killed = true;
        if (r.maxBuffer) {
          error = nodeError(RangeError, "ERR_CHILD_PROCESS_STDIO_MAXBUFFER", r.maxBuffer + " maxBuffer length exceeded");
          error.cmd = cmd;
        } else if (r.code !== 0) {
          error = new Error("Command failed: " + cmd + "\n" + textIn(r.stderr, "utf8"));
          error.code = r.code === undefined ? null : r.code;
          error.killed = child.killed;
          error.signal = null;
          error.cmd = cmd;
        }
        child.emit("exit", child.exitCode, child.signalCode);
        child.emit("close", child.exitCode, child.signalCode);
      }
      // Shown in the instance's last error even when the driver handles the failure.
      if (r.spawnError === "EACCES") host.error("child_process", '"' + file + '" is not in VORN_ALLOWED_PROGRAMS');
      if (typeof callback === "function") {
        guarded("child_process", () => callback(error, stdout, stderr));
      } else if (r.spawnError && !child.emit("error", error)) {
        host.error("child_process", error.message);
      }
    };

    function onlyExecFile(name) {
      return function () {
        throw new Error("child_process." + name + " is not available in vornix (only execFile, for programs in VORN_ALLOWED_PROGRAMS)");
      };
    }

    const childProcessModule = { execFile };
    for (const name of ["exec", "execSync", "execFileSync", "spawn", "spawnSync", "fork"]) {
      childProcessModule[name] = onlyExecFile(name);
    }
    __defineModule("child_process", childProcessModule);
  });
