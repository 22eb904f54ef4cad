// The macro, automation and settings routes of the admin page.
#include "server/automations/automation_routes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/clock.hpp"
#include "server/automations/automation_state.hpp"
#include "server/automations/runners.hpp"
#include "server/automations/value_rules.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::RequestContext;
using http::Response;
using http::Status;

// Macros and automations are stored and announced the same way; only these differ.
struct RecordKind {
    // The handlers reach a list and its file through these member pointers, so one set of
    // functions serves both kinds. Both pointers of a kind must belong together: change_list holds
    // the list's mutex while it writes the path.
    Guarded<std::vector<Json>> AutomationState::*list;
    std::filesystem::path AutomationState::*path;
    const char* id_prefix;     // "macro-"
    const char* change_type;   // "macrosChanged"
    const char* not_found;     // "No such macro"
};

// Both kinds live as long as the program. The coroutines and the job in change_list keep only a
// reference to them across suspensions, so a RecordKind built as a local or temporary would
// dangle.
const RecordKind MACROS{&AutomationState::macros, &AutomationState::macros_path, "macro-", "macrosChanged",
                        "No such macro"};
const RecordKind AUTOMATIONS{&AutomationState::automations, &AutomationState::automations_path, "auto-",
                             "automationsChanged", "No such automation"};

// A missing key and a value not worth keeping give the same nullopt, which build_json_object turns
// into an absent key rather than a stored null.
std::optional<Json> copy_if(const Json& body, std::string_view key, bool keep) {
    const Json* value = member(body, key);
    if (!value || !keep) return std::nullopt;
    return *value;
}

// Used for optional members: a value that is_truthy rejects is dropped from the record without an
// error.
std::optional<Json> truthy_copy(const Json& body, std::string_view key) {
    return copy_if(body, key, is_truthy(member(body, key)));
}

// A value of another type is dropped silently, so a "conditions" text or object is never stored.
// An empty array is kept.
std::optional<Json> array_copy(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    return copy_if(body, key, value && value->is_array());
}

// An id from the body keeps its JSON type, and saving it again replaces the record that has it.
// Without a truthy id a new one is made, so the save adds a record.
Json record_id_for(const Json& body, const RecordKind& kind) {
    if (auto id = truthy_copy(body, "id")) return *id;
    return new_record_id(kind.id_prefix);
}

// Applies a change to a list and rewrites its file, both under the list's lock, off the network
// threads; then announces the change.
asio::awaitable<void> change_list(std::shared_ptr<AppState> state, const RecordKind& kind,
                                  std::function<void(std::vector<Json>&)> change) {
    // The job owns a copy of the state pointer and the change, since it runs on another thread
    // while this coroutine is suspended.
    auto job = [state, &kind, change = std::move(change)] {
        AutomationState& automations = *state->automations;
        auto& list = automations.*kind.list;
        // Held through the file write as well, so two saves can't reach the file in a different
        // order than they changed the list. Readers of the list wait for that write.
        std::lock_guard lock(list.mutex);
        change(list.value);
        // A failed write is only printed: the change stays in memory, is still announced, and
        // reaches the file with the next save that succeeds.
        save_json_pretty(automations.*kind.path, list.value);
    };
    // Waiting here puts the announcement after the change, so a client that fetches the list on
    // hearing it gets the new one.
    co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    publish_change_event(state->live, kind.change_type);
}

asio::awaitable<Response> list_records(std::shared_ptr<AppState> state, const RecordKind& kind) {
    auto& list = (*state->automations).*kind.list;
    // Starts as an array so that an empty list is sent as [] and not as null.
    Json array = Json::array();
    {
        // The block ends the lock before the reply is made; only the copying needs it.
        std::lock_guard lock(list.mutex);
        for (auto& record : list.value) array.push_back(record);
    }
    co_return http::json_reply(Status::ok, array);
}

asio::awaitable<Response> save_record(std::shared_ptr<AppState> state, const RecordKind& kind, Json record) {
    // Copied first, because the next line moves the record away and the reply still needs its id.
    Json id = record["id"];
    // Mutable so the record can be moved on into the list. The change may therefore run only once;
    // a second call would store a moved-from record.
    auto upsert = [record = std::move(record)](std::vector<Json>& list) mutable { upsert_by_id(list, std::move(record)); };
    co_await change_list(state, kind, std::move(upsert));
    // Returns the id so that a client which sent none learns the one made for it.
    Json reply = {{"ok", true}, {"id", std::move(id)}};
    co_return http::json_reply(Status::ok, reply);
}

// The steps must be a non-empty array, but what each step holds isn't checked here. The trigger is
// optional, so a macro can exist just to be run by hand.
asio::awaitable<Response> save_macro(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *error);
    const Json& body = std::get<Json>(parsed);
    const Json* steps = member(body, "steps");
    if (!is_truthy(member(body, "name")) || !steps || !steps->is_array() || steps->empty())
        co_return http::json_error_str(Status::bad_request, "name and at least one step are required");
    // The record is built from these keys alone, so other members of the body are not stored. The
    // body is const, where [] needs the key to exist; the check above guarantees that for "name".
    Json record = build_json_object({{"id", record_id_for(body, MACROS)},
                                     {"name", body["name"]},
                                     {"steps", *steps},
                                     {"trigger", truthy_copy(body, "trigger")},
                                     {"conditions", array_copy(body, "conditions")}});
    // The record goes in by value, so the coroutine's own frame holds it while the save is
    // suspended.
    auto saving = save_record(state, MACROS, std::move(record));
    co_return co_await std::move(saving);
}

// Unlike a macro, an automation can't be saved without a trigger. Trigger and action only have to
// be truthy; their shape isn't checked here.
asio::awaitable<Response> save_automation(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *error);
    const Json& body = std::get<Json>(parsed);
    if (!is_truthy(member(body, "name")) || !is_truthy(member(body, "trigger")) || !is_truthy(member(body, "action")))
        co_return http::json_error_str(Status::bad_request, "name, trigger, and action are required");
    // Only "conditions" may be absent. The other three are read straight from the const body,
    // which is valid because the check above has found them.
    Json record = build_json_object({{"id", record_id_for(body, AUTOMATIONS)},
                                     {"name", body["name"]},
                                     {"trigger", body["trigger"]},
                                     {"conditions", array_copy(body, "conditions")},
                                     {"action", body["action"]}});
    auto saving = save_record(state, AUTOMATIONS, std::move(record));
    co_return co_await std::move(saving);
}

// The reply is ok whether or not a record had the id; the file is rewritten and the change
// announced either way.
asio::awaitable<Response> delete_record(std::shared_ptr<AppState> state, const RecordKind& kind, RequestContext& ctx) {
    std::string id = ctx.param("id");
    // The id is captured by value so the job on the pool thread needs nothing from this frame.
    auto remove = [id](std::vector<Json>& list) { remove_records_with_id(list, id); };
    co_await change_list(state, kind, std::move(remove));
    co_return http::json_ok();
}

asio::awaitable<Response> run_macro_now(std::shared_ptr<AppState> state, RequestContext& ctx) {
    // Works on a copy taken under the list's lock, so a save or delete that arrives now doesn't
    // alter the macro being started.
    auto macro = find_record_by_text_id(state->automations->macros, ctx.param("id"));
    if (!macro) co_return http::json_error_str(Status::not_found, MACROS.not_found);
    run_macro(state, *macro);
    co_return http::json_ok();
}

// The record's trigger isn't looked at here: the request itself takes its place.
asio::awaitable<Response> run_automation_now(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto automation = find_record_by_text_id(state->automations->automations, ctx.param("id"));
    if (!automation) co_return http::json_error_str(Status::not_found, AUTOMATIONS.not_found);
    run_automation(state, *automation);
    co_return http::json_ok();
}

asio::awaitable<Response> get_settings(std::shared_ptr<AppState> state) {
    Json settings;
    {
        // The settings are copied under the lock and turned into a reply after it is released.
        std::lock_guard lock(state->automations->settings.mutex);
        settings = state->automations->settings.value;
    }
    co_return http::json_reply(Status::ok, settings);
}

// A coordinate as stored: left out when missing or "", a float when finite, else null.
std::optional<Json> coordinate_of(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    // An emptied input field arrives as "" and means no coordinate, so it must be caught before
    // the conversion to a number.
    if (!value || (value->is_string() && value->get_ref<const std::string&>().empty())) return std::nullopt;
    double v = coerce_to_number(value);
    // JSON has no form for NaN or infinity. Null records that something was given but was no
    // usable number, as opposed to an absent key.
    if (!std::isfinite(v)) return Json(nullptr);
    return Json(v);
}

// The new object replaces the old settings whole: a body with only "latitude" leaves no longitude
// behind, not the earlier one.
asio::awaitable<Response> put_settings(std::shared_ptr<AppState> state, RequestContext& ctx) {
    auto parsed = parse_json_body(ctx.request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) co_return http::json_error(Status::bad_request, *error);
    const Json& body = std::get<Json>(parsed);
    Json settings = build_json_object({{"latitude", coordinate_of(body, "latitude")},
                                       {"longitude", coordinate_of(body, "longitude")}});
    // The file first, then memory; then the sun times are recomputed for the new place.
    auto job = [state, settings] {
        AutomationState& automations = *state->automations;
        save_json_pretty(automations.settings_path, settings);
        {
            // The inner block releases this lock before sun_times is locked, so the job never
            // holds both and sets no lock order for other code to follow.
            std::lock_guard lock(automations.settings.mutex);
            automations.settings.value = settings;
        }
        std::lock_guard lock(automations.sun_times.mutex);
        // The cache records its date but not its place, so without this the old place's times
        // would still look valid for today.
        automations.sun_times.value.reset();
    };
    co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    co_return http::json_ok();
}

// Assigns the members by name, so it doesn't depend on their order in http::Route.
http::Route route(http::Verb method, std::string pattern, http::Handler handler) {
    http::Route r;
    r.method = method;
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    return r;
}

}  // namespace

// The lambdas are not coroutines themselves: each passes a copy of the state pointer to a function
// whose frame keeps it, so a suspended request doesn't rely on the lambda's capture. The context
// is passed by reference and must outlive the request's coroutine.
std::vector<http::Route> automation_routes(std::shared_ptr<AppState> state) {
    using http::Verb;
    std::vector<http::Route> routes;
    routes.push_back(route(Verb::get, "/api/macros", [state](RequestContext&) { return list_records(state, MACROS); }));
    routes.push_back(route(Verb::post, "/api/macros", [state](RequestContext& ctx) { return save_macro(state, ctx); }));
    // The name in braces is the one the handlers ask for with ctx.param("id"); change both
    // together.
    routes.push_back(route(Verb::delete_, "/api/macros/{id}",
                           [state](RequestContext& ctx) { return delete_record(state, MACROS, ctx); }));
    routes.push_back(route(Verb::post, "/api/macros/{id}/run",
                           [state](RequestContext& ctx) { return run_macro_now(state, ctx); }));
    routes.push_back(route(Verb::get, "/api/automations",
                           [state](RequestContext&) { return list_records(state, AUTOMATIONS); }));
    routes.push_back(route(Verb::post, "/api/automations",
                           [state](RequestContext& ctx) { return save_automation(state, ctx); }));
    routes.push_back(route(Verb::delete_, "/api/automations/{id}",
                           [state](RequestContext& ctx) { return delete_record(state, AUTOMATIONS, ctx); }));
    routes.push_back(route(Verb::post, "/api/automations/{id}/run",
                           [state](RequestContext& ctx) { return run_automation_now(state, ctx); }));
    routes.push_back(route(Verb::get, "/api/settings", [state](RequestContext&) { return get_settings(state); }));
    routes.push_back(route(Verb::put, "/api/settings", [state](RequestContext& ctx) { return put_settings(state, ctx); }));
    return routes;
}

}  // namespace vorn
