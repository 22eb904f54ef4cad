// The few shapes every handler answers in: JSON error bodies, {"ok":true}, JSON values, text.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/http/http_types.hpp"

namespace vorn::http {

Response json_reply(Status status, const Json& body);
Response json_error(Status status, std::string message);
Response json_error_str(Status status, std::string_view message);
Response json_ok();
Response text_reply(Status status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
Response empty_reply(Status status);

}  // namespace vorn::http
