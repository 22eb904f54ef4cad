// One SpiderMonkey runtime and context per driver thread: limits, the interrupt and memory
// guards, the job queue, the rejection tracker, host functions and calls into `__vorn`.

#include "runtime/engine/engine_internal.hpp"
#include "runtime/engine/script_cache.hpp"

namespace vorn {

using namespace engine;

namespace {

// Runs a driver's JavaScript on a context of its own, one step at a time as the host asks.
// Engine::create builds the context, hooks and global, then publishes the context to the
// InterruptLine; install_host_object adds native functions, and evaluate or call_vorn run script.
// Promise jobs, cleanups and rejections only pile up in rooted lists in Impl until the host calls
// run_one_job or take_unhandled_rejections. Script runs are bracketed by Impl::depth, which arms
// the heap guard, and end in finish, which turns an engine failure into a JsResult. The interrupt
// hook is how both the host's check and the heap guard stop a script.
const JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Promise jobs run one at a time when the host asks. The engine's internal queue can't be used:
// it keeps draining after an uncatchable stop and asserts when a job throws.
class JobQueue final : public JS::JobQueue {
public:
    explicit JobQueue(JSContext* cx)
        : jobs_(std::make_unique<JS::PersistentRootedVector<JSObject*>>(cx)) {}

    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                           JS::HandleObject) override {
        return push(cx, job);
    }
    void runJobs(JSContext*) override {}  // the host drives the queue; only debuggers call this
    // Counts from head_, not from the vector's start, and also holds after release(), when jobs_
    // is null.
    bool empty() const override { return !jobs_ || head_ == jobs_->length(); }

    bool push(JSContext* cx, JS::HandleObject job) {
        if (!jobs_->append(job)) {
            JS_ReportOutOfMemory(cx);
            return false;
        }
        // Tells the engine that it may no longer take the shortcuts for await that are valid only
        // while the queue is empty.
        JS::JobQueueMayNotBeEmpty(cx);
        return true;
    }
    // Taken from a head index, not erased from the front: a burst of settled promises would
    // otherwise cost the square of its length.
    JSObject* pop() {
        // The result is a raw pointer that the queue no longer roots, so the caller must root it
        // before anything can collect, as run_one_job does.
        if (empty()) return nullptr;
        JSObject* job = (*jobs_)[head_];
        (*jobs_)[head_].set(nullptr);  // no longer rooted by the queue
        ++head_;
        if (head_ == jobs_->length()) {
            jobs_->clear();
            head_ = 0;
        } else if (head_ >= compact_after && head_ * 2 >= jobs_->length()) {
            // With 5,000 entries the taken slots stay until head_ reaches 2,500; with 2,048 they
            // go at 1,024. Each erase moves no more entries than were taken since the last one, so
            // the cost per job stays constant.
            jobs_->erase(jobs_->begin(), jobs_->begin() + head_);
            head_ = 0;
        }
        return job;
    }
    // Roots must go before the context does.
    void release() { jobs_.reset(); }

private:
    // Taken slots are dropped once they are this many and at least half the vector.
    static constexpr std::size_t compact_after = 1024;

    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }
    std::unique_ptr<JS::PersistentRootedVector<JSObject*>> jobs_;
    std::size_t head_ = 0;  // the next job to run
};

}  // namespace

struct Engine::Impl {
    JSContext* cx = nullptr;
    EngineLimits limits;
    InterruptCheck check;
    std::shared_ptr<InterruptLine> line = std::make_shared<InterruptLine>();
    std::shared_ptr<ExternalBytes> external = std::make_shared<ExternalBytes>();
    std::unique_ptr<JobQueue> jobs;
    // Persistent roots, all released before the context goes.
    std::unique_ptr<JS::PersistentRootedObject> global;
    std::unique_ptr<JS::PersistentRootedValue> kept;
    std::unique_ptr<JS::PersistentRootedVector<JSObject*>> rejected;  // promises without a handler
    std::unique_ptr<JS::PersistentRootedVector<JSObject*>> cleanups;  // FinalizationRegistry cleanups
    std::unique_ptr<SharedScripts> shared = std::make_unique<SharedScripts>();
    std::vector<HostFunction> functions;
    std::vector<std::string> function_names;
    bool entered_realm = false;
    // Above zero while script runs. on_gc acts only then, and finish clears out_of_memory only
    // once it is back at zero.
    int depth = 0;              // nesting of host calls into JavaScript
    bool out_of_memory = false;  // set by the heap guard; stops the running script

    ~Impl();
    JsResult finish(bool ok);
    static bool call_native(JSContext* cx, unsigned argc, JS::Value* vp);
};

// Meant to be usable from another thread. The lock is held across the call, so the destructor
// can't destroy the context between the null test and the request; before create finishes and
// after the engine goes, this does nothing.
void InterruptLine::request() {
    std::lock_guard lock(mutex_);
    if (context_) JS_RequestInterruptCallback(static_cast<JSContext*>(context_));
}

// Also undoes a half-finished create, so each step has to cope with members that were never set.
// The line is cut first, so no interrupt request can reach a context that is being torn down.
Engine::Impl::~Impl() {
    {
        std::lock_guard lock(line->mutex_);
        line->context_ = nullptr;
    }
    if (!cx) return;
    kept.reset();
    rejected.reset();
    cleanups.reset();
    shared.reset();
    // Only the queue's roots go here. The object itself has to stay, because the context still
    // points at it until it is destroyed.
    if (jobs) jobs->release();
    if (entered_realm) JS::LeaveRealm(cx, nullptr);
    global.reset();
    JS_DestroyContext(cx);
    jobs.reset();  // the embedding frees its queue after the context
}

namespace {

Engine::Impl* impl_of(JSContext* cx) { return static_cast<Engine::Impl*>(JS_GetContextPrivate(cx)); }

// Returning false ends the script with no exception pending, so no catch block can hold it up;
// take_failure later recognises the stop by that. The memory flag comes before the host's check,
// and an empty check never stops anything.
bool on_interrupt(JSContext* cx) {
    Engine::Impl* impl = impl_of(cx);
    if (!impl) return true;
    if (impl->out_of_memory) return false;
    return !(impl->check && impl->check());
}

// Near its heap limit SpiderMonkey collects again for every new arena and takes minutes to fail,
// so a major collection that leaves the heap (and large host buffers) at 90% of the limit stops
// the running script as out of memory.
void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void* data) {
    auto* impl = static_cast<Engine::Impl*>(data);
    // Only the end of a collection tells what is really still in use. At depth zero there is no
    // script to stop, and a flag set then would hit the next one instead; this also keeps the
    // JS_GC in finish from raising the flag again.
    if (status != JSGC_END || impl->depth == 0) return;
    std::size_t used = std::size_t(JS_GetGCParameter(cx, JSGC_BYTES)) + impl->external->bytes.load();
    // Both sides are rounded down to tens. With a limit of 1,000 the threshold is 900, so 905 in
    // use counts as 900 and stops the script, while 899 counts as 890 and doesn't.
    if (used / 10 * 10 >= impl->limits.heap_bytes / 10 * 9) {
        impl->out_of_memory = true;
        JS_RequestInterruptCallback(cx);
    }
}

void on_rejection(JSContext*, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void* data) {
    auto* impl = static_cast<Engine::Impl*>(data);
    auto& list = *impl->rejected;
    if (state == JS::PromiseRejectionHandlingState::Unhandled) {
        if (!list.append(promise)) return;
        return;
    }
    // A handler was attached after the rejection was recorded, so the promise is no longer
    // unhandled. After an erase the next entry slides into position i, which is why i moves on
    // only when nothing was removed.
    for (std::size_t i = 0; i < list.length();) {
        if (list[i] == promise) list.erase(list.begin() + i);
        else ++i;
    }
}

// Called from the collector's side, where script must not run, so the function is only stored;
// run_one_job calls it once no promise job is waiting.
void on_cleanup(JSFunction* cleanup, JSObject*, void* data) {
    auto* impl = static_cast<Engine::Impl*>(data);
    if (!impl->cleanups->append(JS_GetFunctionObject(cleanup))) return;
}

bool queue_microtask(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // get(0) gives undefined when no argument was passed, so a bare queueMicrotask() ends in the
    // same TypeError. The object test has to come first, since toObject is valid only on objects.
    if (!args.get(0).isObject() || !JS::IsCallable(&args[0].toObject())) {
        throw_message(cx, HostError::Kind::TypeError, "queueMicrotask: argument 1 must be a function");
        return false;
    }
    JS::RootedObject fn(cx, &args[0].toObject());
    args.rval().setUndefined();
    // The callback shares the queue with promise jobs and runs in order of arrival. If it throws,
    // the error comes out as the result of the run_one_job call that ran it.
    return impl_of(cx)->jobs->push(cx, fn);
}

}  // namespace

// The single native entry behind the installed host functions. The callee's reserved slot 0 holds
// its index into functions and function_names. False means that an exception is pending in the
// context, whether from to_js or from one of the handlers below.
bool Engine::Impl::call_native(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Impl* impl = impl_of(cx);
    std::size_t index = std::size_t(js::GetFunctionNativeReserved(&args.callee(), 0).toInt32());
    std::vector<JsValue> values;
    values.reserve(args.length());
    for (unsigned i = 0; i < args.length(); ++i) values.push_back(from_js(cx, args[i]));
    // The one boundary: nothing unwinds through engine frames.
    try {
        HostArgs host_args(impl->function_names[index], std::move(values));
        JsValue result = impl->functions[index](host_args);
        return to_js(cx, result, args.rval(), impl->external, impl->limits.heap_bytes);
    } catch (const HostError& error) {
        throw_into_script(cx, error);
    } catch (const std::bad_alloc&) {
        JS_ReportOutOfMemory(cx);
    } catch (const std::exception& error) {
        throw_message(cx, HostError::Kind::Error, impl->function_names[index] + ": " + error.what());
    } catch (...) {
        throw_message(cx, HostError::Kind::Error, impl->function_names[index] + " failed");
    }
    return false;
}

std::unique_ptr<Engine> Engine::create(const EngineLimits& limits, InterruptCheck check,
                                       std::shared_ptr<InterruptLine> line, std::string* error) {
    JSRuntime* parent = parent_runtime(error);
    if (!parent) return nullptr;
    // From here on an early return destroys impl, and its destructor releases whatever was set up
    // so far.
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->check = std::move(check);
    impl->line = std::move(line);
    JSContext* cx = JS_NewContext(uint32_t(limits.heap_bytes), parent);
    if (!cx) {
        *error = "the JavaScript context could not be made";
        return nullptr;
    }
    impl->cx = cx;
    JS_SetNativeStackQuota(cx, limits.stack_bytes);  // before any script runs
    if (!JS::InitSelfHostedCode(cx)) {
        *error = "the JavaScript context could not be initialised";
        return nullptr;
    }
    // The hooks below keep this raw pointer. It stays valid because Impl lives on the heap and
    // only its owning pointer moves into the Engine.
    JS_SetContextPrivate(cx, impl.get());
    impl->jobs = std::make_unique<JobQueue>(cx);
    JS::SetJobQueue(cx, impl->jobs.get());
    impl->rejected = std::make_unique<JS::PersistentRootedVector<JSObject*>>(cx);
    impl->cleanups = std::make_unique<JS::PersistentRootedVector<JSObject*>>(cx);
    impl->kept = std::make_unique<JS::PersistentRootedValue>(cx);
    JS::SetPromiseRejectionTrackerCallback(cx, on_rejection, impl.get());
    JS_AddInterruptCallback(cx, on_interrupt);
    JS_SetGCCallback(cx, on_gc, impl.get());
    JS::SetHostCleanupFinalizationRegistryCallback(cx, on_cleanup, impl.get());

    JS::RealmOptions options;
    options.creationOptions().setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome);
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
        *error = "the JavaScript global object could not be made";
        return nullptr;
    }
    impl->global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    // The realm stays entered until the destructor leaves it, so the other methods can create
    // objects and run script without entering it themselves.
    JS::EnterRealm(cx, global);
    impl->entered_realm = true;
    // The standard classes resolve when first named (the global class's default hooks): most
    // drivers touch a handful of the ~60, and setting up all of them was a tenth of a start.
    if (!JS_DefineFunction(cx, global, "queueMicrotask", queue_microtask, 1, 0)) {
        *error = "the JavaScript standard library could not be set up";
        return nullptr;
    }
    {
        // Published last, so an interrupt request can reach the context only once it is fully set
        // up.
        std::lock_guard lock(impl->line->mutex_);
        impl->line->context_ = cx;
    }
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::optional<std::string> Engine::install_host_object(const std::string& name, const HostTable& table) {
    JSContext* cx = impl_->cx;
    JS::RootedObject host(cx, JS_NewPlainObject(cx));
    if (!host) return "out of memory";
    for (const auto& entry : table.entries()) {
        // The index is the function's place in both vectors, which must grow together and never
        // shrink or reorder. With three functions already installed, the first entry of a new
        // table gets 3.
        std::size_t index = impl_->functions.size();
        impl_->functions.push_back(entry.fn);
        impl_->function_names.push_back(entry.name);
        JSFunction* fn = js::NewFunctionWithReserved(cx, &Impl::call_native, 0, 0, entry.name.c_str());
        if (!fn) return "could not make the host function " + entry.name;
        JS::RootedObject fn_object(cx, JS_GetFunctionObject(fn));
        js::SetFunctionNativeReserved(fn_object, 0, JS::Int32Value(int32_t(index)));
        if (!JS_DefineProperty(cx, host, entry.name.c_str(), fn_object, JSPROP_ENUMERATE))
            return "could not set the host function " + entry.name;
    }
    JS::RootedObject global(cx, *impl_->global);
    // Flags of 0 keep the host object out of enumerations of the global, while its functions are
    // enumerable on it.
    if (!JS_DefineProperty(cx, global, name.c_str(), host, 0)) return "could not set " + name;
    return std::nullopt;
}

JsResult Engine::Impl::finish(bool ok) {
    JsResult result;
    // The failure is taken before the flag is cleared, because the flag chooses the wording of a
    // stop.
    if (!ok) result.failure = take_failure(cx, out_of_memory ? "out of memory" : "interrupted");
    // Only the outermost call clears the flag. A nested call leaves it set, so the script around
    // it is stopped as well.
    if (depth == 0 && out_of_memory) {
        out_of_memory = false;
        JS_GC(cx);  // give the memory of the stopped script back before the next message
    }
    return result;
}

JsResult Engine::evaluate(std::string_view source, const std::string& file_name, bool strict, bool keep) {
    JSContext* cx = impl_->cx;
    JS::CompileOptions options(cx);
    options.setFileAndLine(file_name.c_str(), 1);
    if (strict) options.setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> text;
    // The text is borrowed, not copied, so source has to stay alive until the evaluation returns.
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return impl_->finish(false);
    JS::RootedValue value(cx);
    ++impl_->depth;
    bool ok = JS::Evaluate(cx, options, text, &value);
    --impl_->depth;
    // Remembers the script's completion value for call_vorn with kept_first. A failed run leaves
    // the earlier kept value in place.
    if (ok && keep) impl_->kept->set(value);
    return impl_->finish(ok);
}

JsResult Engine::evaluate_shared(std::string_view source, const std::string& file_name, bool strict, bool keep) {
    JSContext* cx = impl_->cx;
    JS::RootedValue value(cx);
    ++impl_->depth;
    // Instantiation happens inside the raised depth, so the heap guard covers it too. A null
    // script skips execution and is reported through finish.
    JS::RootedScript script(cx, impl_->shared->instantiate(cx, source, file_name.c_str(), strict));
    bool ok = script && JS_ExecuteScript(cx, script, &value);
    --impl_->depth;
    if (ok && keep) impl_->kept->set(value);
    return impl_->finish(ok);
}

void Engine::keep_started_functions() { impl_->shared->keep_recorded(impl_->cx); }

JsResult Engine::call_vorn(const std::string& method, const std::vector<JsValue>& args, bool want_result,
                           bool kept_first) {
    JSContext* cx = impl_->cx;
    JS::RootedObject global(cx, *impl_->global);
    JS::RootedValue vorn(cx), fn(cx);
    JsResult missing;
    // Looked up again on each call, so a script may replace __vorn or its methods between calls. A
    // getter that throws counts as a missing value, and its exception is cleared.
    if (!JS_GetProperty(cx, global, "__vorn", &vorn) || !vorn.isObject()) {
        JS_ClearPendingException(cx);
        missing.failure = JsFailure{"__vorn is not an object", false, std::nullopt, false};
        return missing;
    }
    JS::RootedObject vorn_object(cx, &vorn.toObject());
    if (!JS_GetProperty(cx, vorn_object, method.c_str(), &fn) || !fn.isObject() || !JS::IsCallable(&fn.toObject())) {
        JS_ClearPendingException(cx);
        missing.failure = JsFailure{"__vorn." + method + " is not a function", false, std::nullopt, false};
        return missing;
    }
    JS::RootedValueVector argv(cx);
    JS::RootedValue arg(cx);
    // The kept value goes in front and shifts the others: args of (a, b) arrive as (kept, a, b).
    if (kept_first && !argv.append(*impl_->kept)) return impl_->finish(false);
    for (const auto& value : args) {
        if (!to_js(cx, value, &arg, impl_->external, impl_->limits.heap_bytes) || !argv.append(arg))
            return impl_->finish(false);
    }
    JS::RootedValue rval(cx);
    ++impl_->depth;
    bool ok = JS::Call(cx, vorn, fn, argv, &rval);
    --impl_->depth;
    JsResult result = impl_->finish(ok);
    // Read after finish, which may collect; rval is rooted, so the returned value survives that.
    if (ok && want_result) result.value = from_js(cx, rval);
    return result;
}

std::optional<JsResult> Engine::run_one_job() {
    JSContext* cx = impl_->cx;
    JS::RootedObject job(cx, impl_->jobs->pop());
    // A cleanup runs only when no job is waiting, and only one per call, so jobs it queues go
    // before the next cleanup.
    if (!job && !impl_->cleanups->empty()) {
        job = (*impl_->cleanups)[0];
        impl_->cleanups->erase(impl_->cleanups->begin());
    }
    if (!job) {
        JS::ClearKeptObjects(cx);  // WeakRef targets may go once the turn's jobs are done
        return std::nullopt;
    }
    JS::RootedValue rval(cx);
    ++impl_->depth;
    bool ok = JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval);
    --impl_->depth;
    // A job that fails is reported on its own and is already off the queue, so the next call goes
    // on with the one after it. The host repeats until it gets nullopt.
    return impl_->finish(ok);
}

std::vector<std::string> Engine::take_unhandled_rejections() {
    JSContext* cx = impl_->cx;
    std::vector<std::string> reasons;
    JS::RootedObject promise(cx);
    JS::RootedValue reason(cx);
    while (!impl_->rejected->empty()) {
        // Rooted here and removed before its reason is read: the erase drops the list's root, and
        // reading an error's message can run a getter that changes the list.
        promise = (*impl_->rejected)[0];
        impl_->rejected->erase(impl_->rejected->begin());
        reason = JS::GetPromiseResult(promise);
        reasons.push_back(rejection_reason(cx, reason));
    }
    return reasons;
}

void Engine::drop_unhandled_rejections() { impl_->rejected->clear(); }

}  // namespace vorn
