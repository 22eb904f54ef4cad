// Uploaded 3D models and images: plain files in the models and images folders, served by the static
// file handler under "/models/" and "/images/". Names are cleaned so that they can only ever name a
// file of that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_types.hpp"
#include "common/json.hpp"

namespace vorn {

inline constexpr std::size_t MODEL_UPLOAD_LIMIT = 314'572'800;  // 300 MiB of request body
inline constexpr std::size_t IMAGE_UPLOAD_LIMIT = 52'428'800;   // 50 MiB

// `VORN_MODELS_DIR` / `VORN_IMAGES_DIR` as given, else "models" / "images" in the working folder.
// Read anew on every use.
std::filesystem::path models_folder();
std::filesystem::path images_folder();

// ASCII letters, digits, space, "_", "." and "-": what a cleaned name keeps.
bool is_upload_name_char(char c);

// Keeps the characters above, trims spaces at both ends; `fallback` when nothing is left.
std::string sanitize_upload_name(std::string_view raw, std::string_view fallback);

bool is_glb_name(std::string_view name);

// The stored name of an upload: cleaned, with ".glb" (models) or ".png" (images of another
// extension) appended where needed.
std::string model_file_name(std::string_view raw);
std::string image_file_name(std::string_view raw);

// The model files of the folder, sorted by bytes; empty when the folder can't be read.
std::vector<std::string> list_model_names(const std::filesystem::path& folder);

// The entry's name when it is valid UTF-8 and ends with ".glb" in any case.
std::optional<std::string> filter_glb_entry(const std::filesystem::directory_entry& entry);

// [{"name", "url": "/models/<name>"}, ...]
Json build_model_list_entries(const std::vector<std::string>& names);

}  // namespace vorn
