/*
 * Turns the saved device instances into the JSON text of the configuration and back. Writing goes
 * from the records through one JSON object for each instance to a document with an "instances"
 * array. Reading takes the same steps in reverse, and each step gives either its result or a text
 * saying why it refused. The file reader hands that reason to the store loader and itself ends
 * with a list, empty when nothing could be read.
 */
#include "server/main/saved_instances.hpp"

#include <iostream>
#include <optional>

#include "common/store_file.hpp"
#include "server/util/text.hpp"

namespace vorn {

std::vector<SavedInstance> collect_saved_instances(const std::vector<InstanceRecord>& records) {
    std::vector<SavedInstance> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(r.saved);
    return out;
}

// An unset label leaves its key out, and the reader takes a missing key as no label, so an
// instance without one survives the round trip.
Json saved_instance_to_value(const SavedInstance& saved) {
    Json v = Json::object();
    v["id"] = saved.id;
    v["driver"] = saved.driver;
    v["connection"] = saved.connection;
    v["settings"] = saved.settings;
    if (saved.label) v["label"] = *saved.label;
    return v;
}

std::variant<SavedInstance, std::string> read_saved_instance(const Json& value) {
    if (!value.is_object()) return std::string("instance is not an object");
    SavedInstance s;
    auto id = value.find("id");
    if (id == value.end()) return std::string("missing field `id`");
    if (!id->is_string()) return std::string("`id` is not a string");
    s.id = id->get<std::string>();
    auto driver = value.find("driver");
    if (driver == value.end()) return std::string("missing field `driver`");
    if (!driver->is_string()) return std::string("`driver` is not a string");
    s.driver = driver->get<std::string>();
    if (auto label = value.find("label"); label != value.end() && !label->is_null()) {
        if (!label->is_string()) return std::string("`label` is not a string");
        s.label = label->get<std::string>();
    }
    // Taken as they are, whatever their JSON type; a missing key keeps the member's default and is
    // no error.
    if (auto c = value.find("connection"); c != value.end()) s.connection = *c;
    if (auto st = value.find("settings"); st != value.end()) s.settings = *st;
    return s;
}

std::variant<std::vector<SavedInstance>, std::string> read_saved_instances(const Json& value) {
    if (!value.is_array()) return std::string("instances is not an array");
    std::vector<SavedInstance> out;
    for (auto& item : value) {
        auto r = read_saved_instance(item);
        // The first item that doesn't read refuses the whole list, so a half-read one is never
        // returned.
        if (auto* err = std::get_if<std::string>(&r)) return *err;
        out.push_back(std::move(std::get<SavedInstance>(r)));
    }
    return out;
}

std::vector<SavedInstance> read_saved_instances_file(const std::filesystem::path& path) {
    std::vector<SavedInstance> out;
    load_json_store(path, [&out](Json& doc) -> std::optional<std::string> {
        if (!doc.is_object()) return "not an object with an \"instances\" list";
        // {} or {"instances": null} is simply an empty configuration; anything else was a user's list.
        auto list = doc.find("instances");
        if (list == doc.end() || list->is_null()) return std::nullopt;
        auto r = read_saved_instances(*list);
        if (auto* err = std::get_if<std::string>(&r)) return *err;
        // Reached only once every item has read, so a refused list leaves the result empty.
        out = std::get<std::vector<SavedInstance>>(std::move(r));
        return std::nullopt;
    });
    return out;
}

std::string config_file_text(const std::vector<SavedInstance>& instances) {
    Json doc = Json::object();
    doc["instances"] = Json::array();
    for (auto& s : instances) doc["instances"].push_back(saved_instance_to_value(s));
    return to_pretty(doc);
}

}  // namespace vorn
