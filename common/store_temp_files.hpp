// What interrupted writes leave behind: write_file_atomic writes "<store>.tmp-PID-N" and renames it
// over the store, an upload spools and decodes into files of its own beside its target; a process
// killed in between leaves those files. Each name carries the id of the process that wrote it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vorn {

// Removes the regular files of `folder` whose process is gone (or is this one, started after the
// file was written): `owner_of` gives the process id a file's name carries, or 0 for a name that
// isn't a temporary file of that kind. Nothing else in the folder is touched, a link neither.
void remove_stale_temp_files_in(const std::filesystem::path& folder,
                                const std::function<int(std::string_view name)>& owner_of);

// The temporary files of this store: names exactly the store's plus ".tmp-PID-N". read_store_file
// calls it: a listing of the store's folder per read.
void remove_stale_temp_files(const std::filesystem::path& store);

// The process id written in a name: one to nine decimal digits, else 0.
int process_id_from_text(std::string_view digits);

}  // namespace vorn
