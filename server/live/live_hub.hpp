// One-to-many broadcast of live messages to every open "/ws" socket.
// A ring of the newest 1024 messages: a slow page loses old messages instead of slowing publishers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vorn {

using SharedText = std::shared_ptr<const std::string>;

// A published message as every page's socket sends it: one finished WebSocket text frame, made once
// and shared by all of them.
struct LiveFrame {
    std::string bytes;        // the frame: its header, then the text
    std::size_t header = 0;   // the header's length
    std::string_view text() const { return std::string_view(bytes).substr(header); }
};
using SharedFrame = std::shared_ptr<const LiveFrame>;

class LiveHub {
public:
    static constexpr std::size_t CAPACITY = 1024;

    class Receiver;

    LiveHub();

    // Serialises, frames and broadcasts; does nothing at all when no socket listens. Any thread.
    void publish(const Json& message) const;

    // A receiver sees every message published after this call. `wake` is called (on the
    // publisher's thread) after each publish; it must be cheap and must not block.
    std::unique_ptr<Receiver> subscribe(std::function<void()> wake) const;

    std::size_t receiver_count() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class LiveHub::Receiver {
public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The next message's text, or nullopt when none is waiting. A receiver that fell more than
    // CAPACITY messages behind skips to the oldest one still held.
    std::optional<SharedText> try_recv();

    // Appends the waiting messages' frames to `out`, oldest first, under one lock: at most
    // `max_count`, and no more once `max_bytes` are taken (one at least). Skips as try_recv does.
    // Returns how many were appended.
    std::size_t take_frames(std::vector<SharedFrame>& out, std::size_t max_count, std::size_t max_bytes);

private:
    friend class LiveHub;
    Receiver(std::shared_ptr<LiveHub::Impl> impl, std::uint64_t id, std::uint64_t next) : impl_(std::move(impl)), id_(id), next_(next) {}
    std::shared_ptr<LiveHub::Impl> impl_;
    std::uint64_t id_;
    std::uint64_t next_;
};

inline LiveHub live_hub_new() { return LiveHub(); }
inline void live_publish(const LiveHub& hub, const Json& message) { hub.publish(message); }

}  // namespace vorn
