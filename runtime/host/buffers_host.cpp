// Text encodings of the buffer module's host side: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_buffers(HostTable& table, const HostStatePtr&) {
    table.add("decode", not_available_yet("decode"));
    table.add("encode", not_available_yet("encode"));
}

}  // namespace vorn
