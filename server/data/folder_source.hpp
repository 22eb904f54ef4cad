// Folders that come either from the disk or from a tree built into the program.
// A disk folder, when chosen, replaces the built-in tree whole: no per-file fallback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/data/embedded_dir.hpp"

namespace vorn {

extern const EmbeddedDir EMBEDDED_PUBLIC;
extern const EmbeddedDir EMBEDDED_MODELS;
extern const EmbeddedDir EMBEDDED_IMAGES;
extern const EmbeddedDir EMBEDDED_DRIVERS;
// Outside libraries of the pages (three.js, qwebchannel.js): served after the public folder, which
// may be a disk folder without them.
extern const EmbeddedDir EMBEDDED_VENDOR;

struct DiskFolder {
    std::filesystem::path path;
};
struct EmbeddedFolder {
    const EmbeddedDir* tree;
    std::string default_name;  // for display only
};

using FolderSource = std::variant<DiskFolder, EmbeddedFolder>;

struct UiFolders {
    FolderSource public_files;  // "public"
    FolderSource models;
    FolderSource images;
};

// The variable's value when set, else the default-named folder in the working folder, else the tree.
FolderSource resolve_folder(const char* variable, std::string_view default_name, const EmbeddedDir& tree);
UiFolders resolve_ui_folders();

// Splits a relative path into plain names ("/" and "\" both separate); nullopt when any part could
// leave the folder (root, drive prefix, "..", a leading ".").
std::optional<std::vector<std::string>> safe_relative_parts(std::string_view relative);

std::optional<std::string> read_folder_file(const FolderSource& source, std::string_view relative);

std::string folder_display(const FolderSource& source);
std::string folder_file_display(const FolderSource& source, std::string_view relative);

// Sorted (by bytes) names of the sub-folders; dot-folders and files left out on disk.
std::vector<std::string> list_subfolder_names(const FolderSource& source);

// (file name, contents) of a built-in file entry, or nullopt for ".DS_Store".
std::optional<std::pair<std::string, std::string_view>> skip_ds_store_entry(const EmbeddedEntry& entry);

// Entries of a disk folder that could be read, ".DS_Store" left out.
std::vector<std::filesystem::directory_entry> read_dir_filtered(const std::filesystem::path& folder);

// Finds an entry of a tree by relative path (already split); nullptr when absent.
const EmbeddedEntry* find_embedded_entry(const EmbeddedDir& tree, const std::vector<std::string>& parts);

}  // namespace vorn
