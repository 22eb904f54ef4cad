
  // ---- dgram: udp4 sockets over udpOpen/udpBind/udpSend/udpSetBroadcast/udpClose

  __defineLazyModules(["dgram"], () => {
    // The bytes of one datagram: a text (UTF-8), a Buffer, typed array, DataView or ArrayBuffer
    // (copied), or an array of those, joined.
    function datagramBytes(msg) {
      if (typeof msg === "string") return Buffer.from(msg, "utf8");
      if (Array.isArray(msg)) {
        const parts = msg.map(datagramBytes);
        const out = new Buffer(parts.reduce((n, p) => n + p.length, 0));
        let at = 0;
        for (const p of parts) {
          out.set(p, at);
          at += p.length;
        }
        return out;
      }
      return Buffer.from(bytesOf(msg));
    }

    const udpSockets = new Map();

    class DgramSocket extends Emitter {
      constructor() {
        super();
        this._id = host.udpOpen();
        this._state = "unbound";
        this._addr = null;
        this._seq = 0;
        this._sends = new Map();
        udpSockets.set(this._id, this);
      }

      bind(...args) {
        if (typeof args[args.length - 1] === "function") this.once("listening", args.pop());
        let port = 0;
        let address = "";
        if (args[0] !== null && typeof args[0] === "object") {
          port = args[0].port;
          address = typeof args[0].address === "string" ? args[0].address : "";
        } else {
          port = args[0];
          if (typeof args[1] === "string") address = args[1];
        }
        port = Number(port) || 0;
        if (this._state === "closed") throw nodeError(Error, "ERR_SOCKET_DGRAM_NOT_RUNNING", "Not running");
        if (this._state !== "unbound") throw nodeError(Error, "ERR_SOCKET_ALREADY_BOUND", "Socket is already bound");
        this._state = "binding";
        host.udpBind(this._id, port, address);
        return this;
      }

      send(msg, ...rest) {
        const callback = typeof rest[rest.length - 1] === "function" ? rest.pop() : undefined;
        let data = datagramBytes(msg);
        let port;
        let address;
        if (rest.length >= 3 && typeof rest[2] === "number") {
          const offset = Number(rest[0]) || 0;
          const length = Number(rest[1]) || 0;
          data = data.subarray(offset, offset + length);
          port = rest[2];
          address = rest[3];
        } else {
          port = rest[0];
          address = rest[1];
        }
        if (this._state === "closed") throw nodeError(Error, "ERR_SOCKET_DGRAM_NOT_RUNNING", "Not running");
        if (this._state === "unbound") this._state = "binding";
        const seq = ++this._seq;
        this._sends.set(seq, { cb: callback, length: data.length });
        const to = address === undefined || address === null || address === "" ? "127.0.0.1" : String(address);
        host.udpSend(this._id, seq, data, Number(port), to);
      }

      setBroadcast(on) {
        if (this._state === "unbound" || this._state === "closed") throw nodeError(Error, "EBADF", "setBroadcast EBADF");
        host.udpSetBroadcast(this._id, !!on);
      }

      address() {
        if (!this._addr) throw nodeError(Error, "EBADF", "getsockname EBADF");
        return { address: this._addr.address, family: "IPv4", port: this._addr.port };
      }

      close(callback) {
        if (this._state === "closed") throw nodeError(Error, "ERR_SOCKET_DGRAM_NOT_RUNNING", "Not running");
        if (typeof callback === "function") this.once("close", callback);
        this._state = "closed";
        host.udpClose(this._id);
        udpSockets.delete(this._id);
        Promise.resolve().then(() => this.emit("close"));
        return this;
      }

      ref() {
        return this;
      }
      unref() {
        return this;
      }

      _fail(error) {
        if (!this.emit("error", error)) host.error("dgram", error.message);
      }
    }

    for (const name of ["addMembership", "dropMembership", "setMulticastTTL", "setMulticastInterface", "setMulticastLoopback", "connect"]) {
      DgramSocket.prototype[name] = function () {
        throw new Error("dgram socket." + name + " is not implemented in vornix yet");
      };
    }

    vorn.udpEvent = function (id, kind, a, b, c) {
      const socket = udpSockets.get(id);
      if (!socket) return;
      if (kind === "listening") {
        socket._state = "bound";
        socket._addr = { address: a, family: "IPv4", port: b };
        socket.emit("listening");
      } else if (kind === "message") {
        const data = Buffer.from(c.buffer, c.byteOffset, c.byteLength);
        socket.emit("message", data, { address: a, family: "IPv4", port: b, size: data.length });
      } else if (kind === "sent") {
        const entry = socket._sends.get(a);
        socket._sends.delete(a);
        const error = typeof b === "string" && b !== "" ? new Error(b) : null;
        if (entry && typeof entry.cb === "function") {
          guarded("dgram:send", () => (error ? entry.cb(error) : entry.cb(null, entry.length)));
        } else if (error) {
          socket._fail(error);
        }
      } else if (kind === "error") {
        socket._fail(new Error(a));
      }
    };

    __defineModule("dgram", {
      Socket: DgramSocket,
      createSocket(type, listener) {
        const kind = type !== null && typeof type === "object" ? type.type : type;
        if (kind !== "udp4") {
          throw new Error("dgram " + kind + " sockets are not implemented in vornix yet (udp4 only)");
        }
        const socket = new DgramSocket();
        if (typeof listener === "function") socket.on("message", listener);
        return socket;
      },
    });
  });
