// Placeholder until the web client lands: "/api/..." is 404, other paths read the public folder.
#include "server/static_files/serve_static.hpp"

#include "server/http/reply.hpp"

namespace vorn {

http::Handler serve_static(std::shared_ptr<const UiFolders> folders, asio::thread_pool& blocking) {
    return [folders, &blocking](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
        if (ctx.path == "/api" || ctx.path.starts_with("/api/")) co_return http::text_reply(http::Status::not_found, "Not found");
        std::string relative = ctx.path == "/" ? "index.html" : ctx.path.substr(1);
        auto read = [folders, relative] { return read_folder_file(folders->public_files, relative); };
        auto bytes = co_await run_blocking(blocking, std::move(read));
        if (!bytes) co_return http::text_reply(http::Status::not_found, "Not found");
        co_return http::text_reply(http::Status::ok, std::move(*bytes), "application/octet-stream");
    };
}

}  // namespace vorn
