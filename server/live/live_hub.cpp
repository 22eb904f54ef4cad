/*
 * Broadcasts live messages by framing each once into a shared ring, then waking the subscribers,
 * which pull frames at their own pace. A message's place is a sequence number: ring index plus
 * `first_seq`, so a receiver needs only the number it wants next. One mutex guards ring, sequence
 * and wakers; the atomic receiver count lets a publish with no listeners return before
 * serialising.
 */
#include "server/live/live_hub.hpp"

#include "server/live/ws_frames.hpp"

namespace vorn {

struct LiveHub::Impl {
    std::mutex mutex;
    std::deque<SharedFrame> ring;      // the newest CAPACITY messages
    std::uint64_t first_seq = 0;       // sequence number of ring.front()
    std::uint64_t next_id = 1;
    // Shared, so a publish copies pointers, not the functions, before it calls them unlocked.
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> wakers;
    std::atomic<std::size_t> receivers{0};
};

LiveHub::LiveHub() : impl_(std::make_shared<Impl>()) {}

void LiveHub::publish(const Json& message) const {
    // Skipping leaves the sequence as it is; that loses nothing for later subscribers, who start
    // at the ring's end anyway.
    if (impl_->receivers.load(std::memory_order_acquire) == 0) return;
    auto frame = std::make_shared<LiveFrame>();
    std::string text = to_compact(message);
    frame->bytes.reserve(text.size() + 10);
    append_ws_frame(frame->bytes, WsOpcode::text, text);
    // A 200-byte text gives 204 bytes, so the header is 4 and text() starts there.
    frame->header = frame->bytes.size() - text.size();
    // One list per publishing thread, kept between calls: publishing allocates nothing for it.
    thread_local std::vector<std::shared_ptr<const std::function<void()>>> wake;
    wake.clear();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ring.push_back(std::move(frame));
        if (impl_->ring.size() > CAPACITY) {
            impl_->ring.pop_front();
            // Moves with every pop to keep index plus `first_seq` true: after message 1025 the
            // front is number 1.
            ++impl_->first_seq;
        }
        for (auto& [id, w] : impl_->wakers) wake.push_back(w);
    }
    // Runs unlocked, so a waker may use the hub. One may still run just after its receiver is
    // gone; the shared pointer keeps the function alive.
    for (auto& w : wake) (*w)();
    wake.clear();
}

std::unique_ptr<LiveHub::Receiver> LiveHub::subscribe(std::function<void()> wake) const {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t id = impl_->next_id++;
    impl_->wakers.emplace(id, std::make_shared<const std::function<void()>>(std::move(wake)));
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
    std::vector<SharedFrame> one;
    // A byte limit of 1 still yields a frame, because the first is taken whatever its size.
    if (take_frames(one, 1, 1) == 0) return std::nullopt;
    return std::make_shared<const std::string>(one.front()->text());
}

std::size_t LiveHub::Receiver::take_frames(std::vector<SharedFrame>& out, std::size_t max_count, std::size_t max_bytes) {
    std::lock_guard lock(impl_->mutex);
    if (next_ < impl_->first_seq) next_ = impl_->first_seq;  // lagged: skip what was lost
    std::uint64_t end = impl_->first_seq + impl_->ring.size();
    std::size_t taken = 0, bytes = 0;
    // Bytes are checked before a frame is added, so the last one may overshoot `max_bytes`.
    while (next_ < end && taken < max_count && (taken == 0 || bytes < max_bytes)) {
        const SharedFrame& frame = impl_->ring[next_ - impl_->first_seq];
        bytes += frame->bytes.size();
        out.push_back(frame);
        ++next_;
        ++taken;
    }
    return taken;
}

}  // namespace vorn
