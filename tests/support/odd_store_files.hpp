// Store files that are there but give nothing usable, made at a store's path, and the check that what
// was there survives: set aside as "name.bad-<millis>", or left where it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::test {

struct OddStoreFile {
    std::string name;     // what a failing row shows
    std::string bytes;    // the file's contents; for a folder, those of a file inside it
    bool folder = false;  // a folder in the file's place: unreadable as a file, even for root

    void make(const std::filesystem::path& path) const {
        std::filesystem::path file = path;
        if (folder) {
            std::filesystem::create_directory(path);
            file = path / "inside.txt";
        }
        std::ofstream(file, std::ios::binary) << bytes;
    }
};

// `latin1` is a store of the right shape with text saved in Latin-1; `wrong_shape` valid JSON of another
// shape, or empty for a store that takes any JSON value.
inline std::vector<OddStoreFile> odd_store_files(const std::string& latin1, const std::string& wrong_shape) {
    std::vector<OddStoreFile> files = {
        {"Latin-1 text", latin1},
        {"empty file", ""},
        {"folder in its place", "kept", true},
    };
    if (!wrong_shape.empty()) files.push_back({"wrong JSON shape", wrong_shape});
    return files;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The set-aside copies of `path` in its folder.
inline std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    std::string prefix = path.filename().string() + ".bad-";
    for (auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

// True when exactly one set-aside copy of `path` holds what `odd` made.
inline bool kept_aside(const std::filesystem::path& path, const OddStoreFile& odd) {
    auto copies = set_aside_copies(path);
    if (copies.size() != 1) return false;
    if (odd.folder) return std::filesystem::is_directory(copies[0]) && file_bytes(copies[0] / "inside.txt") == odd.bytes;
    return std::filesystem::is_regular_file(copies[0]) && file_bytes(copies[0]) == odd.bytes;
}

// Takes every set-aside name of `path` for the next `seconds`, so moving it aside fails, whoever runs
// the test (root passes every permission check).
inline void take_set_aside_names(const std::filesystem::path& path, std::uint64_t from_millis, int seconds) {
    for (std::uint64_t ms = from_millis; ms < from_millis + static_cast<std::uint64_t>(seconds) * 1000; ++ms) {
        std::filesystem::path name = path;
        name += ".bad-" + std::to_string(ms);
        std::ofstream{name};
    }
}

}  // namespace vorn::test
