#include "server/content/bindings_doc.hpp"

#include "common/json_parse.hpp"

#include <openssl/rand.h>

#include <random>
#include <unordered_map>

#include "server/content/json_fields.hpp"
#include "server/content/layout_normalize.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using namespace content_fields;

constexpr std::size_t CATEGORY_ID_CHARS = 40;
constexpr std::size_t CATEGORY_LABEL_CHARS = 40;
constexpr std::size_t CATEGORY_ICON_CHARS = 8;
constexpr std::string_view DEFAULT_CATEGORY_ICON = "\u2B50";

// The document's own keys besides the categories: a custom category of such an id would have its
// list collide with them, so it is refused like a built-in id.
constexpr std::string_view DOCUMENT_KEYS[] = {"customCategories", "glbs", "pages"};

// Each custom category adds a key to the document's top level, and a stored document is read back
// through the guarded parse, whose objects hold at most JsonLimits::members members: categories past
// that many are dropped, so that a saved document can always be read again.
constexpr std::size_t MAX_CUSTOM_CATEGORIES = JsonLimits{}.members - std::size(BUILTIN_CATEGORY_IDS) - std::size(DOCUMENT_KEYS);

bool is_document_key(std::string_view id) {
    for (auto key : DOCUMENT_KEYS)
        if (key == id) return true;
    return false;
}

// The members of an object by name: the ordered object finds a key by a linear search, and a
// document may declare thousands of categories.
template <class J>  // Json or const Json
class MemberIndex {
public:
    explicit MemberIndex(J& object) {
        if (!object.is_object()) return;
        using Members = std::conditional_t<std::is_const_v<J>, const Json::object_t, Json::object_t>;
        // emplace keeps the first entry if a key occurs twice.
        for (auto& [key, value] : object.template get_ref<Members&>()) index_.emplace(key, &value);
    }
    // The value under `key` when it is a list, else nullptr.
    J* list(std::string_view key) const {
        auto it = index_.find(key);
        return it != index_.end() && it->second->is_array() ? it->second : nullptr;
    }

private:
    std::unordered_map<std::string_view, J*> index_;
};

void put_text_if_present(Json& out, const Json& value, std::string_view key) {
    if (const std::string* kept = non_empty_text(value, key)) out[std::string(key)] = *kept;
}

// An invalid reference leaves its key out altogether; no null is stored.
void put_ref_if_valid(Json& out, std::string_view key, std::optional<Json> ref) {
    if (ref) out[std::string(key)] = std::move(*ref);
}

// A missing list gives an empty one, and entries that can't be normalised are skipped while the
// rest keep their order.
Json normalized_bindings(const Json* list) {
    Json out = Json::array();
    if (!list) return out;
    for (const Json& entry : *list)
        if (auto binding = normalize_binding(entry)) out.push_back(std::move(*binding));
    return out;
}

// The same walk as normalized_bindings for records whose normaliser also needs the document's
// category ids.
Json normalized_list(const Json* list, const CategoryIds& ids, std::optional<Json> (*normalize)(const Json&, const CategoryIds&)) {
    Json out = Json::array();
    if (!list) return out;
    for (const Json& entry : *list)
        if (auto record = normalize(entry, ids)) out.push_back(std::move(*record));
    return out;
}

}  // namespace

bool is_builtin_category(std::string_view id) {
    for (auto builtin : BUILTIN_CATEGORY_IDS)
        if (builtin == id) return true;
    return false;
}

std::string short_random_id() {
    unsigned char raw[4];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // The ids only tell records apart; a failing system source must not fail a save.
        std::random_device device;
        for (auto& byte : raw) byte = static_cast<unsigned char>(device());
    }
    return hex_lower(std::span<const unsigned char>(raw, sizeof raw));
}

BindingsDoc default_bindings() {
    Json doc = Json::object();
    for (auto id : BUILTIN_CATEGORY_IDS) doc[std::string(id)] = Json::array();
    for (auto key : DOCUMENT_KEYS) doc[std::string(key)] = Json::array();
    return doc;
}

// Repeated custom ids stay repeated in `ordered` but count once in `known`. Anything but a list
// yields just the built-in ids.
CategoryIds collect_category_ids(const Json& custom_categories) {
    CategoryIds ids;
    for (auto builtin : BUILTIN_CATEGORY_IDS) {
        ids.ordered.emplace_back(builtin);
        ids.known.emplace(builtin);
    }
    if (!custom_categories.is_array()) return ids;
    for (const Json& category : custom_categories) {
        const std::string* id = text(category, "id");
        if (!id) continue;
        ids.ordered.push_back(*id);
        ids.known.insert(*id);
    }
    return ids;
}

std::optional<Json> normalize_custom_category(const Json& value) {
    const std::string* raw_id = non_empty_text(value, "id");
    if (!raw_id) return std::nullopt;
    std::string id = truncate_chars(*raw_id, CATEGORY_ID_CHARS);
    if (is_builtin_category(id) || is_document_key(id)) return std::nullopt;
    const std::string* label = non_empty_text(value, "label");
    const std::string* icon = non_empty_text(value, "icon");
    Json out = Json::object();
    out["id"] = id;
    std::string shown_label = label ? cut_shown_text(*label, CATEGORY_LABEL_CHARS) : std::string();
    out["label"] = shown_label.empty() ? id : shown_label;
    out["icon"] = icon ? truncate_chars(*icon, CATEGORY_ICON_CHARS) : std::string(DEFAULT_CATEGORY_ICON);
    return out;
}

// A macro is recognised only where `allow_macro` is set. Anything else, whatever its "kind" says
// or if it has none, must carry "instanceId" and "actionId" and comes out as "action". Keys not
// named here are dropped because the result is built anew.
std::optional<Json> normalize_action_ref(const Json& value, bool allow_macro) {
    if (!value.is_object()) return std::nullopt;
    const std::string* kind = text(value, "kind");
    if (allow_macro && kind && *kind == "macro") {
        const std::string* macro = non_empty_text(value, "macroId");
        if (!macro) return std::nullopt;
        return Json{{"kind", "macro"}, {"macroId", *macro}};
    }
    const std::string* instance = text(value, "instanceId");
    const std::string* action = text(value, "actionId");
    if (!instance || !action) return std::nullopt;
    return Json{{"kind", "action"}, {"instanceId", *instance}, {"actionId", *action}};
}

std::optional<Json> normalize_state_ref(const Json& value) {
    const std::string* instance = text(value, "instanceId");
    const std::string* state = text(value, "stateId");
    if (!instance || !state) return std::nullopt;
    return Json{{"instanceId", *instance}, {"stateId", *state}};
}

std::optional<Json> normalize_binding(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Json out = Json::object();
    const std::string* id = non_empty_text(value, "id");
    out["id"] = id ? *id : short_random_id();
    const std::string* name = text(value, "name");
    out["name"] = name ? cut_shown_text(*name, NAME_CHARS) : std::string("Untitled");
    put_ref_if_valid(out, "onFn", normalize_action_ref(member_or_null(value, "onFn"), true));
    put_ref_if_valid(out, "offFn", normalize_action_ref(member_or_null(value, "offFn"), true));
    put_ref_if_valid(out, "levelFn", normalize_action_ref(member_or_null(value, "levelFn"), false));
    put_ref_if_valid(out, "onState", normalize_state_ref(member_or_null(value, "onState")));
    put_ref_if_valid(out, "levelState", normalize_state_ref(member_or_null(value, "levelState")));
    const Json* fixed = member(value, "fixedArgs");
    out["fixedArgs"] = fixed && fixed->is_object() ? *fixed : Json::object();
    put_text_if_present(out, value, "stateSuffix");
    put_text_if_present(out, value, "imageOn");
    put_text_if_present(out, value, "imageOff");
    return out;
}

BindingsDoc normalize_bindings_doc(const Json& body) {
    // The fixed keys exist from the start, so a list the body lacks still appears, and the
    // assignments below replace values without changing the key order.
    Json doc = default_bindings();
    if (!body.is_object()) return doc;
    MemberIndex<const Json> members(body);

    // The first category of each id wins; later ones are dropped.
    Json categories = Json::array();
    std::unordered_set<std::string> kept;
    if (const Json* submitted = members.list("customCategories")) {
        for (const Json& entry : *submitted) {
            // Counts kept categories only, so refused or repeated entries don't use up the limit.
            if (categories.size() == MAX_CUSTOM_CATEGORIES) break;
            auto category = normalize_custom_category(entry);
            // Ids are compared after cutting: two that share their first 40 characters count as
            // one. The set takes its copy of the id before the category is moved.
            if (category && kept.insert((*category)["id"].get<std::string>()).second) categories.push_back(std::move(*category));
        }
    }
    // Must follow the loop above, so that models and pages are checked against the categories that
    // were kept, not those submitted.
    CategoryIds ids = collect_category_ids(categories);

    for (auto builtin : BUILTIN_CATEGORY_IDS) doc[std::string(builtin)] = normalized_bindings(members.list(builtin));
    doc["glbs"] = normalized_list(members.list("glbs"), ids, normalize_glb);
    doc["pages"] = normalized_list(members.list("pages"), ids, normalize_page);
    for (const Json& category : categories) {
        const std::string& id = category["id"].get_ref<const std::string&>();
        // The id can't be in `doc` yet: `kept` removed repeats and normalize_custom_category
        // refused the fixed keys.
        append_new_member(doc, id, normalized_bindings(members.list(id)));
    }
    // Comes last because the loop above still reads `categories`, which is emptied here.
    doc["customCategories"] = std::move(categories);
    return doc;
}

// Takes the document by value so that its lists can be moved out instead of copied.
BindingsDoc reshape_stored_bindings(Json stored) {
    Json doc = default_bindings();
    if (!stored.is_object()) return doc;
    MemberIndex<Json> members(stored);

    // Reading keeps repeated categories as they are; their list appears once.
    Json categories = Json::array();
    if (const Json* listed = members.list("customCategories")) {
        for (const Json& entry : *listed)
            if (auto category = normalize_custom_category(entry)) categories.push_back(std::move(*category));
    }
    // Each key should be taken once: a second call would find the value already moved out and
    // return an empty list.
    auto take_list = [&members](std::string_view key) {
        Json* list = members.list(key);
        return list ? std::move(*list) : Json::array();
    };
    for (auto builtin : BUILTIN_CATEGORY_IDS) doc[std::string(builtin)] = take_list(builtin);
    doc["glbs"] = take_list("glbs");
    doc["pages"] = take_list("pages");
    std::unordered_set<std::string> placed;
    for (const Json& category : categories) {
        const std::string& id = category["id"].get_ref<const std::string&>();
        // With "a" declared twice, the first round appends its list; the second is skipped, as it
        // would add the key again with nothing in it. Both declarations remain in
        // "customCategories".
        if (placed.insert(id).second) append_new_member(doc, id, take_list(id));
    }
    doc["customCategories"] = std::move(categories);
    return doc;
}

}  // namespace vorn
