#include "server/content/content_routes.hpp"

#include "server/content/bindings_generate.hpp"
#include "server/content/bindings_store.hpp"
#include "server/content/uploads.hpp"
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

// Holds the body, the parsed request and the decoded file at once; the body goes as soon as it is parsed.
Response store_upload(std::string body, UploadKind kind) {
    auto parsed = http::parse_typed_json_body(body);
    std::string().swap(body);
    if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
    const Json& request = std::get<Json>(parsed);
    const Json* filename = member(request, "filename");
    std::string_view raw = filename && filename->is_string() ? std::string_view(filename->get_ref<const std::string&>())
                                                             : std::string_view();
    if (kind == UploadKind::Model) return write_base64_upload(request, models_folder(), model_file_name(raw), "models");
    return write_base64_upload(request, images_folder(), image_file_name(raw), "images");
}

http::Handler upload(std::shared_ptr<AppState> state, UploadKind kind) {
    return [state, kind](RequestContext& ctx) -> asio::awaitable<Response> {
        if (auto refused = http::refuse_unless_json(ctx)) co_return std::move(*refused);
        auto job = [body = std::move(ctx.request.body()), kind]() mutable { return store_upload(std::move(body), kind); };
        co_return co_await on_blocking_worker(*state, std::move(job));
    };
}

}  // namespace

std::vector<http::Route> content_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    std::vector<http::Route> routes;
    routes.push_back({Verb::get, "/api/bindings", get_bindings(state), nullptr});
    routes.push_back({Verb::put, "/api/bindings", put_bindings(state), nullptr});
    routes.push_back({Verb::post, "/api/bindings/auto-generate", post_auto_generate(state), nullptr});
    routes.push_back({Verb::get, "/api/glb", list_models(state), nullptr});
    routes.push_back({Verb::post, "/api/glb-upload", upload(state, UploadKind::Model), nullptr, MODEL_UPLOAD_LIMIT});
    routes.push_back({Verb::post, "/api/image-upload", upload(state, UploadKind::Image), nullptr, IMAGE_UPLOAD_LIMIT});
    return routes;
}

}  // namespace vorn
