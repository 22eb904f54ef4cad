// The fallback of every request no route takes: files of the web client, models and images.
#pragma once

#include <memory>

#include "server/data/folder_source.hpp"
#include "server/http/http_types.hpp"
#include "server/util/async.hpp"

namespace vorn {

http::Handler serve_static(std::shared_ptr<const UiFolders> folders, asio::thread_pool& blocking);

}  // namespace vorn
