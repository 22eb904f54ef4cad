#include <boost/asio/post.hpp>

#include "runtime/host/host_msg.hpp"

namespace vorn {

bool HostChannel::send(HostMsg msg) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(msg));
    if (!wake_pending_ && waker_) {
        wake_pending_ = true;
        // Posted under the lock: close() takes the same lock, so nothing is posted after it.
        boost::asio::post(*io_, waker_);
    }
    return true;
}

std::optional<HostMsg> HostChannel::take() {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (queue_.empty()) return std::nullopt;
    HostMsg msg = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty() && waker_) {
        wake_pending_ = true;
        boost::asio::post(*io_, waker_);
    }
    return msg;
}

void HostChannel::close() {
    std::deque<HostMsg> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waker_ = nullptr;
        dropped.swap(queue_);
    }
    // Dropped outside the lock: a Call answers its waiter as it goes.
}

void HostChannel::attach(boost::asio::io_context& io, std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    io_ = &io;
    waker_ = std::move(waker);
    if (!queue_.empty() && !wake_pending_) {
        wake_pending_ = true;
        boost::asio::post(*io_, waker_);
    }
}

}  // namespace vorn
