// Starting an allowed program: resolve it with the server's own search path, build its
// environment, and spawn it with its outputs on pipes (piped_spawn.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "runtime/process/exec_file.hpp"

extern char** environ;

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Used when the server runs without PATH, like execvp's fallback.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Variables that make the dynamic loader (or glibc's charset converter) load code of the driver's
// choosing into an allowed program.
bool is_loader_variable(const std::string& name) {
    return name.rfind("LD_", 0) == 0 || name == "GCONV_PATH";
}

SpawnFailure failure_of(int error) {
    if (error == ENOENT || error == ENOTDIR) return {"ENOENT", -2};
    if (error == EACCES || error == EPERM) return {"EACCES", -13};
    return {"EIO", -5};
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& file) {
    if (file.empty()) return std::nullopt;
    std::error_code ec;
    if (file.find('/') != std::string::npos) {
        // A path in the list is taken from the server's working folder, not the driver's cwd.
        fs::path path = fs::absolute(file, ec);
        if (ec || !is_executable_file(path)) return std::nullopt;
        return path.lexically_normal().string();
    }
    const char* env_path = std::getenv("PATH");
    std::string search = env_path ? env_path : kDefaultSearchPath;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        start = end + 1;
        fs::path candidate = fs::absolute(fs::path(dir.empty() ? "." : dir) / file, ec);
        if (!ec && is_executable_file(candidate)) return candidate.lexically_normal().string();
    }
    return std::nullopt;
}

std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> order;
    std::map<std::string, std::string> values;
    auto put = [&](const std::string& name, const std::string& value) {
        if (values.emplace(name, value).second) order.push_back(name);
        else values[name] = value;
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        put(text.substr(0, eq), text.substr(eq + 1));
    }
    for (auto& [name, value] : extra) {
        // A name with "=" would smuggle in another variable ("LD_PRELOAD=x" is both).
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
        if (is_loader_variable(name)) continue;
        put(name, value.substr(0, value.find('\0')));
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (auto& name : order) out.push_back(name + "=" + values[name]);
    return out;
}

std::variant<SpawnedProcess, SpawnFailure> spawn_program(const ExecRequest& request) {
    auto path = resolve_program(request.file);
    if (!path) return SpawnFailure{"ENOENT", -2};

    std::vector<std::string> argv{request.file};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_texts = program_environment(request.env);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto started = spawn_piped(PipedSpawn{*path, false, std::move(argv), envp.data(),
                                          request.cwd ? &*request.cwd : nullptr, request.output_fd});
    if (auto* error = std::get_if<int>(&started)) return failure_of(*error);
    return std::get<PipedChild>(started);
}

}  // namespace vorn
