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

// Every driver's runtime would generate its own baseline interpreter as soon as any of its
// functions ran ten times, and write inline-cache stubs for it: about a quarter MiB of code per
// instance, and the page-protection flips of writing it cost more than the rest of a start
// (each flip stops every core running one of the process's threads). Without that tier, scripts
// stay in the plain interpreter until hot enough for the baseline compiler, which is unchanged.
// The option is process-wide; set before any driver runtime exists.
void without_baseline_interpreter(JSContext* cx) {
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
}

Root& root() {
    static Root* instance = [] {
        auto* r = new Root;  // never freed: the root context lives as long as the process
        std::thread keeper([r] {
            std::string error;
            JSContext* cx = nullptr;
            if (!JS_Init()) {
                error = "the JavaScript engine could not be initialised";
            } else {
                cx = JS_NewContext(8u << 20);
                if (!cx || !JS::InitSelfHostedCode(cx)) error = "the JavaScript engine's root context could not be made";
                else without_baseline_interpreter(cx);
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
