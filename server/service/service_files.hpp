// The service's data folder and the files in it that the installer and the supervisor know by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn {

inline constexpr const char* SERVICE_NAME = "vornix";
inline constexpr const char* PORT_FILE = "port";
inline constexpr const char* LOG_FILE = "vorn.log";
inline constexpr const char* NEW_EXECUTABLE = ".vorn-server.new";
inline constexpr const char* OLD_EXECUTABLE = ".vorn-server.old";
inline constexpr std::uint16_t DEFAULT_SERVICE_PORT = 8090;
// Names the data folder; install writes it into the service's unit, so the service finds the folder chosen.
inline constexpr const char* DATA_FOLDER_VARIABLE = "VORN_SERVICE_DIR";

// `VORN_SERVICE_DIR` when set (tests, packagers), else "/var/lib/vornix".
std::filesystem::path data_folder();

// The value after the first "--port" anywhere in the arguments; 8090 without one or for a value that
// is no port. `PORT` is not looked at: the service keeps the port it was installed with.
std::uint16_t install_port(const std::vector<std::string>& args);

// The "port" file's text, trimmed, passed on to the server unchecked; "8090" when it can't be read.
std::string saved_port_text(const std::filesystem::path& folder);

// "{path}: {error}"
std::string format_path_error(const std::filesystem::path& path, const std::string& error);
std::string format_start_service_error(const std::string& error);

}  // namespace vorn
