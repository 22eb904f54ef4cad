// The instances API: the drivers list, health, and adding, editing, starting, stopping, removing
// and calling device instances. The instances themselves (and every wait for a driver) belong to
// the owner in instances.hpp; these handlers read requests and shape replies.
#include "server/main/instances_api.hpp"

#include <algorithm>

#include "common/json_parse.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"
#include "server/main/instance_lifecycle.hpp"
#include "server/util/state_route.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::RequestContext;
using http::Response;
using http::Status;

// What GET ".../config" shows in place of a stored "password" setting. Sent back unchanged in a
// PUT it means "keep the stored value"; the reply names it so the web client need not hard-code it.
const std::string PASSWORD_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

const char* BAD_INSTANCE_ID =
    "Instance id must be letters, numbers, hyphens, or underscores only (no spaces) - e.g. \"living_room_light\"";

// A member of a manifest that may be any JSON value; nullptr when absent or null.
const Json* manifest_member(const Json& manifest, const char* key) {
    // The pointer leads into the given manifest, so it is good only while that manifest exists
    // unchanged.
    if (!manifest.is_object()) return nullptr;
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return nullptr;
    return &*it;
}

// The manifest's settings fields of one "type", by key, in manifest order.
std::vector<std::string> setting_keys_of_type(const Json& manifest, std::string_view type) {
    std::vector<std::string> keys;
    const Json* settings = manifest_member(manifest, "settings");
    if (!settings || !settings->is_array()) return keys;
    // Fields without a text "type" and a text "key" are passed over. For "password", the fields
    // {"key":"host","type":"text"} and {"key":"pin","type":"password"} give just "pin".
    for (auto& field : *settings) {
        const Json& t = member_or_null(field, "type");
        const Json& k = member_or_null(field, "key");
        if (t.is_string() && t.get<std::string>() == type && k.is_string()) keys.push_back(k.get<std::string>());
    }
    return keys;
}

std::vector<std::string> keyvalue_setting_keys(const Json& manifest) { return setting_keys_of_type(manifest, "keyvalue"); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// One row of the instances list. It runs under the list's lock, so the running flag and the saved
// values belong to the same moment. Optional members are left out of the row rather than sent as
// null.
Json instance_row(const InstanceRecord& r) {
    Json row = Json::object();
    row["id"] = r.saved.id;
    row["driver"] = r.saved.driver;
    if (auto* name = manifest_member(r.manifest, "displayName")) row["displayName"] = *name;
    if (r.saved.label) row["label"] = *r.saved.label;
    row["running"] = r.handle.has_value();
    if (auto* category = manifest_member(r.manifest, "category")) row["category"] = *category;
    row["actions"] = serialize_item_ids(member_or_null(r.manifest, "actions"));
    row["events"] = serialize_item_ids(member_or_null(r.manifest, "events"));
    return row;
}

Json health_row(const InstanceRecord& r) {
    Json row = Json::object();
    row["id"] = r.saved.id;
    // Here "label" carries the manifest's display name; the instances list uses the same word for
    // the saved label.
    if (auto* name = manifest_member(r.manifest, "displayName")) row["label"] = *name;
    row["driverKey"] = r.saved.driver;
    row["running"] = r.handle.has_value();
    // Taken while the list's lock is held, which follows the lock order; the driver's sink writes
    // this text from its own thread.
    std::lock_guard lock(r.last_error->mutex);
    row["lastError"] = r.last_error->text ? Json(*r.last_error->text) : Json();
    return row;
}

// The stored settings with every present "password" value replaced by the mask.
Json masked_settings(const InstanceRecord& r, Json& masked_keys) {
    // A copy, so masking changes the reply and leaves the stored settings as they are.
    Json settings = r.saved.settings;
    if (!settings.is_object()) return settings;
    for (auto& key : setting_keys_of_type(r.manifest, "password")) {
        auto it = settings.find(key);
        // Null and empty values are shown as they are, so a mask tells the page that something is
        // stored.
        if (it == settings.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
        *it = PASSWORD_MASK;
        // The names let the client tell a masked value from one that was really typed in.
        masked_keys.push_back(key);
    }
    return settings;
}

// The reply for editing an instance. Masking has to run before the key list is moved into the
// reply, because it is what fills that list.
Json instance_config(const InstanceRecord& r) {
    Json masked_keys = Json::array();
    Json settings = masked_settings(r, masked_keys);
    Json out = Json::object();
    // The connection is sent as stored; masking covers settings alone.
    out["connection"] = r.saved.connection;
    out["settings"] = std::move(settings);
    if (r.saved.label) out["label"] = *r.saved.label;
    out["running"] = r.handle.has_value();
    const Json* category = manifest_member(r.manifest, "category");
    // Sent as null when the manifest has none, unlike in the list row, where the member is left
    // out.
    out["category"] = category ? *category : Json();
    out["passwordMask"] = PASSWORD_MASK;
    out["maskedSettings"] = std::move(masked_keys);
    return out;
}

// A "password" setting sent back as the mask keeps its stored value: drop it from the edit.
void drop_unchanged_passwords(const Json& manifest, Json& settings) {
    if (!settings.is_object()) return;
    // Erasing the key means the later merge doesn't see it: {"pin": mask, "host": "a"} becomes
    // {"host": "a"}, and the stored pin stays.
    for (auto& key : setting_keys_of_type(manifest, "password")) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_string() && it->get<std::string>() == PASSWORD_MASK) settings.erase(it);
    }
}

// The label rule of an edit: null, false and "" remove it; texts are cut to 80 characters; other
// values become their compact JSON text, cut likewise.
std::optional<std::string> edited_label(const Json& label) {
    // The number 0 isn't one of the removing values: it becomes the label "0", and true becomes
    // "true".
    if (label.is_null() || (label.is_boolean() && !label.get<bool>())) return std::nullopt;
    std::string text = label.is_string() ? label.get<std::string>() : to_compact(label);
    if (text.empty()) return std::nullopt;
    return truncate_chars(text, 80);
}

// Tells the live pages that an instance changed. The message carries just the type and the id, and
// the handlers send it after the change succeeded.
void publish_change(AppState& state, const char* type, const std::string& id) {
    Json msg = Json::object();
    msg["type"] = type;
    msg["instanceId"] = id;
    live_publish(state.live, msg);
}

// Lists the manifests of the driver folders, read on a blocking worker. The job has its own copy
// of the folder source, so it doesn't depend on this coroutine's locals.
asio::awaitable<Response> get_drivers(std::shared_ptr<AppState> state, RequestContext&) {
    FolderSource drivers = state->instances->drivers();
    auto job = [drivers] {
        Json list = Json::array();
        for (auto& name : list_subfolder_names(drivers)) {
            auto bytes = read_folder_file(drivers, name + "/manifest.json");
            // A folder without a manifest, or with one that doesn't parse, is left out, so one bad
            // driver doesn't hide the others.
            if (!bytes) continue;
            auto manifest = parse_json_guarded(*bytes);
            if (auto* value = std::get_if<Json>(&manifest)) list.push_back(std::move(*value));
        }
        return list;
    };
    Json list = Json::array();
    try {
        list = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (...) {
        list = Json::array();
    }
    co_return http::json_reply(Status::ok, list);
}

asio::awaitable<Response> get_instances(std::shared_ptr<AppState> state, RequestContext&) {
    std::string text;
    try {
        // The rows are built and turned into text under the list's lock, and just the text leaves
        // it, so no reference to a record escapes.
        text = state->instances->read([](const std::vector<InstanceRecord>& records) {
            Json rows = Json::array();
            for (auto& r : records) rows.push_back(instance_row(r));
            return rows.dump();
        });
    } catch (const Json::exception& e) {
        co_return http::json_error(Status::internal_server_error, e.what());
    }
    co_return http::text_reply(Status::ok, std::move(text), "application/json");
}

asio::awaitable<Response> get_health(std::shared_ptr<AppState> state, RequestContext&) {
    std::string text;
    try {
        // A steady clock is used so that changes to the system time don't alter the uptime.
        auto uptime = std::chrono::steady_clock::now() - state->started_at;
        Json body = Json::object();
        body["uptimeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count();
        body["health"] = Json::array();
        // The lock covers the rows and the text; the uptime was measured before it was taken.
        text = state->instances->read([&](const std::vector<InstanceRecord>& records) {
            for (auto& r : records) body["health"].push_back(health_row(r));
            return body.dump();
        });
    } catch (const Json::exception& e) {
        co_return http::json_error(Status::internal_server_error, e.what());
    }
    co_return http::text_reply(Status::ok, std::move(text), "application/json");
}

// Checks the request, then leaves the adding, the launch and the save to the instances. The reply
// waits until the driver has booted, though not for its device to answer.
asio::awaitable<Response> post_instances(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    const Json& body = std::get<Json>(parsed);
    const Json& id = member_or_null(body, "id");
    const Json& driver = member_or_null(body, "driver");
    if (!id.is_string() || !driver.is_string()) co_return http::json_error_str(Status::bad_request, "id and driver are required");
    SavedInstance saved;
    saved.id = id.get<std::string>();
    saved.driver = driver.get<std::string>();
    // Only the instance id is checked here; a bad driver id is refused when its manifest is read
    // during the launch.
    if (!is_plain_id(saved.id)) co_return http::json_error_str(Status::bad_request, BAD_INSTANCE_ID);
    // A label that isn't text is ignored and the instance is added without one.
    if (const Json& label = member_or_null(body, "label"); label.is_string()) saved.label = label.get<std::string>();
    const Json& connection = member_or_null(body, "connection");
    // A missing or wrongly typed connection becomes {}, and so do the settings below, so a new
    // record stores objects for both.
    saved.connection = connection.is_object() ? connection : Json::object();
    const Json& settings = member_or_null(body, "settings");
    saved.settings = settings.is_object() ? settings : Json::object();

    // Kept for the message below, as `saved` is moved into the call.
    std::string instance_id = saved.id;
    auto adding = state->instances->add(std::move(saved));
    // The text also comes back when the instance was listed but its driver failed to start; that
    // case gets a 400 too, and no "instanceAdded" message goes out.
    if (auto refused = co_await std::move(adding)) co_return http::json_error(Status::bad_request, *refused);
    publish_change(*state, "instanceAdded", instance_id);
    co_return http::json_ok();
}

// Edits the label, connection and settings of an instance, then saves. What may change depends on
// whether its driver is running.
asio::awaitable<Response> put_instance(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    const Json& body = std::get<Json>(parsed);
    const std::string& id = ctx.param("id");
    // The checks and the changes share one hold of the list's lock, so the instance can't start or
    // stop between them. The refusals come before the first change, so a refused edit leaves the
    // record as it was.
    auto refused = state->instances->edit(id, [&](InstanceRecord* r) -> std::optional<std::string> {
        if (!r) return "No such instance";
        bool running = r->handle.has_value();
        const Json& connection = member_or_null(body, "connection");
        // A copy, because masked passwords are erased from it and the request body is const.
        Json settings = member_or_null(body, "settings");
        // Must come before the running check: a running instance sent nothing but masked passwords
        // is then left with {}, which passes, so its label can still be edited.
        drop_unchanged_passwords(r->manifest, settings);
        // The driver was given its configuration when it was launched, so a new connection has to
        // wait for the next start. Non-object values don't trigger the refusal.
        if (running && connection.is_object()) return "Stop the instance before editing its connection";
        if (running && settings.is_object() && !settings.empty()) {
            // While running, only the keyvalue settings the manifest declares may change.
            auto allowed = keyvalue_setting_keys(r->manifest);
            // One undeclared key refuses the whole edit. If the manifest declares "map" as
            // keyvalue, a change of "map" passes, while "map" together with "host" is refused.
            bool all_allowed = !allowed.empty();
            for (auto& [key, value] : settings.items())
                if (!contains(allowed, key)) all_allowed = false;
            if (!all_allowed) return "Stop the instance before editing its settings";
        }
        // An absent label leaves the stored one alone, while a null one removes it; hence the test
        // for the member itself and not for its value.
        if (body.is_object() && body.contains("label")) r->saved.label = edited_label(body["label"]);
        // Merged into the stored objects, so an edit may send just the members it changes.
        merge_json_object(r->saved.connection, connection);
        merge_json_object(r->saved.settings, settings);
        return std::nullopt;
    });
    if (refused) co_return http::json_error(Status::bad_request, *refused);
    // Outside the edit, because the callback holds the list's lock and must not await, and the
    // save takes that lock again for its copy.
    co_await state->instances->save();
    publish_change(*state, "instanceEdited", id);
    co_return http::json_ok();
}

// The pages hear of the removal after the driver has stopped and the save has run, since the
// awaited call covers both.
asio::awaitable<Response> delete_instance(std::shared_ptr<AppState> state, RequestContext& ctx) {
    std::string id = ctx.param("id");
    auto removing = state->instances->remove(id);
    // False means the id isn't in the list, which is also the answer to the second of two removals
    // of the same instance.
    if (!co_await std::move(removing)) co_return http::json_error_str(Status::not_found, "No such instance");
    publish_change(*state, "instanceRemoved", id);
    co_return http::json_ok();
}

// Answers 400 both for an unknown id and for an instance that is already stopped, with the same
// text. Otherwise the reply waits until the driver has ended and the save has run.
asio::awaitable<Response> post_instance_stop(std::shared_ptr<AppState> state, RequestContext& ctx) {
    std::string id = ctx.param("id");
    auto stopping = state->instances->stop(id);
    if (auto refused = co_await std::move(stopping)) co_return http::json_error(Status::bad_request, *refused);
    publish_change(*state, "instanceStopped", id);
    co_return http::json_ok();
}

// Answers 400 for an unknown id, for an instance already running and for a failed launch, the last
// with the launch's own text. Of two starts at the same time, the one that stores its handle first
// wins and the other is refused.
asio::awaitable<Response> post_instance_start(std::shared_ptr<AppState> state, RequestContext& ctx) {
    std::string id = ctx.param("id");
    auto starting = state->instances->start(id);
    if (auto refused = co_await std::move(starting)) co_return http::json_error(Status::bad_request, *refused);
    publish_change(*state, "instanceStarted", id);
    co_return http::json_ok();
}

// Serves one of four details of an instance: state, config, manifest or events. The value is
// copied out under the list's lock, and the reply is made after the lock is released.
asio::awaitable<Response> get_instance_detail(std::shared_ptr<AppState> state, RequestContext& ctx) {
    const std::string& id = ctx.param("id");
    const std::string& what = ctx.param("what");
    // Not found: no such instance (nullopt), or no such detail (null).
    std::optional<Json> reply = state->instances->find(id, [&](const InstanceRecord* r) -> std::optional<Json> {
        if (!r) return std::nullopt;
        // Works for stopped instances too, which show the states remembered from their last stop.
        if (what == "state") return current_states(*r);
        if (what == "config") return instance_config(*r);
        if (what == "manifest") return r->manifest;
        // An unknown detail gives a JSON null, which is kept apart from the nullopt of an unknown
        // instance and leads to a different 404 text below.
        if (what != "events") return Json();
        // The driver's sink adds events on its own thread, and the list's lock doesn't hold it
        // back, so the event list needs its own.
        std::lock_guard events_lock(r->recent_events->mutex);
        Json events = Json::array();
        for (auto& e : r->recent_events->events) events.push_back(e);
        return events;
    });
    if (!reply) co_return http::json_error_str(Status::not_found, "No such instance");
    // Also reached for "manifest" when the record has none, as after a boot that couldn't read it.
    if (reply->is_null()) co_return http::text_reply(Status::not_found, "Not found");
    co_return http::json_reply(Status::ok, *reply);
}

// Sends an action to a driver and waits for its answer, so the reply tells whether the driver
// carried it out and not merely that it was queued.
asio::awaitable<Response> post_instance_action(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    // The whole parsed body becomes the action's parameters; its shape isn't checked here.
    auto calling = state->instances->call(ctx.param("id"), ctx.param("action"), std::move(std::get<Json>(parsed)));
    CallOutcome outcome = co_await std::move(calling);
    // The order matters: for an unknown or stopped instance no driver has answered, so `ok` and
    // `error` mean something only after these two checks.
    if (!outcome.found) co_return http::json_error_str(Status::not_found, "No such instance");
    // Also covers a call that ended with an error code while waiting, as the instances report that
    // as stopped.
    if (outcome.reply.stopped) co_return http::json_error_str(Status::bad_request, "Instance is stopped");
    if (!outcome.reply.ok) co_return http::json_error(Status::bad_request, outcome.reply.error);
    co_return http::json_ok();
}

}  // namespace

std::vector<http::Route> instance_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    // Fixed segments before "{what}", so ".../stop" and ".../start" are never taken for details.
    return {
        state_route(Verb::get, "/api/drivers", state, get_drivers),
        state_route(Verb::get, "/api/health", state, get_health),
        state_route(Verb::get, "/api/instances", state, get_instances),
        state_route(Verb::post, "/api/instances", state, post_instances),
        state_route(Verb::delete_, "/api/instances/{id}", state, delete_instance),
        state_route(Verb::put, "/api/instances/{id}", state, put_instance),
        state_route(Verb::post, "/api/instances/{id}/stop", state, post_instance_stop),
        state_route(Verb::post, "/api/instances/{id}/start", state, post_instance_start),
        state_route(Verb::post, "/api/instances/{id}/action/{action}", state, post_instance_action),
        state_route(Verb::get, "/api/instances/{id}/{what}", state, get_instance_detail),
    };
}

}  // namespace vorn
