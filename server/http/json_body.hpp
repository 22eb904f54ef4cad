// Typed JSON bodies: the routes that take a JSON document (uploads, the bindings) refuse a body that
// isn't declared as JSON or doesn't parse with the HTTP layer's plain-text answers, before any of
// their own code looks at it.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "server/http/http_types.hpp"
#include "common/json.hpp"

namespace vorn::http {

// "application/json" (parameters allowed) or an "application/..." type with the "+json" suffix.
bool is_json_content_type(std::string_view content_type);

// 415 "Expected request with `Content-Type: application/json`" when the request isn't JSON.
std::optional<Response> refuse_unless_json(const RequestContext& ctx);

// The body through the one body parse (server/util/text.hpp), or 400 "Failed to parse the request
// body as JSON: ..." (a blank body is an end-of-input error). Big bodies take a while: callers run it
// off the network threads.
std::variant<Json, Response> parse_typed_json_body(std::string_view body);

}  // namespace vorn::http
