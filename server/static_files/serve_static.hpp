// The fallback of every request no route takes: files of the web client, models and images,
// from the built-in trees or the folders that replace them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/data/folder_source.hpp"
#include "server/http/http_types.hpp"
#include "server/util/async.hpp"

namespace vorn {

// Disk folders are read on `blocking`; built-in files are copied out directly.
http::Handler serve_static(std::shared_ptr<const UiFolders> folders, asio::thread_pool& blocking);

// Content type by the exact extension ("JS" is not "js"); "application/octet-stream" otherwise.
std::string_view pick_content_type(std::string_view relative_path);

// %XX escapes decoded ("+" stays "+"); nullopt for a bad escape or a result that isn't UTF-8.
std::optional<std::string> percent_decode_path(std::string_view raw_path);

// A response with the text as its body and no content type.
http::Response make_text_response(http::Status status, std::string text);

}  // namespace vorn
