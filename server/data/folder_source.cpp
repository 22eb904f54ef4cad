/*
 * Finds and reads files either in a folder on disk or in a tree compiled into the program.
 * resolve_folder makes that choice and returns it as a variant; the reading, listing and display
 * functions branch on the kind they are given, so their callers needn't. A path to read is first
 * split into checked plain names, and those same names then build the disk path or walk the tree.
 * A folder that can't be opened lists as empty, not as an error.
 */
#include "server/data/folder_source.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/store_file.hpp"
#include "common/utf8.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

// The result keeps a pointer to `tree`, which must outlive it; the trees passed here are constants
// of the program. The default name is relative, so the outcome depends on the working folder at
// the time of the call.
FolderSource resolve_folder(const char* variable, std::string_view default_name, const EmbeddedDir& tree) {
    // The value is taken without checking that the folder exists, so a mistyped path doesn't fall
    // back to the built-in tree. A value that isn't valid UTF-8 counts as not set.
    if (const char* value = std::getenv(variable); value && is_valid_utf8(value)) return DiskFolder{fs::path(value)};
    std::error_code ec;
    if (fs::is_directory(fs::path(std::string(default_name)), ec)) return DiskFolder{fs::path(std::string(default_name))};
    return EmbeddedFolder{&tree, std::string(default_name)};
}

UiFolders resolve_ui_folders() {
    return UiFolders{
        resolve_folder("VORN_PUBLIC_DIR", "public", EMBEDDED_PUBLIC),
        resolve_folder("VORN_MODELS_DIR", "models", EMBEDDED_MODELS),
        resolve_folder("VORN_IMAGES_DIR", "images", EMBEDDED_IMAGES),
    };
}

// Empty parts and a "." after the first name are dropped: "a//b/./c" gives a, b, c, while "./a"
// and "a/../b" are refused. The ".." is refused outright, not resolved, even where the path would
// stay inside the folder.
std::optional<std::vector<std::string>> safe_relative_parts(std::string_view relative) {
    if (relative.empty()) return std::nullopt;
    if (relative.front() == '/' || relative.front() == '\\') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed like the others: "js/app.js" is
    // cut at 2 and at 9, its length.
    for (std::size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative[i] != '/' && relative[i] != '\\') continue;
        std::string_view part = relative.substr(start, i - start);
        start = i + 1;
        if (part.empty()) continue;
        if (part == ".") {
            if (parts.empty()) return std::nullopt;  // a leading "." is refused
            continue;
        }
        // A colon could name a drive on Windows, and a NUL would end the path early once it
        // reaches the system as a C string.
        if (part == ".." || part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return std::nullopt;
        parts.emplace_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Goes down one level per part. Entries carry their path from the tree's root, so only the piece
// after the last "/" is compared: the entry "js/app.js" matches the part "app.js". The result may
// be a folder, and an empty list of parts gives nullptr.
const EmbeddedEntry* find_embedded_entry(const EmbeddedDir& tree, const std::vector<std::string>& parts) {
    const EmbeddedEntry* entries = tree.entries;
    std::size_t count = tree.entry_count;
    const EmbeddedEntry* found = nullptr;
    for (std::size_t depth = 0; depth < parts.size(); ++depth) {
        // Cleared at each level, or a miss here would return the folder found one level up.
        found = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            std::string_view path = entries[i].path;
            auto slash = path.rfind('/');
            std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (name == parts[depth]) {
                found = &entries[i];
                break;
            }
        }
        if (!found) return nullptr;
        // More parts follow, so this entry has to be a folder; a path that runs on through a file
        // finds nothing.
        if (depth + 1 < parts.size()) {
            if (found->is_file()) return nullptr;
            entries = found->entries;
            count = found->entry_count;
        }
    }
    return found;
}

// A refused path, an absent entry and a built-in folder all give nullopt, so the caller can't tell
// them apart. Built-in contents are copied into the returned string.
std::optional<std::string> read_folder_file(const FolderSource& source, std::string_view relative) {
    auto parts = safe_relative_parts(relative);
    if (!parts) return std::nullopt;
    if (auto* disk = std::get_if<DiskFolder>(&source)) {
        fs::path p = disk->path;
        for (auto& part : *parts) p /= part;
        return read_file_bytes(p);
    }
    auto& embedded = std::get<EmbeddedFolder>(source);
    const EmbeddedEntry* e = find_embedded_entry(*embedded.tree, *parts);
    if (!e || !e->is_file()) return std::nullopt;
    return std::string(e->contents());
}

std::string folder_display(const FolderSource& source) {
    if (auto* disk = std::get_if<DiskFolder>(&source)) return disk->path.string();
    return std::get<EmbeddedFolder>(source).default_name + " (built in)";
}

// Joins the path as given, without the checks of safe_relative_parts: this is text to show.
std::string folder_file_display(const FolderSource& source, std::string_view relative) {
    if (auto* disk = std::get_if<DiskFolder>(&source)) return (disk->path / std::string(relative)).string();
    return std::get<EmbeddedFolder>(source).default_name + "/" + std::string(relative);
}

std::vector<std::string> list_subfolder_names(const FolderSource& source) {
    std::vector<std::string> names;
    if (auto* disk = std::get_if<DiskFolder>(&source)) {
        std::error_code ec;
        fs::directory_iterator it(disk->path, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec)) continue;
            std::string name = it->path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            // Keeps the listed names valid UTF-8; one that had to be changed no longer equals the
            // folder's name on disk.
            names.push_back(replace_invalid_utf8(name));
        }
    } else {
        auto& tree = *std::get<EmbeddedFolder>(source).tree;
        for (std::size_t i = 0; i < tree.entry_count; ++i)
            if (!tree.entries[i].is_file()) names.emplace_back(tree.entries[i].path);
    }
    // The disk gives its entries in no fixed order, so sorting makes the list the same on each
    // call.
    std::sort(names.begin(), names.end());
    return names;
}

// Cuts the entry's path down to its last component. Both callers' needs rest on contents(), so the
// entry must be a file; the view returned points into the tree's own data.
std::optional<std::pair<std::string, std::string_view>> skip_ds_store_entry(const EmbeddedEntry& entry) {
    std::string_view path = entry.path;
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".DS_Store") return std::nullopt;
    return std::make_pair(std::string(name), entry.contents());
}

// Stops at the first error and returns what was gathered until then, so a missing folder looks
// like an empty one. The entries come unsorted.
std::vector<fs::directory_entry> read_dir_filtered(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".DS_Store") continue;
        out.push_back(*it);
    }
    return out;
}

}  // namespace vorn
