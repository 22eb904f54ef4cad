#include "server/content/content_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "server/content/bindings_generate.hpp"
#include "server/content/bindings_store.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "server/content/upload_decode.hpp"
#include "server/content/uploads.hpp"
#include "server/http/streamed_body.hpp"
#include "server/http/json_body.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

namespace {

using http::RequestContext;
using http::Response;
using http::Status;

// Reading and writing the files, parsing and decoding big bodies: all of it off the network threads.
// Whatever goes wrong there is answered, never left to end the connection unanswered.
// A plain function, not a coroutine: g++ 12 may destroy a coroutine's by-value lambda twice.
template <class Job>
auto on_blocking_worker(AppState& state, Job job) {
    auto guarded = [job = std::move(job)]() mutable -> Response {
        try {
            return job();
        } catch (const std::exception& e) {
            return http::json_error(Status::internal_server_error, e.what());
        }
    };
    return run_blocking(state.runtime.blocking_pool(), std::move(guarded));
}

// The same for a job that answers a plain value; its exceptions reach the awaiting handler.
template <class Job>
auto on_blocking_value(AppState& state, Job job) {
    return run_blocking(state.runtime.blocking_pool(), std::move(job));
}

void publish_bindings(AppState& state, BindingsDoc doc) {
    Json message = Json::object();
    message["type"] = "bindings";
    message["bindings"] = std::move(doc);
    live_publish(state.live, message);
}

http::Handler get_bindings(std::shared_ptr<AppState> state) {
    return [state](RequestContext&) -> asio::awaitable<Response> {
        co_return co_await on_blocking_worker(*state, [] { return http::json_reply(Status::ok, load_bindings()); });
    };
}

http::Handler put_bindings(std::shared_ptr<AppState> state) {
    return [state](RequestContext& ctx) -> asio::awaitable<Response> {
        if (auto refused = http::refuse_unless_json(ctx)) co_return std::move(*refused);
        auto job = [state, body = std::move(ctx.request.body())]() -> Response {
            auto parsed = http::parse_typed_json_body(body);
            if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
            BindingsDoc doc = normalize_bindings_doc(std::get<Json>(parsed));
            if (auto error = save_bindings(doc)) return http::json_error(Status::internal_server_error, *error);
            publish_bindings(*state, std::move(doc));
            return http::json_ok();
        };
        co_return co_await on_blocking_worker(*state, std::move(job));
    };
}

http::Handler post_auto_generate(std::shared_ptr<AppState> state) {
    return [state](RequestContext&) -> asio::awaitable<Response> {
        auto job = [state]() -> Response {
            auto result = generate_bindings(load_bindings(), *state->instances);
            if (result.added > 0) {
                if (auto error = save_bindings(result.doc)) return http::json_error(Status::internal_server_error, *error);
            }
            publish_bindings(*state, std::move(result.doc));
            Json reply = Json::object();
            reply["ok"] = true;
            reply["added"] = result.added;
            return http::json_reply(Status::ok, reply);
        };
        co_return co_await on_blocking_worker(*state, std::move(job));
    };
}

http::Handler list_models(std::shared_ptr<AppState> state) {
    return [state](RequestContext&) -> asio::awaitable<Response> {
        co_return co_await on_blocking_worker(*state, [] {
            return http::json_reply(Status::ok, build_model_list_entries(list_model_names(models_folder())));
        });
    };
}

enum class UploadKind { Model, Image };

// Uploads are spooled to disk and decoded from there, each in its own task and with no limit on how
// many at once: memory holds one piece of each, a slow sender holds only its own connection and
// spool file, and the decoding reads from disk at full speed on one blocking worker.

// The body goes from the socket to the spool file this much at a time.
constexpr std::size_t SPOOL_PIECE = 256 * 1024;

UploadTarget upload_target(UploadKind kind) {
    if (kind == UploadKind::Model) return {models_folder(), [](std::string_view raw) { return model_file_name(raw); }, "models"};
    return {images_folder(), [](std::string_view raw) { return image_file_name(raw); }, "images"};
}

// The spool file of one upload, beside the files of its folder when that is there (else in the
// system's temporary folder: a bad upload makes no folder). Removed when dropped, on whichever
// thread lets go of it last.
struct SpoolFile {
    std::filesystem::path path;
    UniqueFd fd;
    int error = 0;
    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        fd.reset();
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    }
};

std::shared_ptr<SpoolFile> open_spool(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path place = folder.empty() ? std::filesystem::path(".") : folder;
    if (!std::filesystem::is_directory(place, ec)) place = std::filesystem::temp_directory_path(ec);
    auto spool = std::make_shared<SpoolFile>();
    spool->path = upload_temp_path(place, ".body");
    spool->fd.reset(::open(spool->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!spool->fd) {
        spool->error = errno;
        spool->path.clear();
    }
    return spool;
}

http::StreamedHandler upload(std::shared_ptr<AppState> state, UploadKind kind) {
    return [state, kind](RequestContext& ctx, http::BodyReader& body) -> asio::awaitable<Response> {
        if (auto refused = http::refuse_unless_json(ctx)) co_return std::move(*refused);
        UploadTarget target = upload_target(kind);
        // Each job is a named local moved into the call: g++ 12 destroys a lambda made inside a
        // co_await expression twice (a double free of what it captured).
        auto open_job = [folder = target.folder] { return open_spool(folder); };
        auto spool = co_await on_blocking_value(*state, std::move(open_job));
        if (!spool->fd) co_return http::json_error(Status::internal_server_error, os_error_text(spool->error));
        // One piece in memory at a time: read from the socket, then written on a blocking worker.
        auto piece = std::make_shared<std::vector<char>>(SPOOL_PIECE);
        for (;;) {
            std::size_t filled = 0;
            while (filled < piece->size()) {
                std::size_t n = co_await body.read_some(asio::buffer(piece->data() + filled, piece->size() - filled));
                if (n == 0) break;
                filled += n;
            }
            if (filled == 0) break;
            auto write_job = [spool, piece, filled] { return write_all(spool->fd.get(), piece->data(), filled); };
            int error = co_await on_blocking_value(*state, std::move(write_job));
            if (error != 0) co_return http::json_error(Status::bad_request, os_error_text(error));
            if (filled < piece->size()) break;
        }
        piece.reset();
        auto store_job = [spool, target] { return store_spooled_upload(spool->path, target); };
        co_return co_await on_blocking_worker(*state, std::move(store_job));
    };
}

}  // namespace

std::vector<http::Route> content_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    std::vector<http::Route> routes;
    routes.push_back({Verb::get, "/api/bindings", get_bindings(state), nullptr});
    routes.push_back({Verb::put, "/api/bindings", put_bindings(state), nullptr});
    routes.push_back({Verb::post, "/api/bindings/auto-generate", post_auto_generate(state), nullptr, http::DEFAULT_BODY_LIMIT, nullptr, http::BodyKind::any});
    routes.push_back({Verb::get, "/api/glb", list_models(state), nullptr});
    routes.push_back({Verb::post, "/api/glb-upload", nullptr, nullptr, MODEL_UPLOAD_LIMIT, upload(state, UploadKind::Model)});
    routes.push_back({Verb::post, "/api/image-upload", nullptr, nullptr, IMAGE_UPLOAD_LIMIT, upload(state, UploadKind::Image)});
    return routes;
}

}  // namespace vorn
