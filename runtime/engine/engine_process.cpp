// The engine's process-wide start: JS_Init and one root context whose runtime is the parent of
// every driver's runtime (a child context is made in ~1.5 ms and shares the self-hosted code).
// SpiderMonkey wants both made single-threaded and the root context to stay on its own thread,
// so a small keeper thread makes them and then sleeps for the life of the process.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/engine/engine_internal.hpp"

namespace vorn::engine {

namespace {
struct Root {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    JSRuntime* runtime = nullptr;
    std::string error;
};

// The engine can't be shut down while driver threads may still run, and its own static
// destructors crash when they find its helper threads alive. So once the engine is started, the
// process leaves at exit right after the handlers registered later (streams flushed), without
// running the library destructors.
void leave_without_library_destructors(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

// Drivers spend their time waiting on devices, and what they compute (framing, JSON, crypto) runs
// mostly in native code. With the JIT, every runtime set up a JIT runtime of its own at start (its
// stubs and trampolines: the largest single cost of a start) for scripts that rarely got hot.
// Process-wide, and only allowed before JS_Init.
void without_jit() { JS::DisableJitBackend(); }

Root& root() {
    static Root* instance = [] {
        auto* r = new Root;  // never freed: the root context lives as long as the process
        std::thread keeper([r] {
            std::string error;
            JSContext* cx = nullptr;
            without_jit();
            if (!JS_Init()) {
                error = "the JavaScript engine could not be initialised";
            } else {
                cx = JS_NewContext(8u << 20);
                if (!cx || !JS::InitSelfHostedCode(cx)) error = "the JavaScript engine's root context could not be made";
            }
            std::unique_lock lock(r->mutex);
            r->runtime = error.empty() ? JS_GetRuntime(cx) : nullptr;
            r->error = error;
            r->done = true;
            r->ready.notify_all();
            r->ready.wait(lock, [] { return false; });  // keep the root context's thread alive
        });
        keeper.detach();
        std::unique_lock lock(r->mutex);
        r->ready.wait(lock, [r] { return r->done; });
        on_exit(leave_without_library_destructors, nullptr);
        return r;
    }();
    return *instance;
}
}  // namespace

JSRuntime* parent_runtime(std::string* error) {
    Root& r = root();
    if (!r.runtime && error) *error = r.error;
    return r.runtime;
}

}  // namespace vorn::engine
