#include "server/live/live_hub.hpp"

#include <vector>

namespace vorn {

struct LiveHub::Impl {
    std::mutex mutex;
    std::deque<SharedText> ring;       // the newest CAPACITY messages
    std::uint64_t first_seq = 0;       // sequence number of ring.front()
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;
    std::atomic<std::size_t> receivers{0};
};

LiveHub::LiveHub() : impl_(std::make_shared<Impl>()) {}

void LiveHub::publish(const Json& message) const {
    if (impl_->receivers.load(std::memory_order_acquire) == 0) return;
    auto text = std::make_shared<const std::string>(to_compact(message));
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ring.push_back(std::move(text));
        if (impl_->ring.size() > CAPACITY) {
            impl_->ring.pop_front();
            ++impl_->first_seq;
        }
        wake.reserve(impl_->wakers.size());
        for (auto& [id, w] : impl_->wakers) wake.push_back(w);
    }
    for (auto& w : wake) w();
}

std::unique_ptr<LiveHub::Receiver> LiveHub::subscribe(std::function<void()> wake) const {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t id = impl_->next_id++;
    impl_->wakers.emplace(id, std::move(wake));
    impl_->receivers.fetch_add(1, std::memory_order_acq_rel);
    std::uint64_t next = impl_->first_seq + impl_->ring.size();
    return std::unique_ptr<Receiver>(new Receiver(impl_, id, next));
}

std::size_t LiveHub::receiver_count() const { return impl_->receivers.load(std::memory_order_acquire); }

LiveHub::Receiver::~Receiver() {
    std::lock_guard lock(impl_->mutex);
    impl_->wakers.erase(id_);
    impl_->receivers.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<SharedText> LiveHub::Receiver::try_recv() {
    std::lock_guard lock(impl_->mutex);
    if (next_ < impl_->first_seq) next_ = impl_->first_seq;  // lagged: skip what was lost
    std::uint64_t end = impl_->first_seq + impl_->ring.size();
    if (next_ >= end) return std::nullopt;
    SharedText text = impl_->ring[next_ - impl_->first_seq];
    ++next_;
    return text;
}

}  // namespace vorn
