#include "runtime/engine/script_cache.hpp"

#include <js/BuildId.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::engine {

namespace {

// One compiled text. Entries are never removed once added (a driver whose source was edited adds
// one more), so readers use them without holding the lock; the only later change is the one
// publication of the recorded bytes.
struct CompiledScript {
    std::string file_name;
    bool strict = false;
    std::string source;
    JS::TranscodeBuffer bytes;  // the stencil, encoded
    // The stencil with the functions an engine's start compiled, once one engine recorded them.
    std::unique_ptr<JS::TranscodeBuffer> recorded_bytes;
    std::atomic<const JS::TranscodeBuffer*> recorded{nullptr};
    // Taken by the one engine that records; handed back when its start fails, kept when the
    // recording could not be encoded (no engine tries again).
    std::atomic<bool> recorder{false};

    bool matches(std::string_view name, bool strict_mode, std::string_view text) const {
        return strict == strict_mode && file_name == name && source == text;
    }
};

class ScriptCache {
public:
    // The text's length, head and tail only: hashing the whole prelude was 2% of a start, and a
    // lookup compares the whole text anyway.
    static std::size_t key(std::string_view file_name, bool strict, std::string_view source) {
        constexpr std::size_t part = 2048;
        std::hash<std::string_view> hash;
        std::size_t text = source.size() <= 2 * part
                               ? hash(source)
                               : hash(source.substr(0, part)) * 31 + hash(source.substr(source.size() - part));
        return (text ^ source.size()) ^ (hash(file_name) * 31 + std::size_t(strict));
    }

    CompiledScript* find(std::size_t key, std::string_view file_name, bool strict, std::string_view source) {
        std::lock_guard lock(mutex_);
        auto [begin, end] = scripts_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            if (it->second->matches(file_name, strict, source)) return it->second.get();
        return nullptr;
    }

    // Two engines may compile the same text at once; the first one added is kept. Null when the
    // text was there already.
    CompiledScript* add(std::size_t key, std::unique_ptr<CompiledScript> script) {
        std::lock_guard lock(mutex_);
        auto [begin, end] = scripts_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            if (it->second->matches(script->file_name, script->strict, script->source)) return nullptr;
        return scripts_.emplace(key, std::move(script))->second.get();
    }

private:
    std::mutex mutex_;
    std::unordered_multimap<std::size_t, std::unique_ptr<CompiledScript>> scripts_;
};

ScriptCache& cache() {
    static ScriptCache* instance = new ScriptCache;  // engines may still run while the process exits
    return *instance;
}

// Encoding refuses to run without a build id. The bytes never leave the process, so any fixed id
// serves.
void set_build_id_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        JS::SetProcessBuildIdOp([](JS::BuildIdCharVector* id) {
            static constexpr std::string_view build_id = "vorn-compiled-scripts";
            return id->append(build_id.data(), build_id.size());
        });
    });
}

// Null when the bytes can't be decoded; the caller then compiles the text afresh.
RefPtr<JS::Stencil> decode(JSContext* cx, const JS::CompileOptions& options, const JS::TranscodeBuffer& bytes) {
    RefPtr<JS::Stencil> stencil;
    JS::TranscodeRange range(bytes.begin(), bytes.length());
    if (JS::DecodeStencil(cx, JS::DecodeOptions(options), range, getter_AddRefs(stencil)) != JS::TranscodeResult::Ok) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    return stencil;
}

RefPtr<JS::Stencil> decode(JSContext* cx, const JS::CompileOptions& options, const CompiledScript& script) {
    if (const JS::TranscodeBuffer* recorded = script.recorded.load(std::memory_order_acquire))
        if (RefPtr<JS::Stencil> stencil = decode(cx, options, *recorded)) return stencil;
    return decode(cx, options, script.bytes);
}

// The stencil, and the cache entry when this engine added it (and so records it).
RefPtr<JS::Stencil> compile_and_keep(JSContext* cx, const JS::CompileOptions& options, std::size_t key,
                                     std::string_view file_name, bool strict, std::string_view source,
                                     CompiledScript** added) {
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, text);
    if (!stencil) return nullptr;

    set_build_id_once();
    auto compiled = std::make_unique<CompiledScript>();
    compiled->file_name = file_name;
    compiled->strict = strict;
    compiled->source = source;
    compiled->recorder = true;
    if (JS::EncodeStencil(cx, stencil, compiled->bytes) == JS::TranscodeResult::Ok)
        *added = cache().add(key, std::move(compiled));
    else
        JS_ClearPendingException(cx);  // not kept: the next engine compiles again
    return stencil;
}

}  // namespace

struct SharedScripts::Recording {
    Recording(JSContext* cx, CompiledScript* entry, JSScript* script) : entry(entry), script(cx, script) {}
    ~Recording() {
        if (entry) entry->recorder.store(false);  // never kept: the next engine records
    }
    CompiledScript* entry;
    JS::PersistentRootedScript script;
};

SharedScripts::SharedScripts() = default;
SharedScripts::~SharedScripts() = default;

JSScript* SharedScripts::instantiate(JSContext* cx, std::string_view source, const char* file_name, bool strict) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(file_name, 1);
    if (strict) options.setForceStrictMode();

    std::size_t key = ScriptCache::key(file_name, strict, source);
    RefPtr<JS::Stencil> stencil;
    CompiledScript* to_record = nullptr;
    if (CompiledScript* compiled = cache().find(key, file_name, strict, source)) {
        stencil = decode(cx, options, *compiled);
        if (stencil && !compiled->recorded.load(std::memory_order_acquire) && !compiled->recorder.exchange(true))
            to_record = compiled;
    }
    if (!stencil) stencil = compile_and_keep(cx, options, key, file_name, strict, source, &to_record);
    if (!stencil) return nullptr;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil));
    if (!script || !to_record) {
        if (to_record) to_record->recorder.store(false);
        return script;
    }
    auto recording = std::make_unique<Recording>(cx, to_record, script);
    // The encoder takes the stencil over: this was the last reference to it.
    if (JS::StartIncrementalEncoding(cx, std::move(stencil))) recordings_.push_back(std::move(recording));
    else JS_ClearPendingException(cx);
    return script;
}

void SharedScripts::keep_recorded(JSContext* cx) {
    for (auto& recording : recordings_) {
        auto bytes = std::make_unique<JS::TranscodeBuffer>();
        JS::RootedScript script(cx, recording->script);
        if (JS::FinishIncrementalEncoding(cx, script, *bytes)) {
            CompiledScript& entry = *recording->entry;
            entry.recorded_bytes = std::move(bytes);
            entry.recorded.store(entry.recorded_bytes.get(), std::memory_order_release);
        } else {
            JS_ClearPendingException(cx);
        }
        recording->entry = nullptr;  // kept, or given up for good
    }
    recordings_.clear();
}

}  // namespace vorn::engine
