/*
 * Decides where uploaded files go and what they are called, decodes their base64 and lists the
 * stored models. A raw name passes through sanitize_upload_name first, and model_file_name or
 * image_file_name then makes sure of the extension. Listing runs the other way: list_model_names
 * puts the folder's entries through filter_glb_entry and sorts what remains, and
 * build_model_list_entries turns those names into JSON rows. The functions keep no state between
 * calls.
 */
#include "server/content/uploads.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "common/utf8.hpp"
#include "server/auth/auth_text.hpp"
#include "server/data/folder_source.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Lower case and without the dot, because image_file_name compares them with a lowered extension.
constexpr std::string_view ALLOWED_IMAGE_EXTENSIONS[] = {"jpg", "png", "gif", "svg", "jpeg", "webp"};

// A value that isn't valid UTF-8 counts as unset and gives the fallback.
fs::path folder_from_env(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && is_valid_utf8(value)) return fs::path(value);
    return fs::path(fallback);
}

// Changes A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

fs::path models_folder() { return folder_from_env("VORN_MODELS_DIR", "models"); }
fs::path images_folder() { return folder_from_env("VORN_IMAGES_DIR", "images"); }

// Other characters are dropped, not replaced: "../a.glb" becomes "..a.glb", which has no separator
// left to leave the folder with. Spaces inside the name stay.
std::string sanitize_upload_name(std::string_view raw, std::string_view fallback) {
    std::string kept;
    for (char c : raw) {
        bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == ' ' || c == '_' || c == '.' || c == '-') kept += c;
    }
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

int base64_digit(char c) {
    // A table: uploads look up every digit of files of hundreds of MiB, where branches mispredict.
    static constexpr std::array<signed char, 256> digits = [] {
        std::array<signed char, 256> table{};
        // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    // Plain char may be signed; without the cast a byte from 0x80 up would index before the table.
    return digits[static_cast<unsigned char>(c)];
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        // Padding only at the end of the last group: "xx==" or "xxx=".
        int padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        int digits[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4 - padding; ++i) {
            digits[i] = base64_digit(text[at + i]);
            if (digits[i] < 0) return std::nullopt;
        }
        // Four digits of six bits make three bytes: "TWE=" has digits 19, 22, 4 and 0, so the
        // group is 0x4D6100 and gives "Ma".
        std::uint32_t group = (std::uint32_t(digits[0]) << 18) | (std::uint32_t(digits[1]) << 12) |
                              (std::uint32_t(digits[2]) << 6) | std::uint32_t(digits[3]);
        out += static_cast<char>(group >> 16);
        if (padding == 2) {
            if (group & 0xFFFF) return std::nullopt;  // bits the last digit carries beyond the byte
            break;
        }
        out += static_cast<char>((group >> 8) & 0xFF);
        if (padding == 1) {
            // The same rule for two bytes: "TWF=" leaves 0x40 in the low byte and is refused, so
            // each byte string has just one accepted spelling.
            if (group & 0xFF) return std::nullopt;
            break;
        }
        out += static_cast<char>(group & 0xFF);
    }
    return out;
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
