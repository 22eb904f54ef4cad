// The crypto module's host side: `digest` (hashes and HMAC), `aes` (whole blocks, stateless) and
// `randomBytes`. None of them touch the host state.
#include "runtime/host/crypto_ops.hpp"
#include "runtime/host/encoding.hpp"
#include "runtime/host/host_module.hpp"

namespace vorn {

namespace {

// digest(algorithm, parts, key or undefined, encoding or undefined)
JsValue digest_fn(const HostArgs& args) {
    std::string name = args.text(0);
    const JsValue& parts_arg = args.at(1);
    if (parts_arg.kind() != JsValue::Kind::Array) throw_type_error(args.function() + ": argument 2 must be an array of Uint8Array (got " + parts_arg.type_name() + ")");
    std::vector<crypto::ByteView> parts;
    for (const auto& part : parts_arg.items()) {
        if (part.kind() != JsValue::Kind::Bytes) throw_type_error(args.function() + ": argument 2 must be an array of Uint8Array (got an element of type " + part.type_name() + ")");
        // Views, not copies: the bytes stay owned by args, which outlives the hashing.
        parts.emplace_back(part.as_bytes());
    }
    std::optional<Bytes> key = args.optional_bytes(2);
    std::optional<std::string> encoding_name = args.optional_text(3);

    // Argument types are checked before the names, and both names before any hashing. An unknown
    // algorithm is a plain error, an unknown encoding a TypeError.
    auto algorithm = crypto::digest_algorithm(name);
    if (!algorithm) throw_error("Digest method not supported");
    if (encoding_name && !encoding::is_host_encoding(*encoding_name)) throw_type_error("Unknown encoding: " + *encoding_name);
    std::optional<crypto::ByteView> key_view;
    // The view points into the local key, which has to live until digest returns. An empty key
    // still selects HMAC; only an absent one gives a plain hash.
    if (key) key_view = crypto::ByteView(*key);
    Bytes out = crypto::digest(*algorithm, parts, key_view);
    // The dereference relies on the is_host_encoding check above.
    if (encoding_name) return *encoding::decode(out, *encoding_name);
    return out;
}

// aes(mode, key, iv or absent, blocks, encrypt)
JsValue aes_fn(const HostArgs& args) {
    bool cbc = args.text(0) == "cbc";
    Bytes key = args.bytes(1);
    std::optional<Bytes> iv = args.optional_bytes(2);
    Bytes blocks = args.bytes(3);
    bool encrypt = args.boolean(4);
    // The iv is passed on even when absent; aes_blocks decides whether the mode needs one.
    std::optional<crypto::ByteView> iv_view;
    if (iv) iv_view = crypto::ByteView(*iv);
    auto result = crypto::aes_blocks(cbc, key, iv_view, blocks, encrypt);
    // aes_blocks returns bad input as a text, which is thrown to the driver here word for word.
    if (auto* error = std::get_if<std::string>(&result)) throw_error(*error);
    return std::move(std::get<Bytes>(result));
}

// The u32 argument bounds one call to just under 4 GiB.
JsValue random_bytes_fn(const HostArgs& args) { return crypto::random_bytes(args.u32(0)); }

}  // namespace

void define_crypto(HostTable& table, const HostStatePtr&) {
    table.add("digest", digest_fn);
    table.add("aes", aes_fn);
    table.add("randomBytes", random_bytes_fn);
}

}  // namespace vorn
