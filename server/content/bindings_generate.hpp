// Fills the dashboard from the configured device instances: one binding per instance and built-in
// category of its driver's manifest, its functions and states found by the roles the manifest gives
// to its actions and states. Instances already bound in a category are left alone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/content/bindings_doc.hpp"

namespace vorn {

class Instances;

struct GenerationResult {
    BindingsDoc doc;
    std::size_t added = 0;
};

// Adds the bindings to `doc` (a document in the stored shape) from the instances' manifests and, for
// running ones, their current states. Holds the instance list's lock while it reads them.
GenerationResult generate_bindings(BindingsDoc doc, const Instances& instances);

// {"kind": "action", "instanceId", "actionId"} (`with_kind`) or the same without "kind"; the
// "actionId" is the action's "id" as the manifest holds it (null when it has none).
Json make_action_ref(bool with_kind, const std::string& instance_id, const Json& action);

// The one instance key under which a driver reports `state_id` ("power#2" gives "2"); nothing when
// the state is reported without one, under several, or not at all.
std::optional<std::string> infer_state_suffix(const std::vector<std::pair<std::string, Json>>& states,
                                              const Json& state_id);

}  // namespace vorn
