/*
 * Counts open sockets under one mutex, in all and per session; a taken place lowers the same
 * counts when it is destroyed, so both limits hold across threads.
 */
#include "server/live/live_socket_places.hpp"

namespace vorn {

std::optional<LiveSocketPlaces::Place> LiveSocketPlaces::try_take(const std::optional<std::string>& session) {
    {
        std::lock_guard lock(mutex_);
        if (total_ >= limits_.total) return std::nullopt;
        if (session) {
            auto& count = per_session_[*session];
            if (count >= limits_.per_session) return std::nullopt;
            ++count;
        }
        ++total_;
    }
    return Place(shared_from_this(), session);
}

void LiveSocketPlaces::give_back(const std::optional<std::string>& session) {
    std::lock_guard lock(mutex_);
    --total_;
    if (!session) return;
    auto it = per_session_.find(*session);
    // The entry goes with the session's last socket, or the map would grow with every session ever
    // seen.
    if (it != per_session_.end() && --it->second == 0) per_session_.erase(it);
}

std::size_t LiveSocketPlaces::in_use() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace vorn
