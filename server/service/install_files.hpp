// The files that install puts in place: the program, swapped in beside the copy it replaces in a
// folder that only root can change, and the stores brought along into the data folder. The data
// folder belongs to the service's account, so everything there is done through descriptors, never
// through a link, and made anew rather than written over.
#pragma once

#include <filesystem>
#include <string>

#include "server/util/held_folder.hpp"

namespace vorn {

// Where the program lives: the service runs it and root runs it to uninstall, so nobody else may
// change it or the folder it lies in.
inline constexpr const char* PROGRAM_FOLDER = "/opt/vornix";

// Makes the program folder (and its parents) when missing and holds it, owned by this process's
// user (root) and 0755 whatever it was before. Not open on failure, with `error` set to "{path}: {error}".
HeldFolder hold_program_folder(const std::filesystem::path& folder, std::string& error);

// Copies a file, or a folder with everything in it, to `name` in `target`, keeping the owner's
// permissions of each entry and dropping everyone else's (logins and keys stay owner-only). Links,
// pipes and devices are left out: install runs as root, and a link would bring along whatever it
// points at. Nothing in `target` is written over: an entry already there fails the copy. Empty on
// success, else the first error's text.
std::string copy_folder_tree(const std::filesystem::path& source, const HeldFolder& target, const std::string& name);

// Copies the executable in as ".vorn-server.new" (0755), moves the one it replaces aside to
// ".vorn-server.old" (a running copy is moved rather than written over) and renames the new one to
// `name`. Empty on success, else "{path}: {error}".
std::string swap_in_executable(const std::filesystem::path& executable, const HeldFolder& folder, const std::string& name);

}  // namespace vorn
