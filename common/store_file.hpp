// The one writer and reader of store files. Writing goes through a temporary file beside the target,
// fsync, rename: a reader never sees half a file, and a crash leaves either the old or the new contents.
// Reading a store tells a missing file (a fresh store) from one that is there but gives nothing usable;
// the latter is set aside, never overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vorn {

// KeepExisting: a file that exists keeps its permissions; a new one is owner-only (0600).
// OwnerOnly: always 0600 (secrets: logins, sessions, keys).
enum class FileAccess { KeepExisting, OwnerOnly };

// Returns an empty text on success, else the operating system's error text. A store that is held
// (set_aside_store couldn't move it) is not replaced while it is there: the text says so.
std::string write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                              FileAccess access = FileAccess::KeepExisting);

// Whole file as bytes; nullopt when it can't be read (missing, a folder, no access).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// What is at a store's path.
struct StoreRead {
    enum class State { Missing, Read, Unreadable };
    State state = State::Missing;
    std::string bytes;  // Read: the whole file
    std::string error;  // Unreadable: why ("Is a directory (os error 21)", ...)
};

// Missing only when nothing is there (or a folder on the way is missing): anything else that
// can't be read as a regular file - a folder, a device, no access, an I/O error - is Unreadable.
StoreRead read_store_file(const std::filesystem::path& path);

// Why a store's text can't be JSON at all (empty, not UTF-8), or nullopt.
std::optional<std::string> store_text_problem(std::string_view bytes);

// Moves a file to "name.bad-<millis>" without replacing anything there. Returns the new path,
// or nullopt (with `error` set when given) when it could not be moved.
std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& path, std::string* error = nullptr);

// A store that is there but gives nothing usable: prints "Failed to read {path}: {reason}" on standard
// error and sets the file aside, saying where. When it can't be moved, it is held instead: it stays
// where it is, and write_file_atomic refuses to replace it for as long as it is there.
// Returns the aside path, or nullopt when the file is held.
std::optional<std::filesystem::path> set_aside_store(const std::filesystem::path& path, const std::string& reason);

// Reads a JSON store. A missing file calls nothing and says nothing: the store starts empty. A file that
// can't be read, isn't UTF-8 text or isn't JSON, or whose value `take` refuses (it returns why), is
// set aside with set_aside_store. `take` keeps what it needs of the value and returns nullopt.
// True when `take` took the value.
bool load_json_store(const std::filesystem::path& path,
                     const std::function<std::optional<std::string>(Json& value)>& take);

}  // namespace vorn
