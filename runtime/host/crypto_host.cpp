// Hashes, ciphers and random bytes: placeholders that throw until the module lands.
#include "runtime/host/host_module.hpp"

namespace vorn {

void define_crypto(HostTable& table, const HostStatePtr&) {
    table.add("digest", not_available_yet("digest"));
    table.add("aes", not_available_yet("aes"));
    table.add("randomBytes", not_available_yet("randomBytes"));
}

}  // namespace vorn
