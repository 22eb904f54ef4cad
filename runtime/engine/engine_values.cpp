// Values across the engine boundary: JsValue <-> engine values, error texts, thrown host errors.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/engine/engine_internal.hpp"

namespace vorn::engine {

namespace {

// Carries values and errors between the host and a SpiderMonkey context. Script arguments and
// results come in through from_js as copies, and host values go out through to_js, which puts
// large strings and byte buffers in memory outside the GC heap and counts it in ExternalBytes. The
// two directions fail differently: from_js clears engine errors and puts a placeholder in the
// value, while to_js returns false and leaves the exception pending. throw_message and
// throw_into_script raise host errors in the script; take_failure and rejection_reason turn script
// errors into text.
constexpr int max_depth = 16;

// Error classes of the host's thrown errors: the message is the whole text.
const JSErrorFormatString host_error_formats[] = {
    {"HostError", "{0}", 1, JSEXN_ERR},
    {"HostTypeError", "{0}", 1, JSEXN_TYPEERR},
    {"HostRangeError", "{0}", 1, JSEXN_RANGEERR},
};

// The number is the HostError::Kind that throw_message casts, so the table's order has to follow
// that enum, and the bound of 3 has to grow with the table.
const JSErrorFormatString* host_error_format(void*, unsigned number) {
    return number < 3 ? &host_error_formats[number] : nullptr;
}

void free_accounted(void* contents, void* user) {
    // Steps back from the contents to the two header words. The block thus carries all that is
    // needed to release it, and the user argument isn't used.
    auto* header = static_cast<std::size_t*>(contents) - 2;
    auto* external = reinterpret_cast<ExternalBytes*>(header[0]);
    // The size is read before the block is freed, since the header lies inside it.
    external->bytes.fetch_sub(header[1]);
    std::free(header);
}

// Memory for an accounted allocation: two words of header (owner, size) before the contents.
void* alloc_accounted(JSContext* cx, std::size_t size, const std::shared_ptr<ExternalBytes>& external,
                      std::size_t heap_limit) {
    auto in_use = [&] { return std::size_t(JS_GetGCParameter(cx, JSGC_BYTES)) + external->bytes.load(); };
    // With a limit of 1,000,000 and 950,000 in use, a request for 65,536 bytes would reach
    // 1,015,536, so a collection runs; if that leaves 800,000, the request fits at 865,536. The
    // collection also goes through on_gc, which may flag the running script.
    if (in_use() + size > heap_limit) {
        // These buffers live outside the collector's heap, so a stream of them never makes it
        // run: collect once, freeing the dead ones, before refusing.
        JS_GC(cx);
        if (in_use() + size > heap_limit) return nullptr;
    }
    // On a 64-bit platform the header takes 16 bytes, so 65,536 bytes of contents need a block of
    // 65,552, and the contents keep malloc's 16-byte alignment.
    auto* header = static_cast<std::size_t*>(std::malloc(size + 2 * sizeof(std::size_t)));
    if (!header) return nullptr;
    // A plain pointer, which doesn't keep the counter alive. The ExternalBytes must outlive the
    // allocation; Impl holds its reference until after its context is destroyed.
    header[0] = reinterpret_cast<std::size_t>(external.get());
    header[1] = size;
    // Counted only once the memory exists, so a failed allocation leaves the total unchanged;
    // free_accounted takes off the same amount.
    external->bytes.fetch_add(size);
    return header + 2;
}

struct AccountedStringCallbacks final : JSExternalStringCallbacks {
    void finalize(char16_t* chars) const override { free_accounted(chars, nullptr); }
    size_t sizeOfBuffer(const char16_t* chars, mozilla::MallocSizeOf) const override {
        // The word just before the contents is header[1], the size in bytes.
        return reinterpret_cast<const std::size_t*>(chars)[-1];
    }
};
// Strings keep a pointer to this object for finalization, so it has static lifetime.
const AccountedStringCallbacks accounted_strings;

JSObject* new_uint8_array(JSContext* cx, const Bytes& bytes, const std::shared_ptr<ExternalBytes>& external,
                          std::size_t heap_limit) {
    if (bytes.size() < large_allocation) {
        JS::RootedObject array(cx, JS_NewUint8Array(cx, bytes.size()));
        if (!array) return nullptr;
        // An empty vector may have a null data pointer, which must not reach memcpy.
        if (!bytes.empty()) {
            // A small array can keep its bytes inside the object, where a collection could move
            // them, so nothing may collect while the pointer is in use.
            JS::AutoCheckCannotGC nogc;
            bool shared = false;
            std::memcpy(JS_GetUint8ArrayData(array, &shared, nogc), bytes.data(), bytes.size());
        }
        return array;
    }
    void* contents = alloc_accounted(cx, bytes.size(), external, heap_limit);
    if (!contents) {
        // alloc_accounted returns null without raising anything, so the exception is set here;
        // to_js promises one on failure.
        JS_ReportOutOfMemory(cx);
        return nullptr;
    }
    std::memcpy(contents, bytes.data(), bytes.size());
    JS::RootedObject buffer(cx, JS::NewExternalArrayBuffer(cx, bytes.size(), contents, free_accounted, nullptr));
    if (!buffer) {
        // The buffer was never made and owns nothing, so the memory is released by hand. Once it
        // exists, free_accounted runs when it is collected, even if making the array over it
        // fails.
        free_accounted(contents, nullptr);
        return nullptr;
    }
    return JS_NewUint8ArrayWithBuffer(cx, buffer, 0, int64_t(bytes.size()));
}

bool copy_view_bytes(JSObject* obj, Bytes& out) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    if (JS_IsArrayBufferViewObject(obj)) {
        // Counts bytes, not elements, and only those the view covers: a Uint16Array of 3 elements
        // gives 6 bytes, however large its buffer.
        std::size_t length = JS_GetArrayBufferViewByteLength(obj);
        auto* data = static_cast<const std::uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
        // A detached buffer has no data pointer; the range is then empty and the result is zero
        // bytes.
        out.assign(data, data + (data ? length : 0));
        return true;
    }
    if (JS::IsArrayBufferObject(obj)) {
        std::size_t length = 0;
        std::uint8_t* data = nullptr;
        JS::GetArrayBufferLengthAndData(obj, &length, &shared, &data);
        out.assign(data, data + (data ? length : 0));
        return true;
    }
    return false;
}

// UTF-8 of the whole string, zero characters included (a driver's "a\0b" must arrive as three bytes).
std::string string_of(JSContext* cx, JSString* str) {
    // Making the string linear can allocate and so collect, which is why it is rooted first.
    JS::RootedString s(cx, str);
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (!linear) {
        JS_ClearPendingException(cx);
        return {};
    }
    std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
    out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
    return out;
}

// A property read that never leaves an exception pending.
bool get_property(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleValue out) {
    if (JS_GetProperty(cx, obj, name, out)) return true;
    JS_ClearPendingException(cx);
    out.setUndefined();
    return false;
}

// Asks for the object's built-in class rather than its prototype or name, so subclasses of Error
// count, and a plain object with a message field doesn't.
bool is_error_object(JSContext* cx, JS::HandleValue value) {
    if (!value.isObject()) return false;
    JS::RootedObject obj(cx, &value.toObject());
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return cls == js::ESClass::Error;
}

// The engine's words for a stack overflow differ from the ones drivers are written against.
std::optional<std::string> error_message(JSContext* cx, JS::HandleObject obj) {
    JS::RootedValue message(cx);
    get_property(cx, obj, "message", &message);
    // No value means that the message isn't a string, which callers keep apart from an empty one.
    if (!message.isString()) return std::nullopt;
    std::string text = string_of(cx, message.toString());
    JS::RootedValue name(cx);
    get_property(cx, obj, "name", &name);
    // Both message and name have to match, so a script's own Error("too much recursion") keeps its
    // text.
    if (text == "too much recursion" && name.isString() && string_of(cx, name.toString()) == "InternalError")
        return std::string("stack overflow");
    return text;
}

// "@file:line:column", the engine's frame form, from an error's own position fields.
std::string error_place(JSContext* cx, JS::HandleObject obj) {
    JS::RootedValue file(cx), line(cx), column(cx);
    get_property(cx, obj, "fileName", &file);
    if (!file.isString()) return {};
    get_property(cx, obj, "lineNumber", &line);
    get_property(cx, obj, "columnNumber", &column);
    std::string place = "@" + string_of(cx, file.toString());
    // Numbers come as doubles; the cast gives ":3" instead of ":3.000000". A full result looks
    // like "@main.js:3:7" and a line break.
    if (line.isNumber()) place += ":" + std::to_string(static_cast<long long>(line.toNumber()));
    if (column.isNumber()) place += ":" + std::to_string(static_cast<long long>(column.toNumber()));
    return place + "\n";
}

}  // namespace

std::string to_utf8(JSContext* cx, JS::HandleValue value) {
    // Conversion can run the script's own toString and fails for symbols; any failure gives an
    // empty string.
    JS::RootedString s(cx, JS::ToString(cx, value));
    if (!s) {
        JS_ClearPendingException(cx);
        return {};
    }
    return string_of(cx, s);
}

// Copies the value, so the result holds no engine pointers and needs no rooting. Kinds without a
// counterpart become Other with a short name.
JsValue from_js(JSContext* cx, JS::HandleValue value, int depth) {
    if (value.isUndefined()) return {};
    if (value.isNull()) return JsValue::null();
    if (value.isBoolean()) return JsValue(value.toBoolean());
    if (value.isNumber()) return JsValue(value.toNumber());
    if (value.isString()) return JsValue(string_of(cx, value.toString()));
    if (value.isSymbol()) return JsValue(JsValue::Other{"symbol"});
    if (value.isBigInt()) return JsValue(JsValue::Other{"bigint"});
    if (!value.isObject()) return JsValue(JsValue::Other{"unknown"});

    JS::RootedObject obj(cx, &value.toObject());
    Bytes bytes;
    // Comes before the general object path, which would list a byte array as fields with index
    // names. Byte data and functions are also taken before the depth test, so they convert at any
    // level.
    if (copy_view_bytes(obj, bytes)) return JsValue(std::move(bytes));
    if (JS_ObjectIsFunction(obj)) return JsValue(JsValue::Other{"function"});
    // The outermost value is level 0, so containers convert down to level 15 and become this
    // marker at 16. This also ends the recursion for an object that contains itself.
    if (depth >= max_depth) return JsValue(JsValue::Other{"object nested too deep"});

    bool is_array = false;
    if (!JS::IsArrayObject(cx, obj, &is_array)) {
        JS_ClearPendingException(cx);
        return JsValue(JsValue::Other{"object"});
    }
    if (is_array) {
        uint32_t length = 0;
        if (!JS::GetArrayLength(cx, obj, &length)) {
            JS_ClearPendingException(cx);
            return JsValue(JsValue::Other{"array"});
        }
        JsValue::Array items;
        JS::RootedValue item(cx);
        for (uint32_t i = 0; i < length; ++i) {
            if (!JS_GetElement(cx, obj, i, &item)) {
                JS_ClearPendingException(cx);
                // An unreadable element stays as undefined, so those after it keep their index.
                // Object fields below are simply left out when they can't be read.
                item.setUndefined();
            }
            items.push_back(from_js(cx, item, depth + 1));
        }
        return JsValue(std::move(items));
    }

    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, obj, &ids)) {
        JS_ClearPendingException(cx);
        return JsValue(JsValue::Other{"object"});
    }
    JsValue::Fields fields;
    JS::RootedValue key(cx), item(cx);
    JS::RootedId id(cx);
    for (std::size_t i = 0; i < ids.length(); ++i) {
        id = ids[i];
        if (id.isSymbol()) continue;
        if (!JS_IdToValue(cx, id, &key) || !JS_GetPropertyById(cx, obj, id, &item)) {
            JS_ClearPendingException(cx);
            continue;
        }
        // Index-like keys are held as integers and turn into text here: {1: "a"} gives a field
        // named "1".
        fields.emplace_back(to_utf8(cx, key), from_js(cx, item, depth + 1));
    }
    return JsValue(std::move(fields));
}

JSString* new_string(JSContext* cx, const std::string& text, const std::shared_ptr<ExternalBytes>& external,
                     std::size_t heap_limit) {
    // The threshold is compared with the UTF-8 length, but the large path is charged for UTF-16:
    // 65,536 bytes of ASCII take 131,072.
    if (text.size() < large_allocation) return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    // Large: inflate to UTF-16 in accounted memory the string then owns.
    std::size_t length = 0;
    // A temporary copy outside the accounting. Malformed UTF-8 or lack of memory gives null here,
    // with the engine's exception pending.
    JS::UniqueTwoByteChars wide(
        JS::UTF8CharsToNewTwoByteCharsZ(cx, JS::UTF8Chars(text.data(), text.size()), &length, js::MallocArena).get());
    if (!wide) return nullptr;
    auto* chars = static_cast<char16_t*>(alloc_accounted(cx, length * sizeof(char16_t), external, heap_limit));
    if (!chars) {
        JS_ReportOutOfMemory(cx);
        return nullptr;
    }
    // The length leaves out the terminating zero, which an external string doesn't need.
    std::memcpy(chars, wide.get(), length * sizeof(char16_t));
    JSString* str = JS_NewExternalString(cx, chars, length, &accounted_strings);
    // No string took the memory over, so it has to be given back here; otherwise the finalize
    // callback does it.
    if (!str) free_accounted(chars, nullptr);
    return str;
}

bool to_js(JSContext* cx, const JsValue& value, JS::MutableHandleValue out, const std::shared_ptr<ExternalBytes>& external,
           std::size_t heap_limit) {
    switch (value.kind()) {
    case JsValue::Kind::Undefined:
    // Other works one way only: a function passed to the host and returned by it comes back as
    // undefined.
    case JsValue::Kind::Other: out.setUndefined(); return true;
    case JsValue::Kind::Null: out.setNull(); return true;
    case JsValue::Kind::Boolean: out.setBoolean(value.as_bool()); return true;
    case JsValue::Kind::Number: out.setNumber(value.as_number()); return true;
    case JsValue::Kind::String: {
        JSString* str = new_string(cx, value.as_string(), external, heap_limit);
        if (!str) return false;
        out.setString(str);
        return true;
    }
    case JsValue::Kind::Bytes: {
        JSObject* array = new_uint8_array(cx, value.as_bytes(), external, heap_limit);
        if (!array) return false;
        out.setObject(*array);
        return true;
    }
    case JsValue::Kind::Array: {
        JS::RootedObject array(cx, JS::NewArrayObject(cx, value.items().size()));
        if (!array) return false;
        JS::RootedValue item(cx);
        for (std::size_t i = 0; i < value.items().size(); ++i) {
            // One failing item fails the whole conversion; the half-filled array is left to the
            // collector, and out isn't set.
            if (!to_js(cx, value.items()[i], &item, external, heap_limit) || !JS_SetElement(cx, array, uint32_t(i), item))
                return false;
        }
        out.setObject(*array);
        return true;
    }
    case JsValue::Kind::Object: {
        JS::RootedObject obj(cx, JS_NewPlainObject(cx));
        if (!obj) return false;
        JS::RootedValue item(cx);
        for (const auto& [key, field] : value.fields()) {
            if (!to_js(cx, field, &item, external, heap_limit)) return false;
            JS::RootedString name(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
            JS::RootedId id(cx);
            // Defined rather than assigned, so a key such as "__proto__" becomes an ordinary own
            // field instead of changing the prototype.
            if (!name || !JS_StringToId(cx, name, &id) || !JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE))
                return false;
        }
        out.setObject(*obj);
        return true;
    }
    }
    out.setUndefined();
    return true;
}

void throw_message(JSContext* cx, HostError::Kind kind, const std::string& message) {
    // The message fills the "{0}" of the format and isn't itself read as one, so braces in it come
    // through as they are.
    JS_ReportErrorNumberUTF8(cx, host_error_format, nullptr, unsigned(kind), message.c_str());
}

void throw_into_script(JSContext* cx, const HostError& error) {
    throw_message(cx, error.kind(), error.what());
    // Without a code the plain error stays pending and nothing more is needed.
    if (error.code().empty()) return;
    JS::RootedValue exception(cx);
    if (!JS_GetPendingException(cx, &exception) || !exception.isObject()) return;
    // Cleared while the object is worked on, as engine calls expect no exception to be pending,
    // and set again at the end. An error raised while adding the code is replaced by the original
    // one. With the code "ETIMEDOUT", a script can test e.code.
    JS_ClearPendingException(cx);
    JS::RootedObject obj(cx, &exception.toObject());
    JS::RootedString code(cx, JS_NewStringCopyZ(cx, error.code().c_str()));
    if (code) {
        JS::RootedValue code_value(cx, JS::StringValue(code));
        JS_SetProperty(cx, obj, "code", code_value);
    }
    JS_SetPendingException(cx, exception);
}

std::string debug_kind(JSContext* cx, JS::HandleValue value) {
    if (value.isUndefined()) return "Undefined";
    if (value.isNull()) return "Null";
    if (value.isBoolean()) return std::string("Bool(") + (value.toBoolean() ? "true" : "false") + ")";
    // Tests the engine's integer form first, so 42 normally gives "Int(42)". A fraction is printed
    // with 17 significant digits: 0.1 gives "Float(0.10000000000000001)", 1.5 stays "Float(1.5)".
    if (value.isInt32()) return "Int(" + std::to_string(value.toInt32()) + ")";
    if (value.isNumber()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Float(%.17g)", value.toNumber());
        return buf;
    }
    if (value.isString()) return "String";
    if (value.isSymbol()) return "Symbol";
    if (value.isBigInt()) return "BigInt";
    JS::RootedObject obj(cx, &value.toObject());
    if (JS_ObjectIsFunction(obj)) return "Function";
    bool is_array = false;
    if (JS::IsArrayObject(cx, obj, &is_array) && is_array) return "Array";
    // The array test itself can fail and leave an exception; clearing does nothing if there is
    // none.
    JS_ClearPendingException(cx);
    return "Object";
}

JsFailure take_failure(JSContext* cx, const char* stop_message) {
    JsFailure failure;
    // A false return without an exception is how the engine reports an uncatchable stop from
    // on_interrupt, so this is the one case marked as interrupted.
    if (!JS_IsExceptionPending(cx)) {
        failure.text = std::string("Error: ") + stop_message;
        failure.error_instance = true;
        failure.message = stop_message;
        failure.interrupted = true;
        return failure;
    }
    // The engine's own out-of-memory error gets the same text as a stop by the heap guard, but
    // isn't marked as interrupted, since the script could have caught it.
    if (JS_IsThrowingOutOfMemory(cx)) {
        JS_ClearPendingException(cx);
        failure.text = "Error: out of memory";
        failure.error_instance = true;
        failure.message = "out of memory";
        return failure;
    }
    JS::RootedValue exception(cx);
    JS_GetPendingException(cx, &exception);
    // Taken off the context before the error is examined, because the property reads below can run
    // script and must start with nothing pending.
    JS_ClearPendingException(cx);
    if (is_error_object(cx, exception)) {
        JS::RootedObject obj(cx, &exception.toObject());
        failure.error_instance = true;
        failure.message = error_message(cx, obj);
        // The prefix is the same for all error classes: new TypeError("bad") gives "Error: bad",
        // then the trace on the next line. Without a string message only "Error:" remains.
        failure.text = "Error:";
        if (failure.message) failure.text += " " + *failure.message;
        JS::RootedValue stack(cx);
        get_property(cx, obj, "stack", &stack);
        if (stack.isString()) {
            std::string trace = string_of(cx, stack.toString());
            // Compile errors carry no stack; their place in the source serves instead.
            if (trace.empty()) trace = error_place(cx, obj);
            failure.text += "\n" + trace;
        }
        return failure;
    }
    // Values that aren't errors are named by kind, with the content shown only for numbers and
    // booleans: throw 42 ends in "Int(42)", throw "x" in just "String".
    failure.text = "Exception generated by quickjs: " + debug_kind(cx, exception) + "\n";
    return failure;
}

std::string rejection_reason(JSContext* cx, JS::HandleValue reason) {
    if (is_error_object(cx, reason)) {
        JS::RootedObject obj(cx, &reason.toObject());
        // An error without a string message gives an empty reason, not a kind name.
        return error_message(cx, obj).value_or("");
    }
    if (reason.isString()) return string_of(cx, reason.toString());
    // Promise.reject() without a value, for example, is reported as "Undefined".
    return debug_kind(cx, reason);
}

}  // namespace vorn::engine
