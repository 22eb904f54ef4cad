// For tests that make their CA at run time: a client configuration built afresh, where the
// runtime itself keeps one per verify flag for the whole process (tls_client_configs).
#pragma once

#include "runtime/tls/tls_config.hpp"

namespace vorn::tls {

// Builds a fresh configuration reading the trust store as the environment says now.
TlsConfigResult build_tls_client_config(bool verify);

}  // namespace vorn::tls
