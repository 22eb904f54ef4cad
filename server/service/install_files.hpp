// The files that install puts into the data folder: the program itself, swapped in beside the copy
// it replaces, and the stores brought along from the installing program's folder.
#pragma once

#include <filesystem>
#include <string>

namespace vorn {

// Copies a file, or a folder with everything in it, keeping the owner's permissions of each entry
// and dropping everyone else's (logins and keys stay owner-only). Links, pipes and devices are left out: install runs as root, and a link
// would bring along whatever it points at. Empty on success, else the first error's text.
std::string copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the executable in as ".vorn-server.new", moves the one it replaces aside to
// ".vorn-server.old" (a running copy can't be overwritten, but it can be moved) and renames the new
// one into place. Empty on success, else "{path}: {error}".
std::string swap_in_executable(const std::filesystem::path& executable, const std::filesystem::path& target);

}  // namespace vorn
