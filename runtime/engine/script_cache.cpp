#include "runtime/engine/script_cache.hpp"

#include <js/BuildId.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::engine {

namespace {

// One compiled text. Entries are never changed or removed once added (a driver whose source was
// edited adds one more), so readers use them without holding the lock.
struct CompiledScript {
    std::string file_name;
    bool strict = false;
    std::string source;
    JS::TranscodeBuffer bytes;  // the stencil, encoded

    bool matches(std::string_view name, bool strict_mode, std::string_view text) const {
        return strict == strict_mode && file_name == name && source == text;
    }
};

class ScriptCache {
public:
    static std::size_t key(std::string_view file_name, bool strict, std::string_view source) {
        std::hash<std::string_view> hash;
        return hash(source) ^ (hash(file_name) * 31 + std::size_t(strict));
    }

    const CompiledScript* find(std::size_t key, std::string_view file_name, bool strict, std::string_view source) {
        std::lock_guard lock(mutex_);
        auto [begin, end] = scripts_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            if (it->second->matches(file_name, strict, source)) return it->second.get();
        return nullptr;
    }

    // Two engines may compile the same text at once; the first one added is kept.
    void add(std::size_t key, std::unique_ptr<CompiledScript> script) {
        std::lock_guard lock(mutex_);
        auto [begin, end] = scripts_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            if (it->second->matches(script->file_name, script->strict, script->source)) return;
        scripts_.emplace(key, std::move(script));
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
RefPtr<JS::Stencil> decode(JSContext* cx, const JS::CompileOptions& options, const CompiledScript& script) {
    RefPtr<JS::Stencil> stencil;
    JS::TranscodeRange range(script.bytes.begin(), script.bytes.length());
    if (JS::DecodeStencil(cx, JS::DecodeOptions(options), range, getter_AddRefs(stencil)) != JS::TranscodeResult::Ok) {
        JS_ClearPendingException(cx);
        return nullptr;
    }
    return stencil;
}

RefPtr<JS::Stencil> compile_and_keep(JSContext* cx, const JS::CompileOptions& options, std::size_t key,
                                     std::string_view file_name, bool strict, std::string_view source) {
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, text);
    if (!stencil) return nullptr;

    set_build_id_once();
    auto compiled = std::make_unique<CompiledScript>();
    compiled->file_name = file_name;
    compiled->strict = strict;
    compiled->source = source;
    if (JS::EncodeStencil(cx, stencil, compiled->bytes) == JS::TranscodeResult::Ok)
        cache().add(key, std::move(compiled));
    else
        JS_ClearPendingException(cx);  // not kept: the next engine compiles again
    return stencil;
}

}  // namespace

JSScript* instantiate_shared_script(JSContext* cx, std::string_view source, const char* file_name, bool strict) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(file_name, 1);
    if (strict) options.setForceStrictMode();

    std::size_t key = ScriptCache::key(file_name, strict, source);
    RefPtr<JS::Stencil> stencil;
    if (const CompiledScript* compiled = cache().find(key, file_name, strict, source))
        stencil = decode(cx, options, *compiled);
    if (!stencil) stencil = compile_and_keep(cx, options, key, file_name, strict, source);
    if (!stencil) return nullptr;
    return JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil);
}

}  // namespace vorn::engine
