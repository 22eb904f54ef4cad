#include "server/content/uploads.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/ascii_text.hpp"
#include "common/env_path.hpp"
#include "common/utf8.hpp"
#include "server/data/folder_source.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Lower case and without the dot, because image_file_name compares them with a lowered extension.
constexpr std::string_view ALLOWED_IMAGE_EXTENSIONS[] = {"jpg", "png", "gif", "svg", "jpeg", "webp"};

}  // namespace

fs::path models_folder() { return path_from_env("VORN_MODELS_DIR", "models"); }
fs::path images_folder() { return path_from_env("VORN_IMAGES_DIR", "images"); }

bool is_upload_name_char(char c) { return is_ascii_alnum(c) || c == ' ' || c == '_' || c == '.' || c == '-'; }

std::string sanitize_upload_name(std::string_view raw, std::string_view fallback) {
    std::string kept;
    for (char c : raw)
        if (is_upload_name_char(c)) kept += c;
    auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return std::string(fallback);
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

// The size test must come first: size() - 4 is unsigned and would wrap around for a shorter name.
bool is_glb_name(std::string_view name) { return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".glb"; }

std::string model_file_name(std::string_view raw) {
    std::string name = sanitize_upload_name(raw, "model.glb");
    if (!is_glb_name(name)) name += ".glb";
    return name;
}

std::string image_file_name(std::string_view raw) {
    std::string name = sanitize_upload_name(raw, "image.png");
    auto dot = name.rfind('.');
    // Only the text after the last dot counts, and the name keeps its own case: "photo.JPG" is
    // returned as it is, while "notes.txt" becomes "notes.txt.png".
    if (dot != std::string::npos) {
        std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
        for (auto allowed : ALLOWED_IMAGE_EXTENSIONS)
            if (extension == allowed) return name;
    }
    return name + ".png";
}

std::optional<std::string> filter_glb_entry(const fs::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !is_glb_name(name)) return std::nullopt;
    return name;
}

std::vector<std::string> list_model_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : read_dir_filtered(folder))
        if (auto name = filter_glb_entry(entry)) names.push_back(std::move(*name));
    // Directory order is unspecified, so sorting keeps the list stable; by bytes, "B.glb" comes
    // before "a.glb".
    std::sort(names.begin(), names.end());
    return names;
}

Json build_model_list_entries(const std::vector<std::string>& names) {
    Json rows = Json::array();
    for (const std::string& name : names) {
        Json row = Json::object();
        row["name"] = name;
        row["url"] = "/models/" + name;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vorn
