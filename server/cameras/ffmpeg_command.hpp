// How a camera stream's ffmpeg is found and what it is told: read one RTSP source over TCP, drop
// the audio, encode low-latency H.264 and write fragmented MP4 to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// VORN_FFMPEG as given; else the first "ffmpeg" in a folder of PATH; else the first that exists of
// /opt/homebrew/bin, /usr/local/bin and /usr/bin; else the bare name, left to the program search.
std::string find_ffmpeg();

// The whole argument list (without the program itself) for one source address.
std::vector<std::string> ffmpeg_arguments(const std::string& source);

// Why a source address may not be handed to ffmpeg, or nullopt when it may: only rtsp:// and
// rtsps:// addresses (the scheme in any case), so a page can't make the server open its files or
// reach other protocols.
std::optional<std::string> camera_address_refusal(std::string_view source);

// The address with its scheme in lower case: schemes are case-insensitive, but ffmpeg knows
// "rtsp" and not "RTSP".
std::string lower_case_scheme(std::string source);

}  // namespace vorn
