
  // ---- node-coap-client: requests and observations over CoAP with DTLS and a pre-shared key

  __defineLazyModules(["node-coap-client"], () => {
    const coapSecurity = new Map();
    const coapCalls = new Map();
    const COAP_METHODS = { get: 1, post: 2, put: 3, delete: 4 };
    const COAP_URL = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(\[[^\]]*\]|[^/:?#\[\]]+)(?::(\d*))?([^?#]*)(?:\?([^#]*))?$/;

    class CoapCode {
      constructor(code) {
        this.major = code >> 5;
        this.minor = code & 31;
      }
      isSuccess() {
        return this.major === 2;
      }
      toString() {
        return this.major + "." + (this.minor < 10 ? "0" : "") + this.minor;
      }
    }

    function coapParseUrl(url) {
      const text = String(url);
      const m = COAP_URL.exec(text);
      if (!m) throw new Error("Invalid CoAP URL: " + text);
      if (m[1].toLowerCase() !== "coaps") throw new Error("coap:// without DTLS is not available in vornix (coaps:// only)");
      const hostname = m[2].startsWith("[") ? m[2].slice(1, -1) : m[2];
      const port = m[3] ? Number(m[3]) : 5684;
      const path = m[4].split("/").filter((s) => s !== "").map(decodeURIComponent);
      const query = m[5] === undefined ? [] : m[5].split("&").filter((s) => s !== "").map(decodeURIComponent);
      return { hostname, port, path, query };
    }

    function coapHostOf(target) {
      const text = String(target);
      if (/^coaps?:\/\//i.test(text)) {
        const m = COAP_URL.exec(text);
        if (m) return m[2].startsWith("[") ? m[2].slice(1, -1) : m[2];
      }
      return text;
    }

    function coapSend(url, method, payload, observe, callback) {
      return new Promise((resolve, reject) => {
        const target = coapParseUrl(url);
        const security = coapSecurity.get(target.hostname);
        if (!security) {
          throw new Error("No security parameters given for " + target.hostname + " (call setSecurityParams first)");
        }
        const name = method === undefined || method === null ? "get" : String(method).toLowerCase();
        if (!Object.prototype.hasOwnProperty.call(COAP_METHODS, name)) throw new Error("Unsupported CoAP method: " + method);
        let bytes;
        if (payload !== undefined && payload !== null) {
          bytes = typeof payload === "string" ? Buffer.from(payload, "utf8") : bytesOf(payload);
        }
        const id = host.coapRequest({
          host: target.hostname,
          port: target.port,
          identity: security.identity,
          key: security.key,
          method: COAP_METHODS[name],
          path: target.path,
          query: target.query,
          payload: bytes,
          observe,
        });
        coapCalls.set(id, { resolve, reject, callback, url: String(url), hostname: target.hostname, observe, settled: false });
      });
    }

    const CoapClient = {
      setSecurityParams(hostname, params) {
        const psk = params && params.psk;
        const identities = psk && typeof psk === "object" ? Object.keys(psk) : [];
        if (identities.length === 0) {
          throw new Error("setSecurityParams: only { psk: { identity: key } } is available in vornix");
        }
        coapSecurity.set(String(hostname), { identity: identities[0], key: String(psk[identities[0]]) });
      },
      request(url, method, payload) {
        return coapSend(url, method, payload, false, undefined);
      },
      observe(url, method, callback, payload) {
        return coapSend(url, method, payload, true, callback);
      },
      stopObserving(url) {
        const text = String(url);
        for (const [id, call] of Array.from(coapCalls)) {
          if (call.observe && call.url === text) {
            coapCalls.delete(id);
            host.coapCancel(id);
          }
        }
      },
      reset(target) {
        const name = target === undefined || target === null ? undefined : coapHostOf(target);
        host.coapReset(name);
        for (const [id, call] of Array.from(coapCalls)) {
          if (name !== undefined && call.hostname !== name) continue;
          coapCalls.delete(id);
          if (!call.settled) {
            call.settled = true;
            call.reject(new Error("The connection was reset"));
          }
        }
      },
    };

    vorn.coapEvent = function (id, err, code, format, payload, more) {
      const call = coapCalls.get(id);
      if (!call) return;
      if (err !== undefined || !more) coapCalls.delete(id);
      if (err !== undefined) {
        if (!call.settled) {
          call.settled = true;
          call.reject(new Error(err));
        }
        return;
      }
      const response = {
        code: new CoapCode(code),
        format,
        payload: Buffer.from(payload.buffer, payload.byteOffset, payload.byteLength),
      };
      if (!call.observe) {
        call.settled = true;
        call.resolve(response);
        return;
      }
      if (!call.settled) {
        call.settled = true;
        call.resolve();
      }
      if (typeof call.callback === "function") guarded("node-coap-client:observe", () => call.callback(response));
    };

    __defineModule("node-coap-client", { CoapClient });
  });
