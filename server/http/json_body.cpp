/*
 * Tells from the Content-Type alone whether a body is declared as JSON, and parses one into either
 * the document or a 400 reply held in the same variant.
 */
#include "server/http/json_body.hpp"

#include "common/ascii_text.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn::http {

bool is_json_content_type(std::string_view content_type) {
    // Without a ';' find gives npos, and substr then keeps the whole value.
    std::string_view essence = trim_blanks(content_type.substr(0, content_type.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || !equals_ignoring_ascii_case(essence.substr(0, slash), "application")) return false;
    std::string_view subtype = essence.substr(slash + 1);
    if (equals_ignoring_ascii_case(subtype, "json")) return true;
    // The last '+' starts the suffix: "application/a+b+json" passes, while "application/+json"
    // fails because its plus sits at 0 with no name before it.
    auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && plus > 0 && equals_ignoring_ascii_case(subtype.substr(plus + 1), "json");
}

std::optional<Response> refuse_unless_json(const RequestContext& ctx) {
    auto it = ctx.request.find(bhttp::field::content_type);
    if (it != ctx.request.end() && is_json_content_type(it->value())) return std::nullopt;
    return text_reply(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

std::variant<Json, Response> parse_typed_json_body(std::string_view body) {
    auto parsed = parse_json_body(body, BlankBody::invalid);
    if (auto* error = std::get_if<std::string>(&parsed))
        return text_reply(Status::bad_request, "Failed to parse the request body as JSON: " + *error);
    // The variant is local, so the document is moved out rather than copied.
    return std::move(std::get<Json>(parsed));
}

}  // namespace vorn::http
