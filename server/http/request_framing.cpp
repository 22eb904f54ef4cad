/*
 * Judges how a request frames its body, first from the head alone and later from the errors that
 * reading the body gives. A nullopt lets the head through; the other outcomes are ready replies.
 */
#include "server/http/request_framing.hpp"

#include "common/ascii_text.hpp"
#include "server/http/reply.hpp"

namespace vorn::http {

std::optional<Response> refuse_unknown_body_length(const Request& head, bool chunked) {
    if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
    // "gzip" alone leaves `chunked` false and gets the 400 here; "gzip, chunked" passes this test
    // and gets the 501 below for gzip.
    if (!chunked || head.version() < 11 || head.count(bhttp::field::content_length) > 0)
        return text_reply(Status::bad_request, "Bad request: the body's length can't be known");
    // The field may be repeated, and each line may list several codings, so every one is checked.
    auto [field, end] = head.equal_range(bhttp::field::transfer_encoding);
    for (; field != end; ++field) {
        for (auto coding : bhttp::token_list(field->value())) {
            std::string_view name(coding.data(), coding.size());
            if (!equals_ignoring_ascii_case(name, "chunked"))
                return text_reply(Status::not_implemented, "Not implemented: transfer coding " + std::string(name));
        }
    }
    return std::nullopt;
}

bool expects_continue(const Request& head) {
    if (head.version() < 11) return false;
    auto expect = head.find(bhttp::field::expect);
    return expect != head.end() && equals_ignoring_ascii_case(trim_blanks(expect->value()), "100-continue");
}

bool is_malformed_message(const beast::error_code& ec) {
    // Error numbers are unique only within a category, so a socket error must not reach the
    // switch; bad_chunk just lends its category. Success also returns false here, so callers
    // needn't test for it first.
    if (ec.category() != beast::error_code(bhttp::error::bad_chunk).category()) return false;
    switch (static_cast<bhttp::error>(ec.value())) {
        case bhttp::error::end_of_stream:
        case bhttp::error::partial_message:
        case bhttp::error::need_more:
        case bhttp::error::need_buffer:
        case bhttp::error::end_of_chunk:
        case bhttp::error::buffer_overflow:
        // read_body tests for this code itself and answers 413.
        case bhttp::error::body_limit:
        case bhttp::error::bad_alloc:
        case bhttp::error::stale_parser:
        case bhttp::error::short_read:
            return false;
        default:
            return true;
    }
}

Response malformed_body() { return text_reply(Status::bad_request, "Bad request: the body breaks its framing"); }

Response body_too_large() {
    return text_reply(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace vorn::http
