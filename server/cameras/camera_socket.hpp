// The camera socket "/camera-ws?url=<rtsp address>": one ffmpeg per socket turns the camera's
// RTSP stream into fragmented MP4, sent to the page as binary messages as ffmpeg writes it.
// Problems reach the page as {"type":"error","error":...} text messages before the close.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/http_types.hpp"

namespace vorn {

struct AppState;

http::UpgradeHandler open_camera_socket(std::shared_ptr<AppState> state);

// The source address a query asks for, or the plain text that refuses it (answered with 400).
struct CameraRefusal {
    std::string text;
};
std::variant<std::string, CameraRefusal> camera_source_from_query(std::string_view query);

}  // namespace vorn
