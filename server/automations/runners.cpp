/*
 * Turns automation and macro records into device calls. An automation passes its condition check
 * and then either starts a macro or hands on a single action; a macro passes its own check and
 * then has its step list spawned as a coroutine on the runtime's io context. Both routes meet in
 * one dispatch helper, which yields nothing on success or the text of a refusal. A successful
 * hand-on only means the call was queued: a driver's own error arrives later through the reply
 * handler, under the label built by the caller.
 */
#include "server/automations/runners.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server/automations/automation_state.hpp"
#include "server/automations/conditions.hpp"
#include "server/automations/console_lines.hpp"
#include "server/automations/value_rules.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

namespace {

// The text of `key` when it is a non-empty text.
std::optional<std::string> id_text(const Json& object, std::string_view key) {
    // A missing key, a value of another type and an empty text all give nullopt, so callers need
    // one test before they use an id.
    const Json* value = member(object, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

std::chrono::milliseconds delay_of(const Json& step) {
    double ms = coerce_to_number(member(step, "ms"));
    // NaN has to go before the clamp, which would let it through to an integer cast that is
    // undefined for it. A missing "ms" thus waits 0 ms, -5 also gives 0, and "1500.9" gives 1500.
    if (std::isnan(ms)) ms = 0;
    ms = std::clamp(ms, 0.0, MAX_DELAY_MS);
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

std::optional<Json> find_macro(AutomationState& automations, const Json& macro_id) {
    // The match is returned as a copy, so the lock is released before the macro's conditions and
    // steps run, and later edits to the list don't affect a run already started.
    std::lock_guard lock(automations.macros.mutex);
    for (auto& macro : automations.macros.value)
        if (id_of(macro) == macro_id) return macro;
    return std::nullopt;
}

// The runners' one way to a device: the real call unless the state was given another.
std::optional<std::string> hand_on_action(AppState& state, const std::string& instance_id, const std::string& action_id,
                                          const Json& params, const std::string& label) {
    const ActionDispatch& dispatch = state.automations->dispatch_action;
    if (!dispatch) return call_instance_action(state, instance_id, action_id, params, label);
    return dispatch(state, instance_id, action_id, params, label);
}

}  // namespace

std::string record_name(const Json& record) { return coerce_to_text(member(record, "name")); }

void run_automation(const std::shared_ptr<AppState>& state, const Json& automation) {
    const Json& action = member_or_null(automation, "action");
    // Tested before the conditions, so a record without an action ends silently instead of logging
    // a skip.
    if (!is_truthy(action)) return;
    std::string name = record_name(automation);
    if (!check_conditions(*state, member_or_null(automation, "conditions"))) {
        print_out_line("[automation] " + in_quotes(name) + " skipped (condition not met)");
        return;
    }
    const Json* kind = member(action, "kind");
    if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "macro") {
        auto macro = find_macro(*state->automations, member_or_null(action, "macroId"));
        if (!macro) {
            print_err_line("[automation error] " + in_quotes(name) + ": no such macro");
            return;
        }
        // Printed before the macro's own conditions are checked, so this line can be followed by a
        // "[macro] ... skipped" line for the same run.
        print_out_line("[automation] " + in_quotes(name) + " fired (running macro " + in_quotes(record_name(*macro)) + ")");
        run_macro(state, *macro);
        return;
    }
    auto instance_id = id_text(action, "instanceId");
    auto action_id = id_text(action, "actionId");
    if (!instance_id || !action_id) return;
    std::string label = "[automation error] " + in_quotes(name);
    auto refused = hand_on_action(*state, *instance_id, *action_id, member_or_null(action, "params"), label);
    if (refused) print_err_line("[automation error] " + in_quotes(name) + ": " + *refused);
    else print_out_line("[automation] " + in_quotes(name) + " fired");
}

void run_macro(const std::shared_ptr<AppState>& state, const Json& macro) {
    std::string name = record_name(macro);
    if (!check_conditions(*state, member_or_null(macro, "conditions"))) {
        print_out_line("[macro] " + in_quotes(name) + " skipped (condition not met)");
        return;
    }
    // The coroutine takes its arguments by value, so its frame owns the state pointer, name and
    // steps. The caller's macro record may be destroyed as soon as this returns.
    asio::co_spawn(state->runtime.io(), run_steps(state, "macro", name, member_or_null(macro, "steps"), 0),
                   asio::detached);
}

asio::awaitable<void> run_steps(std::shared_ptr<AppState> state, std::string kind, std::string name, Json steps,
                                int depth) {
    if (!steps.is_array() || steps.empty()) co_return;
    // The top list has depth 0, so depth 20 still runs and depth 21 is refused. Only the refused
    // branch ends here: the enclosing lists carry on with their next step.
    if (depth > MAX_STEP_DEPTH) {
        print_err_line("[" + kind + " error] " + in_quotes(name) + ": step nesting too deep, aborting");
        co_return;
    }
    for (const Json& step : steps) {
        const Json* type = member(step, "type");
        if (!type || !type->is_string()) continue;
        // Refers into the steps value held by this coroutine's frame, so it stays valid across the
        // suspensions below.
        const std::string& t = type->get_ref<const std::string&>();
        if (t == "action") {
            auto instance_id = id_text(step, "instanceId");
            auto action_id = id_text(step, "actionId");
            if (!instance_id || !action_id) continue;
            std::string label = "[" + kind + " error] " + in_quotes(name);
            auto refused = hand_on_action(*state, *instance_id, *action_id, member_or_null(step, "params"), label);
            // A refusal doesn't end the list; the loop goes on to the next step.
            if (refused) print_err_line("[" + kind + " " + in_quotes(name) + "] skipped step: " + *refused);
        } else if (t == "delay") {
            // Waiting on a timer suspends only this coroutine, so the io thread stays free for
            // other macros and replies.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(delay_of(step));
            co_await timer.async_wait(asio::use_awaitable);
        } else if (t == "condition") {
            // Evaluated when the step is reached, so it sees conditions as they stand after
            // earlier delays. If the chosen branch isn't an array, the nested call returns at
            // once.
            bool holds = check_conditions(*state, member_or_null(step, "conditions"));
            Json branch = member_or_null(step, holds ? "then" : "else");
            // Bound to a local first: g++ 12 mishandles temporaries inside a co_await expression.
            auto nested = run_steps(state, kind, name, std::move(branch), depth + 1);
            co_await std::move(nested);
        }
    }
}

std::optional<std::string> call_instance_action(AppState& state, const std::string& instance_id,
                                                const std::string& action_id, const Json& params,
                                                const std::string& label) {
    // Params that aren't an object, null included, are sent as an empty object.
    Json sent = params.is_object() ? params : Json::object();
    // The label is captured by copy because the reply can arrive after this function has returned;
    // binding the executor makes the handler run on the io context.
    auto report = asio::bind_executor(state.runtime.io(), [label](boost::system::error_code ec, ActionReply reply) {
        if (!ec) report_action_reply(label, reply);
    });
    if (!state.instances->send_call(instance_id, action_id, std::move(sent), std::move(report)))
        return "instance " + in_quotes(instance_id) + " not running";
    return std::nullopt;
}

void report_action_reply(const std::string& label, const ActionReply& reply) {
    if (!reply.ok && !reply.stopped) print_err_line(label + ": " + reply.error);
}

}  // namespace vorn
