// Chat attachments: two files per upload in "comm_files", "{id}" (the bytes) and "{id}.json" (name,
// type and size). The routes are in comm_routes.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace vorn {

// Uploads up to 25 MiB.
inline constexpr std::size_t COMM_FILE_LIMIT = 26'214'400;

// True only for the ids the server makes (a version-4 UUID in lower case): nothing else is ever
// joined to the attachments folder, so no id can name a file outside it.
bool is_comm_file_id(std::string_view id);

// The attachment's record with "id" added, or nullopt (bad id, no data file, unreadable record).
std::optional<Json> read_comm_file_meta(const std::filesystem::path& folder, std::string_view id);

// Deletes an attachment's two files; failures are ignored.
void remove_comm_file(const std::filesystem::path& folder, std::string_view id);

}  // namespace vorn
