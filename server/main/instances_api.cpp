// The instances API: the drivers list, health, and adding, editing, starting, stopping, removing
// and calling device instances. Handlers take the instance-list lock only for short sections and
// never across an await; driver starts and stops and "config.json" writes run on blocking workers.
#include <algorithm>
#include <future>

#include "common/json_parse.hpp"
#include "server/http/reply.hpp"
#include "server/main/build_router.hpp"
#include "server/main/instance_lifecycle.hpp"
#include "server/main/saved_instances.hpp"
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

Json states_object(const std::vector<std::pair<std::string, Json>>& entries) {
    Json out = Json::object();
    for (auto& [k, v] : entries) out[k] = v;
    return out;
}

Json current_states(const InstanceRecord& r) { return r.handle ? states_object(driver_state_snapshot(*r.handle)) : r.last_states; }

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
    if (auto* name = manifest_member(r.manifest, "displayName")) row["label"] = *name;
    row["driverKey"] = r.saved.driver;
    row["running"] = r.handle.has_value();
    std::lock_guard lock(r.last_error->mutex);
    row["lastError"] = r.last_error->text ? Json(*r.last_error->text) : Json();
    return row;
}

// The stored settings with every present "password" value replaced by the mask.
Json masked_settings(const InstanceRecord& r, Json& masked_keys) {
    Json settings = r.saved.settings;
    if (!settings.is_object()) return settings;
    for (auto& key : setting_keys_of_type(r.manifest, "password")) {
        auto it = settings.find(key);
        if (it == settings.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
        *it = PASSWORD_MASK;
        masked_keys.push_back(key);
    }
    return settings;
}

Json instance_config(const InstanceRecord& r) {
    Json masked_keys = Json::array();
    Json settings = masked_settings(r, masked_keys);
    Json out = Json::object();
    out["connection"] = r.saved.connection;
    out["settings"] = std::move(settings);
    if (r.saved.label) out["label"] = *r.saved.label;
    out["running"] = r.handle.has_value();
    const Json* category = manifest_member(r.manifest, "category");
    out["category"] = category ? *category : Json();
    out["passwordMask"] = PASSWORD_MASK;
    out["maskedSettings"] = std::move(masked_keys);
    return out;
}

// A "password" setting sent back as the mask keeps its stored value: drop it from the edit.
void drop_unchanged_passwords(const Json& manifest, Json& settings) {
    if (!settings.is_object()) return;
    for (auto& key : setting_keys_of_type(manifest, "password")) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_string() && it->get<std::string>() == PASSWORD_MASK) settings.erase(it);
    }
}

// The label rule of an edit: null, false and "" remove it; texts are cut to 80 characters; other
// values become their compact JSON text, cut likewise.
std::optional<std::string> edited_label(const Json& label) {
    if (label.is_null() || (label.is_boolean() && !label.get<bool>())) return std::nullopt;
    std::string text = label.is_string() ? label.get<std::string>() : to_compact(label);
    if (text.empty()) return std::nullopt;
    return truncate_chars(text, 80);
}

void publish_change(AppState& state, const char* type, const std::string& id) {
    Json msg = Json::object();
    msg["type"] = type;
    msg["instanceId"] = id;
    live_publish(state.live, msg);
}

// "config.json" is written off the network threads.
asio::awaitable<void> save_config(const std::shared_ptr<AppState>& state) {
    auto job = [state] { write_config(*state); };
    return run_blocking(state->runtime.blocking_pool(), std::move(job));
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "blocking worker failed";
    }
}

asio::awaitable<Response> get_drivers(std::shared_ptr<AppState> state, RequestContext&) {
    FolderSource drivers = state->drivers;
    auto job = [drivers] {
        Json list = Json::array();
        for (auto& name : list_subfolder_names(drivers)) {
            auto bytes = read_folder_file(drivers, name + "/manifest.json");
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
        std::lock_guard lock(state->instances.mutex);
        Json rows = Json::array();
        for (auto& r : state->instances.records) rows.push_back(instance_row(r));
        text = rows.dump();
    } catch (const Json::exception& e) {
        co_return http::json_error(Status::internal_server_error, e.what());
    }
    co_return http::text_reply(Status::ok, std::move(text), "application/json");
}

asio::awaitable<Response> get_health(std::shared_ptr<AppState> state, RequestContext&) {
    std::string text;
    try {
        std::lock_guard lock(state->instances.mutex);
        auto uptime = std::chrono::steady_clock::now() - state->started_at;
        Json body = Json::object();
        body["uptimeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count();
        body["health"] = Json::array();
        for (auto& r : state->instances.records) body["health"].push_back(health_row(r));
        text = body.dump();
    } catch (const Json::exception& e) {
        co_return http::json_error(Status::internal_server_error, e.what());
    }
    co_return http::text_reply(Status::ok, std::move(text), "application/json");
}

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
    if (!is_plain_id(saved.id)) co_return http::json_error_str(Status::bad_request, BAD_INSTANCE_ID);
    std::string exists = "Instance \"" + saved.id + "\" already exists";
    {
        std::lock_guard lock(state->instances.mutex);
        if (state->instances.find(saved.id)) co_return http::json_error(Status::bad_request, exists);
    }
    if (const Json& label = member_or_null(body, "label"); label.is_string()) saved.label = label.get<std::string>();
    const Json& connection = member_or_null(body, "connection");
    saved.connection = connection.is_object() ? connection : Json::object();
    const Json& settings = member_or_null(body, "settings");
    saved.settings = settings.is_object() ? settings : Json::object();

    auto job = [state, saved] { return std::make_shared<CreateOutcome>(create_instance(*state, saved)); };
    std::shared_ptr<CreateOutcome> created;
    std::exception_ptr worker_failure;
    try {
        created = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (...) {
        worker_failure = std::current_exception();
    }
    if (worker_failure) co_return http::json_error(Status::bad_request, exception_text(worker_failure));
    if (!created->record) co_return http::json_error(Status::bad_request, created->error);

    // Another add of the same id may have finished meanwhile: its record wins, this driver stops.
    bool duplicate = false;
    std::optional<DriverHandle> orphan;
    {
        std::lock_guard lock(state->instances.mutex);
        duplicate = state->instances.find(saved.id) != nullptr;
        if (duplicate) orphan = std::move(created->record->handle);
        else state->instances.records.push_back(std::move(*created->record));
    }
    if (orphan) stop_instance_detached(*state, std::move(*orphan));
    if (duplicate) co_return http::json_error(Status::bad_request, exists);
    // Kept in the list, stopped; it reaches the file with the next save.
    if (created->start_error) co_return http::json_error(Status::bad_request, *created->start_error);

    co_await save_config(state);
    publish_change(*state, "instanceAdded", saved.id);
    co_return http::json_ok();
}

asio::awaitable<Response> put_instance(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    const Json& body = std::get<Json>(parsed);
    const std::string& id = ctx.param("id");
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (!r) co_return http::json_error_str(Status::bad_request, "No such instance");
        bool running = r->handle.has_value();
        const Json& connection = member_or_null(body, "connection");
        Json settings = member_or_null(body, "settings");
        drop_unchanged_passwords(r->manifest, settings);
        if (running && connection.is_object())
            co_return http::json_error_str(Status::bad_request, "Stop the instance before editing its connection");
        if (running && settings.is_object() && !settings.empty()) {
            // While running, only the keyvalue settings the manifest declares may change.
            auto allowed = keyvalue_setting_keys(r->manifest);
            bool all_allowed = !allowed.empty();
            for (auto& [key, value] : settings.items())
                if (!contains(allowed, key)) all_allowed = false;
            if (!all_allowed) co_return http::json_error_str(Status::bad_request, "Stop the instance before editing its settings");
        }
        if (body.is_object() && body.contains("label")) r->saved.label = edited_label(body["label"]);
        merge_json_object(r->saved.connection, connection);
        merge_json_object(r->saved.settings, settings);
    }
    co_await save_config(state);
    publish_change(*state, "instanceEdited", id);
    co_return http::json_ok();
}

// The common end of stop and delete: the driver stopped (if it ran), the file saved, pages told.
asio::awaitable<Response> stop_save_and_publish(std::shared_ptr<AppState> state, std::optional<DriverHandle> handle,
                                                const char* message_type, std::string id) {
    if (handle) {
        DriverHandle running = std::move(*handle);
        handle.reset();
        try {
            co_await stop_instance(*state, std::move(running));
        } catch (...) {
            // the thread is gone either way
        }
    }
    co_await save_config(state);
    publish_change(*state, message_type, id);
    co_return http::json_ok();
}

asio::awaitable<Response> delete_instance(std::shared_ptr<AppState> state, RequestContext& ctx) {
    const std::string& id = ctx.param("id");
    std::optional<DriverHandle> handle;
    {
        std::lock_guard lock(state->instances.mutex);
        auto& records = state->instances.records;
        auto it = std::find_if(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.saved.id == id; });
        if (it == records.end()) co_return http::json_error_str(Status::not_found, "No such instance");
        handle = std::move(it->handle);
        records.erase(it);
    }
    co_return co_await stop_save_and_publish(state, std::move(handle), "instanceRemoved", id);
}

asio::awaitable<Response> post_instance_stop(std::shared_ptr<AppState> state, RequestContext& ctx) {
    const std::string& id = ctx.param("id");
    std::optional<DriverHandle> handle;
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (!r || !r->handle)
            co_return http::json_error_str(Status::bad_request, "Instance not running, or doesn't exist");
        handle = std::move(r->handle);
        r->handle.reset();
        r->last_states = states_object(driver_state_snapshot(*handle));
    }
    co_return co_await stop_save_and_publish(state, std::move(handle), "instanceStopped", id);
}

asio::awaitable<Response> post_instance_start(std::shared_ptr<AppState> state, RequestContext& ctx) {
    const std::string id = ctx.param("id");
    const char* not_startable = "Instance already running, or doesn't exist";
    SavedInstance saved;
    std::shared_ptr<RecentEvents> recent_events;
    std::shared_ptr<LastError> last_error;
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (!r || r->handle) co_return http::json_error_str(Status::bad_request, not_startable);
        saved = r->saved;
        recent_events = r->recent_events;
        last_error = r->last_error;
    }
    auto job = [state, id, saved, recent_events, last_error] {
        return std::make_shared<StartOutcome>(start_instance(*state, id, saved, recent_events, last_error));
    };
    std::shared_ptr<StartOutcome> started;
    std::exception_ptr worker_failure;
    try {
        started = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (...) {
        worker_failure = std::current_exception();
    }
    if (worker_failure) co_return http::json_error(Status::bad_request, exception_text(worker_failure));
    if (!started->handle) co_return http::json_error(Status::bad_request, started->error);

    // A remove or another start may have won meanwhile: then this driver must not stay behind.
    bool stored = false;
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (r && !r->handle) {
            r->handle = std::move(started->handle);
            stored = true;
        }
    }
    if (!stored) {
        stop_instance_detached(*state, std::move(*started->handle));
        co_return http::json_error_str(Status::bad_request, not_startable);
    }
    co_await save_config(state);
    publish_change(*state, "instanceStarted", id);
    co_return http::json_ok();
}

asio::awaitable<Response> get_instance_detail(std::shared_ptr<AppState> state, RequestContext& ctx) {
    const std::string& id = ctx.param("id");
    const std::string& what = ctx.param("what");
    Json reply;
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (!r) co_return http::json_error_str(Status::not_found, "No such instance");
        if (what == "state") {
            reply = current_states(*r);
        } else if (what == "config") {
            reply = instance_config(*r);
        } else if (what == "events") {
            std::lock_guard events_lock(r->recent_events->mutex);
            reply = Json::array();
            for (auto& e : r->recent_events->events) reply.push_back(e);
        } else if (what == "manifest") {
            reply = r->manifest;
        } else {
            co_return http::text_reply(Status::not_found, "Not found");
        }
    }
    co_return http::json_reply(Status::ok, reply);
}

asio::awaitable<Response> post_instance_action(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* err = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *err);
    const std::string& id = ctx.param("id");
    std::future<ActionReply> pending;
    {
        std::lock_guard lock(state->instances.mutex);
        InstanceRecord* r = state->instances.find(id);
        if (!r) co_return http::json_error_str(Status::not_found, "No such instance");
        if (!r->handle) co_return http::json_error_str(Status::bad_request, "Instance is stopped");
        pending = call_driver_action(*r->handle, ctx.param("action"), std::move(std::get<Json>(parsed)));
    }
    // No time limit: the driver's watchdog bounds how long its thread can keep a call waiting.
    // A reply channel that closes unanswered means the driver stopped meanwhile.
    auto job = [pending = std::move(pending)]() mutable -> std::optional<ActionReply> {
        try {
            return pending.get();
        } catch (const std::future_error&) {
            return std::nullopt;
        }
    };
    std::optional<ActionReply> reply;
    try {
        reply = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    } catch (...) {
        reply.reset();
    }
    if (!reply) co_return http::json_error_str(Status::bad_request, "Instance is stopped");
    if (!reply->ok) co_return http::json_error(Status::bad_request, reply->error);
    co_return http::json_ok();
}

using HandlerFn = asio::awaitable<Response> (*)(std::shared_ptr<AppState>, RequestContext&);

http::Route route(http::Verb method, const char* pattern, std::shared_ptr<AppState> state, HandlerFn fn) {
    return http::Route{method, pattern, [state, fn](RequestContext& ctx) { return fn(state, ctx); }, nullptr,
                       http::DEFAULT_BODY_LIMIT};
}

}  // namespace

std::vector<http::Route> instance_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    // Fixed segments before "{what}", so ".../stop" and ".../start" are never taken for details.
    return {
        route(Verb::get, "/api/drivers", state, get_drivers),
        route(Verb::get, "/api/health", state, get_health),
        route(Verb::get, "/api/instances", state, get_instances),
        route(Verb::post, "/api/instances", state, post_instances),
        route(Verb::delete_, "/api/instances/{id}", state, delete_instance),
        route(Verb::put, "/api/instances/{id}", state, put_instance),
        route(Verb::post, "/api/instances/{id}/stop", state, post_instance_stop),
        route(Verb::post, "/api/instances/{id}/start", state, post_instance_start),
        route(Verb::post, "/api/instances/{id}/action/{action}", state, post_instance_action),
        route(Verb::get, "/api/instances/{id}/{what}", state, get_instance_detail),
    };
}

}  // namespace vorn
