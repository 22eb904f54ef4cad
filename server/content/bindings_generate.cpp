#include "server/content/bindings_generate.hpp"

#include <unordered_set>

#include "server/content/json_fields.hpp"
#include "server/main/instances.hpp"

namespace vorn {

namespace {

using content_fields::text;

// Which action roles make a category's on, off and level functions; "states" says whether the
// category shows on and level states too.
struct RoleMapping {
    std::string_view on, off, level;
    bool states;
};

std::optional<RoleMapping> mapping_for(std::string_view category) {
    if (category == "light" || category == "switch" || category == "media" || category == "generic")
        return RoleMapping{"on", "off", "level", true};
    if (category == "security") return RoleMapping{"arm", "disarm", {}, false};
    return std::nullopt;  // climate and sensor cards are made by hand
}

// The manifest's categories: a text, the texts of a list, or "generic" when it names none.
std::vector<std::string> categories_of(const Json& manifest) {
    const Json* category = member(manifest, "category");
    if (category && category->is_string()) return {category->get<std::string>()};
    if (category && category->is_array()) {
        std::vector<std::string> out;
        for (const Json& entry : *category)
            if (entry.is_string()) out.push_back(entry.get<std::string>());
        return out;  // a list without texts gives nothing at all
    }
    return {"generic"};
}

// The first entry of the manifest's list `key` whose "role" is `role`.
const Json* find_by_role(const Json& manifest, std::string_view key, std::string_view role) {
    if (role.empty()) return nullptr;
    const Json* list = member(manifest, key);
    if (!list || !list->is_array()) return nullptr;
    for (const Json& entry : *list) {
        const std::string* entry_role = text(entry, "role");
        if (entry_role && *entry_role == role) return &entry;
    }
    return nullptr;
}

// A binding that calls an action of the instance; one with fixed arguments is a different card for
// the same device, so it doesn't count.
bool binds_instance(const Json& binding, const std::string& instance_id) {
    const Json* fixed = member(binding, "fixedArgs");
    if (fixed && fixed->is_object() && !fixed->empty()) return false;
    for (std::string_view key : {"onFn", "offFn", "levelFn"}) {
        const Json& ref = member_or_null(binding, key);
        const std::string* kind = text(ref, "kind");
        const std::string* instance = text(ref, "instanceId");
        if (kind && *kind == "action" && instance && *instance == instance_id) return true;
    }
    return false;
}

bool already_bound(const Json& list, const std::string& instance_id) {
    if (!list.is_array()) return false;
    for (const Json& binding : list)
        if (binds_instance(binding, instance_id)) return true;
    return false;
}

Json state_ref(const std::string& instance_id, const Json& state) {
    return Json{{"instanceId", instance_id}, {"stateId", member_or_null(state, "id")}};
}

// The binding of one instance in one category, or nothing when its manifest has no role for it.
std::optional<Json> binding_for(const InstanceRecord& record, const RoleMapping& roles) {
    const Json& manifest = record.manifest;
    const Json* on = find_by_role(manifest, "actions", roles.on);
    const Json* off = find_by_role(manifest, "actions", roles.off);
    const Json* level = find_by_role(manifest, "actions", roles.level);
    if (!on && !off && !level) return std::nullopt;
    const Json* on_state = roles.states ? find_by_role(manifest, "states", "on") : nullptr;
    const Json* level_state = roles.states ? find_by_role(manifest, "states", "level") : nullptr;

    std::vector<std::pair<std::string, Json>> states;
    if (record.handle) states = driver_state_snapshot(*record.handle);
    std::optional<std::string> suffix;
    if (on_state) suffix = infer_state_suffix(states, member_or_null(*on_state, "id"));
    if (!suffix && level_state) suffix = infer_state_suffix(states, member_or_null(*level_state, "id"));

    const std::string& id = record.saved.id;
    Json binding = Json::object();
    binding["id"] = short_random_id();
    binding["name"] = member_or_null(manifest, "displayName");
    if (on) binding["onFn"] = make_action_ref(true, id, *on);
    if (off) binding["offFn"] = make_action_ref(true, id, *off);
    if (level) binding["levelFn"] = make_action_ref(false, id, *level);
    if (on_state) binding["onState"] = state_ref(id, *on_state);
    if (level_state) binding["levelState"] = state_ref(id, *level_state);
    binding["fixedArgs"] = Json::object();
    if (suffix) binding["stateSuffix"] = *suffix;
    return binding;
}

}  // namespace

Json make_action_ref(bool with_kind, const std::string& instance_id, const Json& action) {
    Json ref = Json::object();
    if (with_kind) ref["kind"] = "action";
    ref["instanceId"] = instance_id;
    ref["actionId"] = member_or_null(action, "id");
    return ref;
}

std::optional<std::string> infer_state_suffix(const std::vector<std::pair<std::string, Json>>& states,
                                              const Json& state_id) {
    if (!state_id.is_string()) return std::nullopt;
    const std::string& id = state_id.get_ref<const std::string&>();
    std::string prefix = id + "#";
    std::optional<std::string> found;
    bool several = false;
    for (auto& [key, value] : states) {
        if (key == id) return std::nullopt;  // reported without an instance key
        if (!key.starts_with(prefix)) continue;
        std::string_view suffix = std::string_view(key).substr(prefix.size());
        if (!found) found = std::string(suffix);
        else if (*found != suffix) several = true;
    }
    if (several) return std::nullopt;
    return found;
}

GenerationResult generate_bindings(BindingsDoc doc, const Instances& instances) {
    std::size_t added = 0;
    instances.read([&](const std::vector<InstanceRecord>& records) {
        for (const InstanceRecord& record : records) {
            for (const std::string& category : categories_of(record.manifest)) {
                if (!is_builtin_category(category)) continue;
                auto roles = mapping_for(category);
                if (!roles) continue;
                Json& list = doc[category];
                if (already_bound(list, record.saved.id)) continue;
                auto binding = binding_for(record, *roles);
                if (!binding) continue;
                if (!list.is_array()) list = Json::array();
                list.push_back(std::move(*binding));
                ++added;
            }
        }
    });
    return {std::move(doc), added};
}

}  // namespace vorn
