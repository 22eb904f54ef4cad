#include "server/content/bindings_store.hpp"

#include <cstdlib>

#include "common/env_path.hpp"
#include "common/store_file.hpp"
#include "common/utf8.hpp"
#include "server/main/startup.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

fs::path bindings_path() {
    return path_from_env("VORN_BINDINGS", resolve_config_path().parent_path() / "bindings.json");
}

BindingsDoc load_bindings() {
    // The defaults go in first: the callback replaces them only when it is handed a value,
    // otherwise they are what is returned.
    BindingsDoc doc = default_bindings();
    load_json_store(bindings_path(), [&doc](Json& value) -> std::optional<std::string> {
        doc = reshape_stored_bindings(std::move(value));
        return std::nullopt;
    });
    return doc;
}

std::optional<std::string> save_bindings(const BindingsDoc& doc) {
    fs::path path = bindings_path();
    std::string error = write_file_atomic(path, to_pretty(doc));
    if (error.empty()) return std::nullopt;
    return path.string() + ": " + error;
}

}  // namespace vorn
