
  // ---- crypto: hashes, HMAC, AES-CBC/ECB with PKCS#7 padding, random bytes
  //
  // Node's names, call forms and error texts for the subset drivers use. Hash input is collected
  // and hashed in one native call; AES runs natively on whole blocks, while padding, held-back
  // blocks and CBC chaining between update calls live here so the native side stays stateless.

  __defineLazyModules(["crypto"], () => {
    function bufferOver(bytes) {
      return new Buffer(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    }

    class Hash {
      constructor(algorithm, key) {
        this._algorithm = String(algorithm);
        this._key = key;
        this._parts = [];
        this._finished = false;
      }
      update(data, encoding) {
        if (this._finished) throw new Error("Digest already called");
        this._parts.push(typeof data === "string" ? Buffer._fromString(data, encoding) : Buffer.from(bytesOf(data)));
        return this;
      }
      digest(encoding) {
        if (this._finished) throw new Error("Digest already called");
        this._finished = true;
        if (encoding === undefined) return bufferOver(host.digest(this._algorithm, this._parts, this._key, undefined));
        const e = normEnc(encoding);
        if (HOST_ENCODINGS.has(e)) return host.digest(this._algorithm, this._parts, this._key, e);
        return bufferOver(host.digest(this._algorithm, this._parts, this._key, undefined)).toString(encoding);
      }
    }

    const CIPHERS = {
      "aes-128-cbc": [16, "cbc"],
      "aes-192-cbc": [24, "cbc"],
      "aes-256-cbc": [32, "cbc"],
      "aes-128-ecb": [16, "ecb"],
      "aes-192-ecb": [24, "ecb"],
      "aes-256-ecb": [32, "ecb"],
    };
    const LATER_CIPHERS = /^(aes-\d+-(gcm|ctr|cfb\d*|ofb|ccm|ocb|xts)|chacha20)/i;

    function wrongFinalBlock() {
      return nodeError(Error, "ERR_OSSL_WRONG_FINAL_BLOCK_LENGTH", "error:1C80006B:Provider routines::wrong final block length");
    }

    class Cipher {
      constructor(algorithm, key, iv, encrypt) {
        const name = String(algorithm);
        const row = CIPHERS[name.toLowerCase()];
        if (!row) {
          if (LATER_CIPHERS.test(name)) throw new Error("crypto cipher " + name + " is not implemented in vornix yet");
          throw nodeError(Error, "ERR_CRYPTO_UNKNOWN_CIPHER", "Unknown cipher");
        }
        this._mode = row[1];
        this._key = Buffer.from(bytesOf(key));
        if (this._key.length !== row[0]) throw nodeError(RangeError, "ERR_CRYPTO_INVALID_KEYLEN", "Invalid key length");
        this._chain = iv === null || iv === undefined ? null : Buffer.from(bytesOf(iv));
        const badIv = this._mode === "cbc" ? !this._chain || this._chain.length !== 16 : this._chain !== null && this._chain.length !== 0;
        if (badIv) throw nodeError(TypeError, "ERR_CRYPTO_INVALID_IV", "Invalid initialization vector");
        this._encrypt = encrypt;
        this._pending = Buffer.alloc(0);
        this._autoPadding = true;
        this._finalized = false;
        this._carry = Buffer.alloc(0);
      }
      setAutoPadding(on) {
        this._autoPadding = on === undefined ? true : !!on;
        return this;
      }
      _run(blocks) {
        if (blocks.length === 0) return Buffer.alloc(0);
        const out = bufferOver(host.aes(this._mode, this._key, this._chain, blocks, this._encrypt));
        if (this._mode === "cbc") {
          const cipherText = this._encrypt ? out : blocks;
          this._chain = Buffer.from(cipherText.subarray(cipherText.length - 16));
        }
        return out;
      }
      // Base64 output carries 0 to 2 bytes between calls so the texts concatenate to valid base64.
      _output(buf, outputEnc, last) {
        if (outputEnc === undefined || outputEnc === null) return buf;
        if (normEnc(outputEnc) !== "base64") return buf.toString(outputEnc);
        const all = Buffer.concat([this._carry, buf]);
        const n = last ? all.length : all.length - (all.length % 3);
        this._carry = Buffer.from(all.subarray(n));
        return all.subarray(0, n).toString("base64");
      }
      update(data, inputEnc, outputEnc) {
        if (this._finalized) throw new Error("Trying to add data in unsupported state");
        const input = typeof data === "string" ? Buffer._fromString(data, inputEnc) : Buffer.from(bytesOf(data));
        const pending = Buffer.concat([this._pending, input]);
        let n = pending.length - (pending.length % 16);
        if (!this._encrypt && this._autoPadding && n === pending.length && n > 0) n -= 16;
        this._pending = Buffer.from(pending.subarray(n));
        return this._output(this._run(pending.subarray(0, n)), outputEnc, false);
      }
      final(outputEnc) {
        if (this._finalized) throw nodeError(Error, "ERR_CRYPTO_INVALID_STATE", "Invalid state");
        this._finalized = true;
        const pending = this._pending;
        this._pending = Buffer.alloc(0);
        let result;
        if (this._encrypt && this._autoPadding) {
          const pad = 16 - pending.length;
          result = this._run(Buffer.concat([pending, Buffer.alloc(pad, pad)]));
        } else if (!this._autoPadding) {
          if (pending.length !== 0) throw wrongFinalBlock();
          result = Buffer.alloc(0);
        } else {
          if (pending.length !== 16) throw wrongFinalBlock();
          const block = this._run(pending);
          const pad = block[15];
          let valid = pad >= 1 && pad <= 16;
          for (let i = 16 - pad; valid && i < 16; i++) valid = block[i] === pad;
          if (!valid) throw nodeError(Error, "ERR_OSSL_BAD_DECRYPT", "error:1C800064:Provider routines::bad decrypt");
          result = block.subarray(0, 16 - pad);
        }
        return this._output(result, outputEnc, true);
      }
    }

    function randomBytes(size) {
      return Buffer.from(host.randomBytes(size | 0));
    }

    const crypto = {
      createHash(algorithm) {
        return new Hash(algorithm, undefined);
      },
      createHmac(algorithm, key) {
        return new Hash(algorithm, Buffer.from(bytesOf(key)));
      },
      randomBytes,
      randomInt(min, max) {
        if (max === undefined) {
          max = min;
          min = 0;
        }
        const b = randomBytes(6);
        let r = 0;
        for (let i = 0; i < 6; i++) r = r * 256 + b[i];
        return min + (r % (max - min));
      },
      randomUUID() {
        const b = randomBytes(16);
        b[6] = (b[6] & 0x0f) | 0x40;
        b[8] = (b[8] & 0x3f) | 0x80;
        const h = b.toString("hex");
        return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
      },
      createCipheriv(algorithm, key, iv) {
        return new Cipher(algorithm, key, iv, true);
      },
      createDecipheriv(algorithm, key, iv) {
        return new Cipher(algorithm, key, iv, false);
      },
    };
    for (const name of ["pbkdf2Sync", "createECDH", "publicEncrypt"]) {
      crypto[name] = function () {
        throw new Error("crypto." + name + " is not implemented in vornix yet");
      };
    }

    __defineModule("crypto", crypto);
  });
