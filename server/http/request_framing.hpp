// What a request's framing must be before any of its body is read. A body whose length can't be
// known is never read: the bytes after it could be taken for a request of their own. And a client
// that asked to be told before it sends a body is told once its head is accepted.
#pragma once

#include <optional>

#include "server/http/http_types.hpp"

namespace vorn::http {

// 400 when a Transfer-Encoding doesn't end in chunked, comes with a Content-Length or in an HTTP/1.0
// request; 501 when it names a coding besides chunked, which the server can't undo. The connection
// can't be read on after either. `chunked` is what the parser made of the head.
std::optional<Response> refuse_unknown_body_length(const Request& head, bool chunked);

// True for an HTTP/1.1 request with "Expect: 100-continue" (HTTP/1.0 has no interim answers).
bool expects_continue(const Request& head);

// True for a parser error that says the peer's bytes broke HTTP's grammar (a chunk size that is no
// number, say), not that the peer left or a buffer was full.
bool is_malformed_message(const beast::error_code& ec);

// 400 for a body that broke its framing.
Response malformed_body();

// 413 for a body longer than its route takes.
Response body_too_large();

}  // namespace vorn::http
