
  // ---- ssh2: the Client of Node's ssh2 package over sshOpen/sshExec/sshEnd/sshDestroy

  __defineLazyModules(["ssh2"], () => {
    const sshClients = new Map();

    function sshErrorLevel(message) {
      if (message.includes("authentication")) return "client-authentication";
      if (/timed out/i.test(message)) return "client-timeout";
      return "client-socket";
    }

    class SshStream extends Emitter {
      constructor() {
        super();
        this.stderr = new Emitter();
        this._encoding = undefined;
      }
      setEncoding(encoding) {
        this._encoding = encoding;
        return this;
      }
      end() {
        return this;
      }
    }

    class SshClient extends Emitter {
      connect(cfg) {
        if (this._id !== undefined) throw new Error("ssh2: connect() was already called");
        const c = cfg || {};
        let privateKey;
        if (c.privateKey !== undefined && c.privateKey !== null) {
          const bytes = typeof c.privateKey === "string" ? null : bytesOf(c.privateKey);
          privateKey = bytes ? textIn(bytes, "utf8") : c.privateKey;
        }
        const options = {
          host: c.host ? String(c.host) : "localhost",
          port: Number(c.port) || 22,
          username: c.username ? String(c.username) : "",
          password: c.password === undefined ? undefined : String(c.password),
          privateKey,
          passphrase: c.passphrase === undefined ? undefined : String(c.passphrase),
          readyTimeout: Number(c.readyTimeout) || 20000,
        };
        // The driver's own host key check replaces the stored first-use key.
        if (typeof c.hostVerifier === "function") {
          this._verifier = c.hostVerifier;
          options.hostVerify = true;
          if (c.hostHash) options.hostHash = String(c.hostHash);
        }
        this._chan = 0;
        this._execs = new Map();
        this._streams = new Map();
        this._ending = false;
        this._id = host.sshOpen(options);
        sshClients.set(this._id, this);
        return this;
      }

      exec(command, options, callback) {
        if (typeof options === "function") callback = options;
        const channel = ++this._chan;
        this._execs.set(channel, callback);
        host.sshExec(this._id, channel, String(command));
        return true;
      }

      end() {
        if (this._id !== undefined && !this._ending) {
          this._ending = true;
          host.sshEnd(this._id);
        }
        return this;
      }

      destroy() {
        if (this._id !== undefined && sshClients.has(this._id)) {
          host.sshDestroy(this._id);
          sshClients.delete(this._id);
          Promise.resolve().then(() => this.emit("close"));
        }
        return this;
      }

      _verifyHost(key) {
        const id = this._id;
        let answered = false;
        const answer = (ok) => {
          if (answered) return;
          answered = true;
          host.sshHostVerdict(id, ok === true);
        };
        const verifier = this._verifier;
        const shown = typeof key === "string" ? key : Buffer.from(key.buffer, key.byteOffset, key.byteLength);
        const result = guarded("ssh2", () => (verifier.length >= 2 ? verifier(shown, answer) : verifier(shown)));
        if (verifier.length < 2) answer(result);
      }
    }

    vorn.sshEvent = function (id, kind, a, b, c) {
      const client = sshClients.get(id);
      if (!client) return;
      if (kind === "ready") {
        client.emit("ready");
      } else if (kind === "hostkey") {
        client._verifyHost(a);
      } else if (kind === "error") {
        const error = new Error(a);
        error.level = sshErrorLevel(a);
        if (!client.emit("error", error)) host.error("ssh2", a);
      } else if (kind === "close") {
        sshClients.delete(id);
        client.emit("end");
        client.emit("close");
      } else if (kind === "exec") {
        const callback = client._execs.get(a);
        client._execs.delete(a);
        if (typeof b === "string" && b !== "") {
          if (typeof callback === "function") guarded("ssh2:exec", () => callback(new Error(b)));
          return;
        }
        const stream = new SshStream();
        client._streams.set(a, stream);
        if (typeof callback === "function") guarded("ssh2:exec", () => callback(undefined, stream));
      } else if (kind === "data") {
        const stream = client._streams.get(a);
        if (!stream) return;
        const target = c ? stream.stderr : stream;
        const text = target._encoding ? textIn(b, target._encoding) : undefined;
        target.emit("data", text === undefined ? Buffer.from(b.buffer, b.byteOffset, b.byteLength) : text);
      } else if (kind === "exit") {
        const stream = client._streams.get(a);
        if (!stream) return;
        client._streams.delete(a);
        const code = b === undefined ? null : b;
        if (code !== null || c !== undefined) stream.emit("exit", code, c);
        stream.emit("end");
        stream.emit("close", code === null ? undefined : code, c);
      }
    };

    __defineModule("ssh2", { Client: SshClient });
  });
