
  // ---- tls: client sockets over tlsOpen/tlsWrite/tlsEnd/tlsDestroy

  __defineLazyModules(["tls"], () => {
    const tlsSockets = new Map();

    class TLSSocket extends Emitter {
      constructor(options) {
        super();
        const opts = options || {};
        this.authorized = false;
        this.encrypted = true;
        this.destroyed = false;
        this.connecting = true;
        this.remoteAddress = undefined;
        this._encoding = null;
        this._ended = false;
        this._peerEnded = undefined;
        this._seq = 0;
        this._written = 0; // writes the socket has finished with, in call order
        this._finished = false;
        this._writes = new Map();
        const target = opts.host ? String(opts.host) : "localhost";
        const servername = opts.servername ? String(opts.servername) : undefined;
        this._id = host.tlsOpen(target, Number(opts.port), opts.rejectUnauthorized !== false, servername);
        tlsSockets.set(this._id, this);
      }

      write(data, encoding, callback) {
        if (typeof encoding === "function") {
          callback = encoding;
          encoding = undefined;
        }
        let error = null;
        if (this._peerEnded) error = nodeError(Error, "EPIPE", "This socket has been ended by the other party");
        else if (this.destroyed) error = nodeError(Error, "ERR_STREAM_DESTROYED", "Cannot call write after a stream was destroyed");
        else if (this._ended) error = nodeError(Error, "ERR_STREAM_WRITE_AFTER_END", "write after end");
        if (error) {
          const endedHere = !this._peerEnded && !this.destroyed;
          Promise.resolve().then(() => {
            if (typeof callback === "function") callback(error);
            if (endedHere) this._fail(error);
          });
          return false;
        }
        const bytes = typeof data === "string" ? Buffer.from(data, encoding || "utf8") : Buffer.from(bytesOf(data));
        const seq = ++this._seq;
        if (typeof callback === "function") this._writes.set(seq, callback);
        host.tlsWrite(this._id, seq, bytes);
        return true;
      }

      end(data, encoding, callback) {
        if (typeof data === "function") {
          callback = data;
          data = undefined;
        } else if (typeof encoding === "function") {
          callback = encoding;
          encoding = undefined;
        }
        if (data !== undefined && data !== null) this.write(data, encoding);
        if (typeof callback === "function") this.once("finish", callback);
        if (!this._ended && !this.destroyed) {
          this._ended = true;
          host.tlsEnd(this._id);
          Promise.resolve().then(() => this._maybeFinish());
        }
        return this;
      }

      // "finish" once end() was called and every write before it has gone out.
      _maybeFinish() {
        if (this._ended && !this._finished && !this.destroyed && this._written === this._seq) {
          this._finished = true;
          this.emit("finish");
        }
      }

      destroy(error) {
        if (this.destroyed) return this;
        this.destroyed = true;
        host.tlsDestroy(this._id);
        tlsSockets.delete(this._id);
        Promise.resolve().then(() => {
          if (error) this._fail(error);
          this.emit("close", !!error);
        });
        return this;
      }

      setEncoding(encoding) {
        this._encoding = encoding;
        return this;
      }
      getPeerCertificate() {
        return {};
      }
      setTimeout() {
        return this;
      }
      setNoDelay() {
        return this;
      }
      setKeepAlive() {
        return this;
      }
      ref() {
        return this;
      }
      unref() {
        return this;
      }

      _fail(error) {
        if (!this.emit("error", error)) host.error("tls", error.message);
      }
    }

    vorn.tlsEvent = function (id, kind, a, b) {
      const socket = tlsSockets.get(id);
      if (!socket) return;
      if (kind === "secureConnect") {
        socket.connecting = false;
        socket.authorized = true;
        socket.emit("secureConnect");
        socket.emit("connect");
      } else if (kind === "data") {
        const chunk = Buffer.from(a.buffer, a.byteOffset, a.byteLength);
        socket.emit("data", socket._encoding ? chunk.toString(socket._encoding) : chunk);
      } else if (kind === "end") {
        socket._peerEnded = true;
        socket.emit("end");
      } else if (kind === "written") {
        const callback = socket._writes.get(a);
        socket._writes.delete(a);
        socket._written = a;
        if (callback) guarded("tls:write", () => (b !== undefined ? callback(new Error(b)) : callback()));
        if (b === undefined) socket._maybeFinish();
      } else if (kind === "error") {
        socket._fail(new Error(a));
      } else if (kind === "close") {
        socket.destroyed = true;
        tlsSockets.delete(id);
        socket.emit("close", a);
      }
    };

    // connect(options, callback?) or connect(port, host?, options?, callback?)
    function tlsConnect(...args) {
      const callback = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
      let options;
      if (args[0] !== null && typeof args[0] === "object") {
        options = Object.assign({}, args[0]);
      } else {
        options = {};
        const extra = args.slice(1).find((a) => a !== null && typeof a === "object");
        if (extra) Object.assign(options, extra);
        options.port = args[0];
        if (typeof args[1] === "string") options.host = args[1];
      }
      const socket = new TLSSocket(options);
      if (callback) socket.once("secureConnect", callback);
      return socket;
    }

    __defineModule("tls", { connect: tlsConnect, TLSSocket });
  });
