// The configured cameras and how long a camera socket waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/json.hpp"
#include "server/util/concurrency_limit.hpp"

namespace vorn {

// How long a camera socket waits on ffmpeg and on the browser. The program uses these; tests
// shorten them.
struct CameraStreamTimings {
    // ffmpeg must bring its first video within this, or the socket is told the camera didn't answer.
    std::chrono::milliseconds first_video{std::chrono::seconds(10)};
    // After SIGTERM, ffmpeg has this long to end before it gets SIGKILL.
    std::chrono::milliseconds end_grace{std::chrono::seconds(2)};
    // Each message to the browser must be taken within this; a browser that stops reading is let go.
    std::chrono::milliseconds send_limit{std::chrono::seconds(30)};
};

// Each camera socket runs an ffmpeg that decodes and encodes video: past this many at once, a new
// socket is closed with a reason instead of starting one more.
inline constexpr std::size_t MAX_FFMPEG_CHILDREN = 16;

// The configured cameras ("cameras.json"): records kept exactly as the pages sent them. Camera
// records hold RTSP passwords, so the file is written owner-only.
struct CameraStore {
    std::filesystem::path path;
    std::mutex mutex;           // held across a change and the file write that follows it
    std::vector<Json> cameras;  // in file order
    CameraStreamTimings timings;
    std::shared_ptr<ConcurrencyLimit> ffmpeg_children = std::make_shared<ConcurrencyLimit>(MAX_FFMPEG_CHILDREN);
};

// The path from VORN_CAMERAS, else "cameras.json" in the working folder, like the other stores.
std::shared_ptr<CameraStore> load_camera_store();
std::shared_ptr<CameraStore> load_camera_store_from(std::filesystem::path path);

// Rewrites the file from the list; the caller holds the store's mutex.
void save_camera_list(const CameraStore& store);

}  // namespace vorn
