/*
 * Builds complete HTTP/1.1 responses: the JSON forms all go through text_reply, which sets the
 * content type and the length.
 */
#include "server/http/reply.hpp"

namespace vorn::http {

Response json_reply(Status status, const Json& body) {
    return text_reply(status, to_compact(body), "application/json");
}

Response json_error(Status status, std::string message) {
    Json body = Json::object();
    body["error"] = std::move(message);
    return json_reply(status, body);
}

Response json_error_str(Status status, std::string_view message) { return json_error(status, std::string(message)); }

Response json_ok() { return json_reply(Status::ok, Json{{"ok", true}}); }

Response text_reply(Status status, std::string body, std::string_view content_type) {
    Response res{status, 11};
    res.set(bhttp::field::content_type, content_type);
    res.body() = std::move(body);
    // Must follow the body's assignment, since Content-Length is taken from its size at this
    // moment.
    res.prepare_payload();
    return res;
}

Response empty_reply(Status status) {
    Response res{status, 11};
    // Writes Content-Length: 0, so the client doesn't wait for a body.
    res.prepare_payload();
    return res;
}

}  // namespace vorn::http
