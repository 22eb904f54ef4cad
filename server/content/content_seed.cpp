#include "server/content/content_seed.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "server/content/upload_decode.hpp"
#include "server/content/uploads.hpp"
#include "server/data/folder_source.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Empty when the folder was made and filled, else the first error.
std::string fill_folder(const fs::path& folder, const EmbeddedDir& tree) {
    std::error_code ec;
    if (!folder.empty() && !fs::create_directories(folder, ec) && ec) return os_error_text(ec.value());
    for (std::size_t i = 0; i < tree.entry_count; ++i) {
        const EmbeddedEntry& entry = tree.entries[i];
        if (!entry.is_file()) continue;  // sub-folders of the tree are not written
        auto file = skip_ds_store_entry(entry);
        if (!file) continue;
        std::string error = write_file_atomic(folder / file->first, file->second);
        if (!error.empty()) return error;
    }
    return {};
}

void seed_folder(const fs::path& folder, const EmbeddedDir& tree) {
    std::error_code ec;
    auto status = fs::status(folder, ec);
    if (!ec && status.type() != fs::file_type::not_found) return;  // there already, even empty: the user's files and choices stay
    std::string error = fill_folder(folder, tree);
    if (error.empty()) return;
    std::string line = "Cannot write " + folder.string() + ": " + error + " - uploads won't be kept\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void seed_models_and_images() {
    seed_folder(models_folder(), EMBEDDED_MODELS);
    seed_folder(images_folder(), EMBEDDED_IMAGES);
    // What an upload cut short by the process's end left behind.
    remove_stale_upload_files(models_folder());
    remove_stale_upload_files(images_folder());
}

}  // namespace vorn
