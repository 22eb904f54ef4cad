// Listing, adding and removing cameras, and mounting the camera socket.
#include "server/cameras/camera_routes.hpp"

#include <functional>

#include "server/automations/automation_state.hpp"
#include "server/automations/value_rules.hpp"
#include "server/cameras/camera_socket.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::RequestContext;
using http::Response;
using http::Status;

// Applies a change to the list and rewrites the file, both under the list's lock, off the network
// threads, so the file receives whole lists in the order of the changes.
asio::awaitable<void> change_cameras(std::shared_ptr<AppState> state, std::function<void(std::vector<Json>&)> change) {
    // The job holds its own reference to the store and owns the change, so both outlive the switch
    // to a pool thread.
    auto job = [store = state->cameras, change = std::move(change)] {
        std::lock_guard lock(store->mutex);
        change(store->cameras);
        save_camera_list(*store);
    };
    // Handlers await this before they build their reply, so an ok answer follows the attempt to
    // write the file.
    co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
}

asio::awaitable<Response> list_cameras(std::shared_ptr<AppState> state, RequestContext&) {
    Json array = Json::array();
    {
        // The records are copied inside this block, so the lock is released before the reply is
        // built from the copy.
        std::lock_guard lock(state->cameras->mutex);
        for (auto& record : state->cameras->cameras) array.push_back(record);
    }
    co_return http::json_reply(Status::ok, array);
}

asio::awaitable<Response> add_camera(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *error);
    const Json& body = std::get<Json>(parsed);
    const Json* name = member(body, "name");
    const Json* rtsp_url = member(body, "rtspUrl");
    // This tests that the values are truthy, not what type they have or whether the address is
    // RTSP; the camera socket checks the address in its own query.
    if (!is_truthy(name) || !is_truthy(rtsp_url))
        co_return http::json_error_str(Status::bad_request, "name and rtspUrl are required");
    const Json* given_id = member(body, "id");
    // Chosen before the record is stored because the reply returns it, and a page needs it to
    // delete the camera later.
    Json id = is_truthy(given_id) ? *given_id : Json(new_record_id("cam-"));
    // Built afresh from three members, so anything else in the body is dropped.
    Json record = Json::object();
    record["id"] = id;
    record["name"] = *name;
    record["rtspUrl"] = *rtsp_url;
    // std::function needs a copyable callable, so the record is captured by value and copied into
    // the list.
    auto append = [record = std::move(record)](std::vector<Json>& list) { list.push_back(record); };
    co_await change_cameras(state, std::move(append));
    co_return http::json_reply(Status::ok, Json{{"ok", true}, {"id", std::move(id)}});
}

asio::awaitable<Response> delete_camera(std::shared_ptr<AppState> state, RequestContext& ctx) {
    // Nothing reports back whether a record matched, so an unknown id also rewrites the file and
    // gets the ok reply.
    auto remove = [id = ctx.param("id")](std::vector<Json>& list) { remove_records_with_id(list, id); };
    co_await change_cameras(state, std::move(remove));
    co_return http::json_ok();
}

// Binds a handler to the shared state.
http::Handler with_state(std::shared_ptr<AppState> state,
                         asio::awaitable<Response> (*handler)(std::shared_ptr<AppState>, RequestContext&)) {
    // The handler takes the state by value, so each running coroutine holds its own reference; the
    // context is passed by reference and must outlive the coroutine.
    return [state, handler](RequestContext& ctx) { return handler(state, ctx); };
}

}  // namespace

std::vector<http::Route> camera_routes(std::shared_ptr<AppState> state) {
    std::vector<http::Route> routes;
    routes.push_back({http::Verb::get, "/api/cameras", with_state(state, list_cameras), nullptr});
    routes.push_back({http::Verb::post, "/api/cameras", with_state(state, add_camera), nullptr});
    routes.push_back({http::Verb::delete_, "/api/cameras/{id}", with_state(state, delete_camera), nullptr});
    // The socket route leaves the plain handler null and fills the upgrade handler, the reverse of
    // the routes above.
    routes.push_back({http::Verb::get, "/camera-ws", nullptr, open_camera_socket(state), 0});
    return routes;
}

}  // namespace vorn
