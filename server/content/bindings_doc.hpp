// The dashboard content document ("bindings.json"): device bindings by category, the user's own
// categories, the 3D models and the layout pages. The normalisers turn whatever a client sends into
// the document's one shape: records that lack what they need are dropped, texts are cut, missing ids
// are drawn. None of them throws on any JSON value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace vorn {

using BindingsDoc = Json;

inline constexpr std::array<std::string_view, 7> BUILTIN_CATEGORY_IDS = {"light", "switch", "climate", "security",
                                                                           "media", "sensor", "generic"};

bool is_builtin_category(std::string_view id);

// 8 lowercase hexadecimal digits from 4 random bytes: the id of a record that has none.
std::string short_random_id();

// The category ids of a document, built-in ones first, then the custom ones in their order.
struct CategoryIds {
    std::vector<std::string> ordered;
    std::unordered_set<std::string> known;

    bool contains(std::string_view id) const { return known.count(std::string(id)) > 0; }
};

// The ten keys of an empty document, each holding an empty list.
BindingsDoc default_bindings();

// The built-in ids, then the "id" text of each custom category (entries without one passed over).
CategoryIds collect_category_ids(const Json& custom_categories);

std::optional<Json> normalize_custom_category(const Json& value);
std::optional<Json> normalize_binding(const Json& value);
// `allow_macro`: "kind": "macro" names a macro run rather than a device action.
std::optional<Json> normalize_action_ref(const Json& value, bool allow_macro);
std::optional<Json> normalize_state_ref(const Json& value);

// A submitted document in the document's shape; a value that isn't an object gives the empty one.
BindingsDoc normalize_bindings_doc(const Json& body);

// A document as stored, reshaped for reading: the known keys with list values, nothing normalised
// inside the lists but the custom categories.
BindingsDoc reshape_stored_bindings(Json stored);

}  // namespace vorn
