// Scripts that every engine of the process runs (the prelude, each driver's module) are compiled
// once. The first engine to run a text compiles it to a stencil and keeps the stencil's encoded
// bytes; every later engine decodes its own stencil from them, which takes a fraction of the
// compile. Each engine has a runtime of its own, and a stencil is only promised to instantiate
// on the runtime that made it, so engines share the bytes, never a stencil.
#pragma once

#include <string_view>

#include "runtime/engine/engine_internal.hpp"

namespace vorn::engine {

// The script for `source` compiled as a global script under `file_name` (strict mode forced when
// `strict`), instantiated in the current realm and ready to execute. Null with the exception
// pending (a syntax error, out of memory) on failure; failures are not kept.
JSScript* instantiate_shared_script(JSContext* cx, std::string_view source, const char* file_name, bool strict);

}  // namespace vorn::engine
