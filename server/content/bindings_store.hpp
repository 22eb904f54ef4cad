// "bindings.json": read on every use, replaced whole on every save. Only the route handlers and the
// generation touch it, always off the network threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "server/content/bindings_doc.hpp"

namespace vorn {

// `VORN_BINDINGS`, else "bindings.json" beside the configuration file.
std::filesystem::path bindings_path();

// The stored document in the document's shape; the empty document when there is none. A file that is
// there but can't be read as JSON is set aside (and said so on standard error), so a later save
// doesn't replace what the user may still want.
BindingsDoc load_bindings();

// Writes the document pretty-printed; on failure "{path}: {error}".
std::optional<std::string> save_bindings(const BindingsDoc& doc);

}  // namespace vorn
