
  // ---- http and https: Node-style client requests over the fetch machinery
  //
  // No redirects, rejectUnauthorized: false allowed (of the request or its Agent), the response
  // as "data" and "end" events pumped from the same pull-based BodyStream as fetch.

  __defineLazyModules(["http", "https"], () => {
    const NO_BODY_METHODS = new Set(["GET", "HEAD", "DELETE", "OPTIONS"]);

    function makeHttpModule(defaultProtocol) {
      class Agent {
        constructor(options) {
          this.options = Object.assign({}, options);
        }
      }
      const globalAgent = new Agent({});

      function request(input, options, callback) {
        let url;
        let opts;
        if (typeof input === "string" || (input !== null && typeof input === "object" && typeof input.href === "string")) {
          url = typeof input === "string" ? input : input.href;
          if (typeof options === "function") {
            callback = options;
            options = undefined;
          }
          opts = Object.assign({}, options);
        } else {
          opts = Object.assign({}, input);
          if (typeof options === "function") callback = options;
          let hostName = opts.hostname;
          if (!hostName && opts.host) hostName = String(opts.host).replace(/:\d+$/, "");
          if (!hostName) hostName = "localhost";
          if (String(hostName).includes(":")) hostName = "[" + hostName + "]";
          const port = opts.port !== undefined && opts.port !== null && opts.port !== "" ? ":" + opts.port : "";
          url = (opts.protocol || defaultProtocol) + "//" + hostName + port + (opts.path || "/");
        }
        const agent = opts.agent || globalAgent;
        const rejectUnauthorized =
          opts.rejectUnauthorized !== undefined ? opts.rejectUnauthorized : agent.options && agent.options.rejectUnauthorized;
        return makeClientRequest(url, String(opts.method || "GET").toUpperCase(), Object.assign({}, opts.headers), rejectUnauthorized, callback);
      }

      function get(...args) {
        const req = request(...args);
        req.end();
        return req;
      }

      return { Agent, globalAgent, request, get };
    }

    function makeClientRequest(url, method, headers, rejectUnauthorized, callback) {
      const req = new Emitter();
      const body = [];
      let chunkedWrites = false;
      let ended = false;
      let aborted = false;
      let stream = null;

      req.method = method;
      req.headers = headers;
      req.setHeader = function (name, value) {
        headers[name] = value;
      };
      req.getHeader = function (name) {
        const key = String(name).toLowerCase();
        for (const k of Object.keys(headers)) if (k.toLowerCase() === key) return headers[k];
        return undefined;
      };
      req.setTimeout = function () {
        return req;
      };
      function append(chunk, encoding) {
        body.push(typeof chunk === "string" ? Buffer._fromString(chunk, encoding) : Buffer.from(bytesOf(chunk)));
      }
      req.write = function (chunk, encoding, cb) {
        if (typeof encoding === "function") {
          cb = encoding;
          encoding = undefined;
        }
        append(chunk, encoding);
        chunkedWrites = true;
        if (typeof cb === "function") Promise.resolve().then(() => cb());
        return true;
      };
      req.end = function (chunk, encoding, cb) {
        if (typeof chunk === "function") {
          cb = chunk;
          chunk = undefined;
        } else if (typeof encoding === "function") {
          cb = encoding;
          encoding = undefined;
        }
        if (ended) return req;
        ended = true;
        if (chunk !== null && chunk !== undefined) append(chunk, encoding);
        if (typeof cb === "function") req.once("finish", cb);
        const pairs = [];
        for (const name of Object.keys(headers)) {
          const value = headers[name];
          if (value === undefined) continue;
          if (Array.isArray(value)) for (const v of value) pairs.push([name, String(v)]);
          else pairs.push([name, String(value)]);
        }
        const sendBody = body.length > 0 || !NO_BODY_METHODS.has(method);
        const hasLength = pairs.some((p) => p[0].toLowerCase() === "content-length");
        const id = host.fetch(url, method, JSON.stringify(pairs), sendBody ? Buffer.concat(body) : undefined, {
          verify: rejectUnauthorized !== false,
          chunked: chunkedWrites && !hasLength,
        });
        pendingNodeHttp.set(id, onHead);
        return req;
      };
      req.destroy = function (error) {
        if (aborted) return req;
        aborted = true;
        if (stream) stream.cancel();
        Promise.resolve().then(() => {
          if (error) req.emit("error", error);
          req.emit("close");
        });
        return req;
      };
      req.abort = function () {
        req.destroy();
      };

      function onHead(err, status, statusText, headersJson, bodyStream) {
        if (aborted) {
          if (bodyStream) bodyStream.cancel();
          return;
        }
        if (err !== undefined && err !== null) {
          req.emit("error", new Error(err));
          req.emit("close");
          return;
        }
        stream = bodyStream;
        const res = makeIncomingMessage(req, status, statusText, parsePairs(headersJson), bodyStream, () => aborted, () => {
          aborted = true;
        });
        if (typeof callback === "function") guarded("http:response", () => callback(res));
        req.emit("response", res);
        req.emit("finish");
        Promise.resolve().then(() => res._pump());
      }

      return req;
    }

    function makeIncomingMessage(req, status, statusText, pairs, stream, isAborted, markAborted) {
      const res = new Emitter();
      res.statusCode = status;
      res.statusMessage = statusText;
      res.headers = {};
      res.rawHeaders = [];
      for (const [name, value] of pairs) {
        res.rawHeaders.push(name, value);
        const key = name.toLowerCase();
        if (key === "set-cookie") (res.headers[key] || (res.headers[key] = [])).push(value);
        else res.headers[key] = key in res.headers ? res.headers[key] + ", " + value : value;
      }
      res.complete = false;
      let encoding = null;
      let paused = false;
      let reading = false;

      res.setEncoding = function (enc) {
        encoding = enc;
        return res;
      };
      res.pause = function () {
        paused = true;
        return res;
      };
      res.resume = function () {
        paused = false;
        Promise.resolve().then(() => res._pump());
        return res;
      };
      res.destroy = function () {
        markAborted();
        stream.cancel();
        return res;
      };
      res._pump = function () {
        if (reading || paused || res.complete || isAborted()) return;
        reading = true;
        stream.read().then(
          ({ value, done }) => {
            reading = false;
            if (isAborted()) return;
            if (done) {
              res.complete = true;
              res.emit("end");
              req.emit("close");
              return;
            }
            const chunk = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
            res.emit("data", encoding ? chunk.toString(encoding) : chunk);
            res._pump();
          },
          () => {
            reading = false;
            if (isAborted()) return;
            const e = nodeError(Error, "ECONNRESET", "aborted");
            if (res.listenerCount("error") > 0) res.emit("error", e);
            else req.emit("error", e);
          }
        );
      };
      return res;
    }

    __defineModule("http", makeHttpModule("http:"));
    __defineModule("https", makeHttpModule("https:"));
  });
