// Inside the engine facade only: SpiderMonkey headers and the helpers its .cpp files share.
#pragma once

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/experimental/TypedData.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime/engine/engine.hpp"

namespace vorn::engine {

// The parent runtime every driver context is made under; made once per process.
JSRuntime* parent_runtime(std::string* error);

// Bytes of large host-made buffers and strings still alive in one engine; they count against its
// heap limit next to the GC heap. Shared with the free callbacks, which may run off-thread.
struct ExternalBytes {
    std::atomic<std::size_t> bytes{0};
};

// Buffers and strings at least this large are allocated outside the GC heap and accounted.
constexpr std::size_t large_allocation = 64 * 1024;

// Conversions between engine values and JsValue. to_js reports out of memory as a pending
// exception and returns false.
JsValue from_js(JSContext* cx, JS::HandleValue value, int depth = 0);
[[nodiscard]] bool to_js(JSContext* cx, const JsValue& value, JS::MutableHandleValue out,
                         const std::shared_ptr<ExternalBytes>& external, std::size_t heap_limit);
std::string to_utf8(JSContext* cx, JS::HandleValue value);

// A string from UTF-8 text; large strings are accounted like large buffers.
JSString* new_string(JSContext* cx, const std::string& text, const std::shared_ptr<ExternalBytes>& external,
                     std::size_t heap_limit);

// Throws a HostError (or any C++ exception) into the script as a pending JavaScript error.
void throw_into_script(JSContext* cx, const HostError& error);
void throw_message(JSContext* cx, HostError::Kind kind, const std::string& message);

// Takes the pending exception (if any) and describes it. `interrupted` tells what to say when
// nothing is pending (an uncatchable stop): "out of memory" or "interrupted".
JsFailure take_failure(JSContext* cx, const char* stop_message);

// The reason text of a rejected promise: an Error's message, a string itself, or a kind name.
std::string rejection_reason(JSContext* cx, JS::HandleValue reason);

// "Undefined", "Null", "Bool(true)", "Int(42)", "Float(1.5)", "String", "Object", ...
std::string debug_kind(JSContext* cx, JS::HandleValue value);

}  // namespace vorn::engine
