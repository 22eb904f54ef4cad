// The buffer module's host side: `decode` and `encode`, the native conversions under Buffer,
// TextDecoder and every module that turns bytes into text and back.
#include "runtime/host/encoding.hpp"
#include "runtime/host/host_module.hpp"

namespace vorn {

namespace {

// The bytes of argument i without a copy (the parser has checked nothing yet).
const Bytes& byte_arg(const HostArgs& args, std::size_t i) {
    if (args.at(i).kind() != JsValue::Kind::Bytes) (void)args.bytes(i);  // throws the parser's TypeError
    return args.at(i).as_bytes();
}

JsValue decode_fn(const HostArgs& args) {
    const Bytes& bytes = byte_arg(args, 0);
    std::size_t start = std::min<std::size_t>(args.u32(1), bytes.size());
    std::size_t end = std::min<std::size_t>(args.u32(2), bytes.size());
    std::string name = args.text(3);
    if (!encoding::is_host_encoding(name)) throw_type_error("Unknown encoding: " + name);
    if (end <= start) return std::string();
    return *encoding::decode(std::span(bytes).subspan(start, end - start), name);
}

JsValue encode_fn(const HostArgs& args) {
    std::string text = args.text(0);
    std::string name = args.text(1);
    auto bytes = encoding::encode(text, name);
    if (!bytes) throw_type_error("Unknown encoding: " + name);
    return std::move(*bytes);
}

}  // namespace

void define_buffers(HostTable& table, const HostStatePtr&) {
    table.add("decode", decode_fn);
    table.add("encode", encode_fn);
}

}  // namespace vorn
