// The one writer of store files: a temporary file beside the target, fsync, rename.
// A reader never sees half a file, and a crash leaves either the old or the new contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// KeepExisting: a file that exists keeps its permissions; a new one is owner-only (0600).
// OwnerOnly: always 0600 (secrets: logins, sessions, keys).
enum class FileAccess { KeepExisting, OwnerOnly };

// Returns an empty text on success, else the operating system's error text.
std::string write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                              FileAccess access = FileAccess::KeepExisting);

// Whole file as bytes; nullopt when it can't be read (missing, a folder, no access).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Moves an unreadable store aside ("name.bad-<millis>") so the next save doesn't overwrite it.
// Returns the new path, or nullopt when it could not be moved.
std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

}  // namespace vorn
