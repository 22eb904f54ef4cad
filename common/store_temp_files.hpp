// What interrupted saves leave beside a store: write_file_atomic writes "<store>.tmp-PID-N" and renames
// it over the store; a process killed in between leaves the temporary file.
#pragma once

#include <filesystem>

namespace vorn {

// Removes the temporary files of this store whose process is gone (or is this one, started after the
// file was written): names exactly the store's plus ".tmp-PID-N", regular files only. Nothing else in
// the folder is touched. read_store_file calls it: a listing of the store's folder per read.
void remove_stale_temp_files(const std::filesystem::path& store);

// Whether a temporary file written by process `owner` was left by a process that is gone: `owner`
// no longer runs, or is this process but the file is older than its start.
bool temp_file_owner_gone(const std::filesystem::directory_entry& entry, int owner);

}  // namespace vorn
