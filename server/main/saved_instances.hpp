// "config.json": the saved device instances.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "server/main/instance_record.hpp"

namespace vorn {

std::vector<SavedInstance> collect_saved_instances(const std::vector<InstanceRecord>& records);
Json saved_instance_to_value(const SavedInstance& saved);
std::variant<SavedInstance, std::string> read_saved_instance(const Json& value);
std::variant<std::vector<SavedInstance>, std::string> read_saved_instances(const Json& value);

// Never fails: a missing file gives no instances. A file that exists but gives no usable list (can't be
// read, not UTF-8, not JSON, a list that doesn't read) is set aside with a message, so the next write
// doesn't destroy what the user had; when it can't be moved, writes leave it alone.
std::vector<SavedInstance> read_saved_instances_file(const std::filesystem::path& path);

// The whole file as "config.json" holds it.
std::string config_file_text(const std::vector<SavedInstance>& instances);

}  // namespace vorn
