// How many "/ws" sockets may be open at once, in all and per session: each holds buffers and a hub
// receiver, so a client that opens sockets without end would otherwise grow the server without end.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn {

struct LiveSocketLimits {
    std::size_t total = 512;        // a building's worth of pages
    std::size_t per_session = 32;   // one browser's tabs and the frames inside them
};

class LiveSocketPlaces : public std::enable_shared_from_this<LiveSocketPlaces> {
public:
    // Held while a socket is open; given back when it goes, on any thread.
    class Place {
    public:
        Place(std::shared_ptr<LiveSocketPlaces> places, std::optional<std::string> session)
            : places_(std::move(places)), session_(std::move(session)) {}
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() {
            if (places_) places_->give_back(session_);
        }

    private:
        std::shared_ptr<LiveSocketPlaces> places_;
        std::optional<std::string> session_;
    };

    // Make it with std::make_shared: places keep it alive.
    explicit LiveSocketPlaces(LiveSocketLimits limits) : limits_(limits) {}

    // A place for a socket of `session` (none counts against the total only), or nullopt when
    // the total or that session's share is taken.
    std::optional<Place> try_take(const std::optional<std::string>& session);

    std::size_t in_use() const;

private:
    void give_back(const std::optional<std::string>& session);

    const LiveSocketLimits limits_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t, std::less<>> per_session_;
};

}  // namespace vorn
