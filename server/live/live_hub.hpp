// One-to-many broadcast of live messages to every open "/ws" socket.
// A ring of the newest 1024 texts: a slow page loses old messages instead of slowing publishers.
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

#include "common/json.hpp"

namespace vorn {

using SharedText = std::shared_ptr<const std::string>;

class LiveHub {
public:
    static constexpr std::size_t CAPACITY = 1024;

    class Receiver;

    LiveHub();

    // Serialises and broadcasts; does nothing at all when no socket listens. Any thread.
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

    // The next message, or nullopt when none is waiting. A receiver that fell more than
    // CAPACITY messages behind skips to the oldest one still held.
    std::optional<SharedText> try_recv();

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
