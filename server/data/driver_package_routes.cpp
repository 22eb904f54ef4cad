#include "server/data/driver_package_routes.hpp"

#include "server/data/driver_packages.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"
#include "server/main/instance_lifecycle.hpp"
#include "server/util/async.hpp"
#include "server/util/state_route.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using http::RequestContext;
using http::Response;
using http::Status;

const char* BUILT_IN_FOLDER = "The drivers folder is built into the program here: drivers can't be added or removed";

// The drivers folder on disk, or nothing when this run uses the built-in tree.
std::optional<fs::path> drivers_on_disk(const AppState& state) {
    // Returns a copy of the path, so callers can keep it across a co_await and hand it to another
    // thread.
    if (auto* disk = std::get_if<DiskFolder>(&state.instances->drivers())) return disk->path;
    return std::nullopt;
}

// The state comes by value, so the coroutine owns a share of it; ctx is only a reference and must
// outlive the coroutine.
asio::awaitable<Response> post_driver(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    const Json& body = std::get<Json>(parsed);
    // These refer to the parsed body rather than copy it, so parsed has to stay in place until the
    // job has taken its own strings.
    const Json& id = member_or_null(body, "driverId");
    const Json& manifest = member_or_null(body, "manifestJson");
    const Json& source = member_or_null(body, "driverJs");
    if (!id.is_string() || !manifest.is_string() || !source.is_string())
        co_return http::json_error_str(Status::bad_request, "driverId, manifestJson and driverJs are required");
    std::string driver_id = id.get<std::string>();
    // Must pass before the id is joined to a path below: it admits only a plain id that the
    // manifest repeats.
    if (auto refused = check_driver_package(driver_id, manifest.get_ref<const std::string&>()))
        co_return http::json_error(Status::bad_request, *refused);
    auto folder = drivers_on_disk(*state);
    if (!folder) co_return http::json_error_str(Status::bad_request, BUILT_IN_FOLDER);

    // The job runs on a pool thread, so it owns copies of all it needs; the folder is copied, not
    // moved, because the error text below still uses it.
    auto job = [folder = *folder, driver_id, manifest = manifest.get<std::string>(), source = source.get<std::string>()] {
        return write_driver_package(folder, driver_id, manifest, source);
    };
    std::string error;
    try {
        error = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (const std::exception& e) {
        // A thrown exception ends up in the same string as a reported failure, and an empty string
        // means success.
        error = e.what();
    }
    if (!error.empty())
        co_return http::json_error(Status::internal_server_error, "Couldn't write " + (*folder / driver_id).string() + ": " + error);
    co_return http::json_ok();
}

asio::awaitable<Response> delete_driver(std::shared_ptr<AppState> state, RequestContext& ctx) {
    std::string driver_id = ctx.param("id");
    // An id that is no plain name ("..", ".builtin.json", "a/b") is never a driver's folder.
    if (!is_plain_id(driver_id)) co_return http::json_error_str(Status::not_found, "No such driver");
    auto folder = drivers_on_disk(*state);
    if (!folder) co_return http::json_error_str(Status::bad_request, BUILT_IN_FOLDER);
    // The ids are gathered into a string inside the callback, so no reference to a record outlives
    // the read. Two users a and b give "a", "b" with the quotes included, ready for the message.
    std::string users = state->instances->read([&](const std::vector<InstanceRecord>& records) {
        std::string ids;
        for (auto& r : records)
            if (r.saved.driver == driver_id) ids += (ids.empty() ? "\"" : ", \"") + r.saved.id + "\"";
        return ids;
    });
    if (!users.empty())
        co_return http::json_error(Status::bad_request,
                                   "Driver \"" + driver_id + "\" is used by " + users + ": remove those instances first");

    auto job = [folder = *folder, driver_id] {
        std::string error;
        // The job's own error string travels back with the result, so the two threads share no
        // variable.
        DriverRemoval result = remove_driver_package(folder, driver_id, &error);
        return std::pair(result, error);
    };
    // Starts as failed, so a job that throws is answered as a server error and not as a removal.
    std::pair<DriverRemoval, std::string> outcome{DriverRemoval::failed, {}};
    try {
        outcome = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (const std::exception& e) {
        outcome.second = e.what();
    }
    if (outcome.first == DriverRemoval::missing) co_return http::json_error_str(Status::not_found, "No such driver");
    if (outcome.first == DriverRemoval::failed)
        co_return http::json_error(Status::internal_server_error, "Couldn't remove " + (*folder / driver_id).string() + ": " + outcome.second);
    co_return http::json_ok();
}

}  // namespace

std::vector<http::Route> driver_package_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    return {
        state_route(Verb::post, "/api/drivers", state, post_driver),
        state_route(Verb::delete_, "/api/drivers/{id}", state, delete_driver),
    };
}

}  // namespace vorn
