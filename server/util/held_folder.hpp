// A folder held by an open descriptor, for root working in a folder that another account can write
// (the service's data folder). Everything below the folder is reached one name at a time through
// descriptors, never through a link, and new files are made exclusively: a link planted in the
// folder, or swapped in while the work goes on, can't send a write, a permission change, a change
// of owner or a removal anywhere else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace vorn {

class HeldFolder {
public:
    HeldFolder() = default;

    // Opens `path` itself; links on the way to it are followed (the path is the caller's own choice).
    // Not open on failure, with `error` set to the system's error text.
    static HeldFolder open(const std::filesystem::path& path, std::string& error);
    // Takes over a descriptor open on a folder; `path` is for messages.
    HeldFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    // The folder `name` inside this one, never through a link. With `create`, it is made with that
    // mode first when nothing is there. On failure errno is kept, for callers that tell causes apart.
    HeldFolder child(const std::string& name, std::string& error, std::optional<mode_t> create = std::nullopt) const;

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // The path it was opened by, for messages; the folder itself may have moved since.
    const std::filesystem::path& path() const { return path_; }
    // A path that reaches the folder held, wherever it was moved: for reading with path-based code.
    std::filesystem::path held_path() const;

    // The entries' names and whether each is a folder (a link never counts as one); "." and ".." left out.
    struct Entry {
        std::string name;
        bool folder = false;
    };
    std::vector<Entry> entries(std::string& error) const;

    // Each returns an empty text on success, else the system's error text.

    // Makes the file `name` anew: fails when anything at all is there. `fill` writes its contents
    // into the descriptor (an empty text when it went well); the mode is set on the descriptor.
    template <typename Fill>
    std::string make_file(const std::string& name, mode_t mode, Fill&& fill) const {
        UniqueFd fd(open_new_file(name));
        if (!fd) return last_error();
        std::string error = fill(fd.get());
        return finish_new_file(name, std::move(fd), mode, std::move(error));
    }
    // Removes `name`: a file or a link itself, or a folder with everything in it. Nothing there is no error.
    std::string remove(const std::string& name) const;
    // Removes `name` when it is no folder (a file, a link itself); nothing there is no error.
    std::string remove_file(const std::string& name) const;
    // Removes the folder `name` only when it is empty (or gone).
    std::string remove_if_empty(const std::string& name) const;
    // Renames within this folder, replacing what `to` names (a link there is replaced, not followed).
    std::string rename(const std::string& from, const std::string& to) const;
    // Sets this folder's mode.
    std::string set_mode(mode_t mode) const;
    // Gives this folder and everything below it to `uid`:`gid`. Links are given themselves, and a
    // file that has other names (hard links) is left as it is.
    std::string give_tree(uid_t uid, gid_t gid) const;

private:
    int open_new_file(const std::string& name) const;
    std::string finish_new_file(const std::string& name, UniqueFd fd, mode_t mode, std::string error) const;
    static std::string last_error();
    std::string remove_entry(const std::string& name, int depth) const;
    std::string give_below(uid_t uid, gid_t gid, int depth) const;

    UniqueFd fd_;
    std::filesystem::path path_;
};

// Copies everything from `from` (a file descriptor open for reading) to `to`. Empty on success.
std::string copy_descriptor(int from, int to);

}  // namespace vorn
