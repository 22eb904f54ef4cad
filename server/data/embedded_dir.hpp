// Read-only file trees compiled into the program (web client, default model and image, drivers).
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

struct EmbeddedEntry;

// A built-in folder tree. Constant data, never freed, safe to read from any thread.
struct EmbeddedDir {
    std::string_view path;  // "" for a tree's root
    const EmbeddedEntry* entries;
    std::size_t entry_count;
};

// One file or folder of a tree. Paths are relative to the tree's root, "/" between components,
// and a folder's entries are in name order.
struct EmbeddedEntry {
    enum class Kind { File, Folder };
    Kind kind;
    std::string_view path;
    const unsigned char* data;  // file contents (File only)
    std::size_t size;
    const EmbeddedEntry* entries;  // sub-entries (Folder only)
    std::size_t entry_count;

    bool is_file() const { return kind == Kind::File; }
    std::string_view contents() const { return {reinterpret_cast<const char*>(data), size}; }
    EmbeddedDir as_dir() const { return {path, entries, entry_count}; }
};

}  // namespace vorn
