// An upload's JSON body read back from the file it was spooled to, a piece at a time, by the rules
// and within the limits of the guarded parse: the base64 of "dataBase64" is decoded as it is read
// into a temporary file beside the target, which takes the target's name only once all of it is
// there. Memory stays at a few buffers whatever the size.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "server/http/http_types.hpp"

namespace vorn {

struct UploadTarget {
    std::filesystem::path folder;                           // made when missing
    std::function<std::string(std::string_view)> name_of;   // the raw "filename" in, the stored name out
    std::string word;                                       // "models" or "images", for the reply's URL
};

// Reads the spooled body and answers as the upload routes do: 400 with the JSON reader's text for a
// body that isn't JSON, "No file data received", "The file data isn't base64", the system's text
// when the folder or the file can't be written, else {"ok": true, "url": ...}. Leaves no temporary
// file behind, whatever the outcome.
http::Response store_spooled_upload(const std::filesystem::path& spool, const UploadTarget& target);

// A name in `folder` for a temporary file of an upload; its leading dot keeps it out of the
// listing and out of what is served.
std::filesystem::path upload_temp_path(const std::filesystem::path& folder, std::string_view suffix);

// Removes the temporary files of uploads in `folder` whose process is gone (killed mid-upload):
// regular files named as upload_temp_path names them, nothing else.
void remove_stale_upload_files(const std::filesystem::path& folder);

}  // namespace vorn
