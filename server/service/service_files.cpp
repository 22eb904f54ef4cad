/*
 * Works out the data folder and the service's port, falling back to fixed defaults, and words the
 * errors that the service commands share.
 */
#include "server/service/service_files.hpp"

#include "common/port.hpp"
#include "common/store_file.hpp"
#include "common/utf8.hpp"

#include <cstdlib>

namespace vorn {

namespace fs = std::filesystem;

fs::path data_folder() {
    const char* env = std::getenv(DATA_FOLDER_VARIABLE);
    if (env && *env && is_valid_utf8(env)) return fs::path(env);
    return fs::path("/var/lib/vornix");
}

std::uint16_t install_port(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--port") continue;
        // "--port 9000" gives 9000; "--port abc", or "--port" as the last argument, gives 8090. A
        // later "--port" is not tried.
        if (i + 1 < args.size()) return parse_port(args[i + 1]).value_or(DEFAULT_SERVICE_PORT);
        break;
    }
    return DEFAULT_SERVICE_PORT;
}

std::string saved_port_text(const fs::path& folder) {
    auto bytes = read_file_bytes(folder / PORT_FILE);
    if (!bytes || !is_valid_utf8(*bytes)) return std::to_string(DEFAULT_SERVICE_PORT);
    constexpr const char* blanks = " \t\r\n\v\f";
    auto first = bytes->find_first_not_of(blanks);
    // A blank file gives an empty text, not the default port.
    if (first == std::string::npos) return "";
    auto last = bytes->find_last_not_of(blanks);
    // For " 9000\n" first is 1 and last is 4, so 4 characters are kept.
    return bytes->substr(first, last - first + 1);
}

std::string format_path_error(const fs::path& path, const std::string& error) { return path.string() + ": " + error; }

std::string format_start_service_error(const std::string& error) { return "starting the service: " + error; }

}  // namespace vorn
