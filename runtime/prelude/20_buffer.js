
  // ---- text encodings, Buffer, URLSearchParams, TextEncoder and TextDecoder
  //
  // Bulk conversions run natively (host.encode / host.decode). Only what can't cross into native
  // code stays here: strings holding a lone UTF-16 surrogate, UTF-16 itself and TextEncoder.

  const HOST_ENCODINGS = new Set(["utf8", "hex", "base64", "base64url", "latin1", "ascii"]);
  // No global flag on the test, so repeated tests keep no lastIndex state.
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const LONE_SURROGATES = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

  function normEnc(name) {
    if (!name) return "utf8";
    const e = String(name).toLowerCase();
    if (e === "utf-8") return "utf8";
    if (e === "binary") return "latin1";
    if (e === "ucs-2" || e === "ucs2" || e === "utf-16le") return "utf16le";
    return e;
  }

  // UTF-8 of a string that may hold lone surrogates (they become U+FFFD), as byte values.
  function utf8Encode(text) {
    const out = [];
    for (let i = 0; i < text.length; i++) {
      let c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }

  // The " Received ..." tail of Node's argument errors.
  function describeReceived(value) {
    if (value === null || value === undefined) return " Received " + String(value);
    if (typeof value === "function") return " Received function " + value.name;
    if (typeof value === "object") {
      if (value.constructor && value.constructor.name) return " Received an instance of " + value.constructor.name;
      return " Received " + fmt(value);
    }
    let shown = String(value);
    if (typeof value === "string") shown = "'" + (value.length > 25 ? value.slice(0, 25) + "..." : value) + "'";
    return " Received type " + typeof value + " (" + shown + ")";
  }

  // Node shows large integers with "_" between groups of three digits.
  function formatReceived(value) {
    if (typeof value !== "number" || !Number.isInteger(value) || Math.abs(value) <= 2 ** 32) return String(value);
    const digits = String(Math.abs(value));
    let grouped = "";
    for (let i = digits.length; i > 0; i -= 3) grouped = digits.slice(Math.max(0, i - 3), i) + (grouped ? "_" + grouped : "");
    return (value < 0 ? "-" : "") + grouped;
  }

  const NUM_TYPES = [
    ["UInt8", "Uint8", 1],
    ["Int8", "Int8", 1],
    ["UInt16", "Uint16", 2],
    ["Int16", "Int16", 2],
    ["UInt32", "Uint32", 4],
    ["Int32", "Int32", 4],
    ["Float", "Float32", 4],
    ["Double", "Float64", 8],
    ["BigUInt64", "BigUint64", 8],
    ["BigInt64", "BigInt64", 8],
  ];
  const INT_RANGE = {
    UInt8: [0, 255],
    Int8: [-128, 127],
    UInt16: [0, 65535],
    Int16: [-32768, 32767],
    UInt32: [0, 4294967295],
    Int32: [-2147483648, 2147483647],
  };

  function checkBounds(buf, offset, size) {
    if (buf.length < size) throw new RangeError("Attempt to access memory outside buffer bounds");
    if (offset < 0 || offset + size > buf.length) {
      throw new RangeError(
        'The value of "offset" is out of range. It must be >= 0 and <= ' + (buf.length - size) + ". Received " + formatReceived(offset)
      );
    }
  }

  class Buffer extends Uint8Array {
    static from(value, encOrOffset, length) {
      if (typeof value === "string") return Buffer._fromString(value, encOrOffset);
      if (value instanceof ArrayBuffer) {
        const offset = encOrOffset === undefined ? 0 : Number(encOrOffset);
        return new Buffer(value, offset, length === undefined ? value.byteLength - offset : Number(length));
      }
      if (ArrayBuffer.isView(value)) {
        const out = new Buffer(value.byteLength);
        out.set(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
        return out;
      }
      if (Array.isArray(value)) {
        const out = new Buffer(value.length);
        for (let i = 0; i < value.length; i++) out[i] = value[i] & 255;
        return out;
      }
      if (value !== null && typeof value === "object" && value.type === "Buffer" && Array.isArray(value.data)) {
        return Buffer.from(value.data);
      }
      throw new TypeError(
        "The first argument must be of type string or an instance of Buffer, ArrayBuffer, or Array or an Array-like Object." +
          describeReceived(value)
      );
    }

    static _fromString(text, encoding) {
      const e = normEnc(encoding);
      if (e === "utf16le") {
        const out = new Buffer(text.length * 2);
        for (let i = 0; i < text.length; i++) {
          const c = text.charCodeAt(i);
          out[2 * i] = c & 255;
          out[2 * i + 1] = c >> 8;
        }
        return out;
      }
      if (!HOST_ENCODINGS.has(e)) throw new TypeError("Unknown encoding: " + encoding);
      if (LONE_SURROGATE.test(text)) {
        if (e === "utf8") return Buffer.from(utf8Encode(text));
        if (e === "latin1" || e === "ascii") {
          const out = new Buffer(text.length);
          for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 255;
          return out;
        }
        text = text.replace(LONE_SURROGATES, "\ufffd");
      }
      const bytes = host.encode(text, e);
      return new Buffer(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    }

    static alloc(size, fill, encoding) {
      const buf = new Buffer(size);
      if (fill !== undefined && fill !== 0) buf.fill(fill, 0, size, encoding);
      return buf;
    }
    static allocUnsafe(size) {
      return new Buffer(size);
    }
    static isBuffer(x) {
      return x instanceof Buffer;
    }
    static isEncoding(name) {
      return ["utf8", "hex", "base64", "base64url", "ascii", "latin1", "utf16le"].includes(normEnc(name));
    }
    static byteLength(value, encoding) {
      return typeof value === "string" ? Buffer._fromString(value, encoding).length : value.byteLength;
    }
    static concat(list, total) {
      if (total === undefined) total = list.reduce((n, part) => n + part.length, 0);
      const out = new Buffer(total);
      let pos = 0;
      for (const part of list) {
        if (pos >= total) break;
        const n = Math.min(part.length, total - pos);
        out.set(n === part.length ? part : part.subarray(0, n), pos);
        pos += n;
      }
      return out;
    }
    static compare(a, b) {
      return a.compare(b);
    }

    toString(encoding, start, end) {
      const e = normEnc(encoding);
      start = Math.max(0, start | 0);
      end = end === undefined ? this.length : Math.min(this.length, end | 0);
      if (end <= start) return "";
      if (HOST_ENCODINGS.has(e)) return host.decode(this.subarray(start, end), 0, end - start, e);
      if (e === "utf16le") {
        let out = "";
        for (let i = start; i + 1 < end; i += 2) out += String.fromCharCode(this[i] | (this[i + 1] << 8));
        return out;
      }
      throw new TypeError("Unknown encoding: " + encoding);
    }
    toJSON() {
      return { type: "Buffer", data: Array.from(this) };
    }
    slice(start, end) {
      return this.subarray(start, end);
    }
    equals(other) {
      return this.compare(other) === 0;
    }
    compare(other) {
      const n = Math.min(this.length, other.length);
      for (let i = 0; i < n; i++) {
        if (this[i] !== other[i]) return this[i] < other[i] ? -1 : 1;
      }
      return this.length === other.length ? 0 : this.length < other.length ? -1 : 1;
    }
    indexOf(value, byteOffset, encoding) {
      let start = byteOffset === undefined ? 0 : byteOffset | 0;
      if (start < 0) start = Math.max(0, this.length + start);
      let needle;
      if (typeof value === "number") needle = [value & 255];
      else if (typeof value === "string") needle = Buffer.from(value, encoding);
      else needle = value;
      if (needle.length === 0) return start > this.length ? this.length : start;
      const last = this.length - needle.length;
      outer: for (let i = start; i <= last; i++) {
        for (let j = 0; j < needle.length; j++) if (this[i + j] !== needle[j]) continue outer;
        return i;
      }
      return -1;
    }
    includes(value, byteOffset, encoding) {
      return this.indexOf(value, byteOffset, encoding) !== -1;
    }
    fill(value, start, end, encoding) {
      if (typeof start === "string") {
        encoding = start;
        start = 0;
        end = this.length;
      }
      start = start === undefined ? 0 : start;
      end = end === undefined ? this.length : end;
      if (typeof value === "number") return super.fill(value & 255, start, end);
      const pattern = typeof value === "string" ? Buffer.from(value, encoding) : value;
      if (pattern.length === 0) return super.fill(0, start, end);
      for (let i = start, j = 0; i < end; i++, j = (j + 1) % pattern.length) this[i] = pattern[j];
      return this;
    }
    copy(target, targetStart, sourceStart, sourceEnd) {
      targetStart = targetStart === undefined ? 0 : targetStart;
      sourceStart = sourceStart === undefined ? 0 : sourceStart;
      sourceEnd = sourceEnd === undefined ? this.length : sourceEnd;
      const n = Math.max(0, Math.min(sourceEnd - sourceStart, target.length - targetStart));
      if (n > 0) target.set(this.subarray(sourceStart, sourceStart + n), targetStart);
      return n;
    }
    write(text, offset, length, encoding) {
      if (typeof offset === "string") {
        encoding = offset;
        offset = 0;
        length = undefined;
      } else if (typeof length === "string") {
        encoding = length;
        length = undefined;
      }
      offset = offset === undefined ? 0 : offset;
      const bytes = Buffer._fromString(text, encoding);
      let n = Math.min(bytes.length, this.length - offset);
      if (length !== undefined) n = Math.min(n, length);
      if (n <= 0) return 0;
      this.set(bytes.subarray(0, n), offset);
      return n;
    }
    _dv() {
      return new DataView(this.buffer, this.byteOffset, this.byteLength);
    }
  }

  // readUInt16BE, writeInt32LE, readDoubleBE, writeBigUInt64LE, ... and their "Uint" aliases.
  for (const [stem, view, size] of NUM_TYPES) {
    const ends = size === 1 ? [""] : ["BE", "LE"];
    for (const end of ends) {
      const little = end === "LE";
      let read;
      let write;
      if (INT_RANGE[stem]) {
        const [min, max] = INT_RANGE[stem];
        const signed = min < 0;
        read = function (offset) {
          offset = offset === undefined ? 0 : offset;
          checkBounds(this, offset, size);
          let v = 0;
          for (let i = 0; i < size; i++) v = v * 256 + this[offset + (little ? size - 1 - i : i)];
          if (signed && v >= 2 ** (8 * size - 1)) v -= 2 ** (8 * size);
          return v;
        };
        write = function (value, offset) {
          offset = offset === undefined ? 0 : offset;
          value = +value;
          if (value > max || value < min) {
            throw new RangeError(
              'The value of "value" is out of range. It must be >= ' + min + " and <= " + max + ". Received " + formatReceived(value)
            );
          }
          checkBounds(this, offset, size);
          for (let i = 0; i < size; i++) {
            const shift = 8 * (little ? i : size - 1 - i);
            this[offset + i] = (value >>> shift) & 255;
          }
          return offset + size;
        };
      } else {
        read = function (offset) {
          offset = offset === undefined ? 0 : offset;
          checkBounds(this, offset, size);
          return this._dv()["get" + view](offset, little);
        };
        write = function (value, offset) {
          offset = offset === undefined ? 0 : offset;
          checkBounds(this, offset, size);
          this._dv()["set" + view](offset, value, little);
          return offset + size;
        };
      }
      const names = [stem];
      if (stem.includes("UInt")) names.push(stem.replace("UInt", "Uint"));
      for (const name of names) {
        Buffer.prototype["read" + name + end] = read;
        Buffer.prototype["write" + name + end] = write;
      }
    }
  }

  // The common reader of a string or some bytes of every module: no copy for bytes.
  function bytesOf(data, encoding) {
    if (typeof data === "string") return Buffer._fromString(data, encoding);
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError("data must be a string, Buffer, TypedArray or DataView");
  }

  class TextEncoder {
    get encoding() {
      return "utf-8";
    }
    encode(text) {
      return new Uint8Array(text === undefined ? [] : utf8Encode(String(text)));
    }
  }

  class TextDecoder {
    get encoding() {
      return "utf-8";
    }
    decode(input) {
      if (!input) return "";
      const bytes = input instanceof ArrayBuffer ? new Uint8Array(input) : new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
      return host.decode(bytes, 0, bytes.length, "utf8");
    }
  }

  function formEncode(text) {
    return encodeURIComponent(text)
      .replace(/%20/g, "+")
      .replace(/[!'()~]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
  }
  function formDecode(text) {
    try {
      return decodeURIComponent(text.replace(/\+/g, " "));
    } catch (e) {
      return text;
    }
  }

  class URLSearchParams {
    constructor(init) {
      this._pairs = [];
      if (init === null || init === undefined) return;
      if (typeof init === "string") {
        const text = init.startsWith("?") ? init.slice(1) : init;
        for (const piece of text.split("&")) {
          if (piece === "") continue;
          const eq = piece.indexOf("=");
          if (eq < 0) this._pairs.push([formDecode(piece), ""]);
          else this._pairs.push([formDecode(piece.slice(0, eq)), formDecode(piece.slice(eq + 1))]);
        }
      } else if (typeof init === "object" && typeof init[Symbol.iterator] === "function") {
        for (const [name, value] of init) this._pairs.push([String(name), String(value)]);
      } else if (typeof init === "object") {
        for (const key of Object.keys(init)) this._pairs.push([key, String(init[key])]);
      }
    }
    append(name, value) {
      this._pairs.push([String(name), String(value)]);
    }
    set(name, value) {
      name = String(name);
      const i = this._pairs.findIndex((p) => p[0] === name);
      if (i < 0) {
        this._pairs.push([name, String(value)]);
        return;
      }
      this._pairs[i][1] = String(value);
      this._pairs = this._pairs.filter((p, j) => j <= i || p[0] !== name);
    }
    get(name) {
      const pair = this._pairs.find((p) => p[0] === String(name));
      return pair ? pair[1] : null;
    }
    getAll(name) {
      return this._pairs.filter((p) => p[0] === String(name)).map((p) => p[1]);
    }
    has(name) {
      return this._pairs.some((p) => p[0] === String(name));
    }
    delete(name) {
      this._pairs = this._pairs.filter((p) => p[0] !== String(name));
    }
    forEach(fn, thisArg) {
      for (const [name, value] of this._pairs.slice()) fn.call(thisArg, value, name, this);
    }
    keys() {
      return this._pairs.map((p) => p[0])[Symbol.iterator]();
    }
    values() {
      return this._pairs.map((p) => p[1])[Symbol.iterator]();
    }
    entries() {
      return this._pairs.map((p) => [p[0], p[1]])[Symbol.iterator]();
    }
    [Symbol.iterator]() {
      return this.entries();
    }
    get size() {
      return this._pairs.length;
    }
    toString() {
      return this._pairs.map((p) => formEncode(p[0]) + "=" + formEncode(p[1])).join("&");
    }
  }

  // The text of bytes in any encoding Buffer knows (UTF-16 too), or undefined when the encoding
  // is unknown (used by ssh2 and child_process).
  function textIn(bytes, encoding) {
    try {
      return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString(encoding);
    } catch (e) {
      return undefined;
    }
  }

  globalThis.Buffer = Buffer;
  globalThis.URLSearchParams = URLSearchParams;
  globalThis.TextEncoder = TextEncoder;
  globalThis.TextDecoder = TextDecoder;
