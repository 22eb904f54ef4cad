
  // ---- buffer (placeholder): just enough Buffer for the connection; the rest throws
  class Buffer extends Uint8Array {
    static from(value, encodingOrOffset, length) {
      if (typeof value === "string") {
        const raw = unescape(encodeURIComponent(value));
        const out = new Buffer(raw.length);
        for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
        return out;
      }
      if (value instanceof ArrayBuffer) {
        const offset = encodingOrOffset || 0;
        return new Buffer(value, offset, length === undefined ? value.byteLength - offset : length);
      }
      if (ArrayBuffer.isView(value)) {
        const out = new Buffer(value.byteLength);
        out.set(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
        return out;
      }
      throw new Error("Buffer.from is not available yet");
    }
  }

  function bytesOf(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError("data must be a string, Buffer, TypedArray or DataView");
  }

  const URLSearchParams = unavailableClass("URLSearchParams");

  globalThis.Buffer = Buffer;
  globalThis.URLSearchParams = URLSearchParams;
  globalThis.TextEncoder = unavailableClass("TextEncoder");
  globalThis.TextDecoder = unavailableClass("TextDecoder");
