#include "server/cameras/ffmpeg_command.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/ascii_text.hpp"
#include "common/utf8.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM_NAME = "ffmpeg";

// What RTSP needs beneath it: the control connection (tcp, tls for rtsps), the media (rtp over
// udp, or interleaved on the control connection). Nothing that reads files or fetches from the web,
// whatever a server's answers or redirects name.
constexpr const char* RTSP_PROTOCOLS = "rtsp,rtsps,rtp,udp,tcp,tls";

bool has_entry(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

std::string lower_case_scheme(std::string source) {
    auto separator = source.find("://");
    if (separator == std::string::npos) return source;
    for (std::size_t i = 0; i < separator; ++i) source[i] = ascii_lower_char(source[i]);
    return source;
}

std::string find_ffmpeg() {
    if (const char* given = std::getenv("VORN_FFMPEG"); given && is_valid_utf8(given)) return given;
    if (const char* path = std::getenv("PATH")) {
        std::string_view folders = path;
        while (!folders.empty()) {
            auto colon = folders.find(':');
            std::string_view folder = folders.substr(0, colon);
            folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
            // An empty entry would mean the working folder: no program is taken from there.
            if (folder.empty()) continue;
            fs::path candidate = fs::path(folder) / PROGRAM_NAME;
            if (has_entry(candidate)) return candidate.string();
        }
    }
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
        fs::path candidate = fs::path(folder) / PROGRAM_NAME;
        if (has_entry(candidate)) return candidate.string();
    }
    return PROGRAM_NAME;
}

std::vector<std::string> ffmpeg_arguments(const std::string& source) {
    return {"-protocol_whitelist", RTSP_PROTOCOLS,
            "-rtsp_transport", "tcp",
            "-i", source,
            "-an",
            "-c:v", "libx264",
            "-preset", "ultrafast",
            "-tune", "zerolatency",
            "-profile:v", "high",
            "-pix_fmt", "yuv420p",
            "-g", "16",
            "-force_key_frames", "expr:gte(t,n_forced*1)",
            "-f", "mp4",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof+dash",
            "-frag_duration", "1000000",
            "-reset_timestamps", "1",
            "pipe:1"};
}

std::optional<std::string> camera_address_refusal(std::string_view source) {
    std::string lowered = lower_case_scheme(std::string(source.substr(0, 8)));
    if (!lowered.starts_with("rtsp://") && !lowered.starts_with("rtsps://"))
        return "url must be an rtsp:// or rtsps:// address";
    // A NUL would cut the argument short; line breaks and other controls belong in no address.
    for (unsigned char c : source)
        if (c < 0x20 || c == 0x7f) return "url holds a control character";
    return std::nullopt;
}

}  // namespace vorn
