// Scripts that every engine of the process runs (the prelude, each driver's module) are compiled
// once. The first engine to run a text compiles it to a stencil and keeps the stencil's encoded
// bytes; every later engine decodes its own stencil from them, which takes a fraction of the
// compile. Each engine has a runtime of its own, and a stencil is only promised to instantiate
// on the runtime that made it, so engines share the bytes, never a stencil.
//
// A stencil leaves the inner functions uncompiled until they are first called, and compiling
// them on each engine's start was a fifth of the start. So one engine also records the functions
// it compiles while it starts; once its start is over (keep_recorded) the bytes are replaced by
// bytes that hold those functions compiled, and later engines instantiate them ready to run.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "runtime/engine/engine_internal.hpp"

namespace vorn::engine {

// The shared scripts one engine instantiated. Goes before the engine's context does.
class SharedScripts {
public:
    SharedScripts();
    ~SharedScripts();
    SharedScripts(const SharedScripts&) = delete;
    SharedScripts& operator=(const SharedScripts&) = delete;

    // The script for `source` compiled as a global script under `file_name` (strict mode forced
    // when `strict`), instantiated in the current realm and ready to execute. Null with the
    // exception pending (a syntax error, out of memory) on failure; failures are not kept.
    JSScript* instantiate(JSContext* cx, std::string_view source, const char* file_name, bool strict);

    // The engine's start is over: the functions compiled since the scripts this engine records
    // were instantiated are kept with them for later engines.
    void keep_recorded(JSContext* cx);

private:
    struct Recording;
    std::vector<std::unique_ptr<Recording>> recordings_;
};

}  // namespace vorn::engine
