// At most so many of one kind of costly work at once (camera encoders): a permit is taken
// when one starts and given back when its holder goes, on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vorn {

class ConcurrencyLimit : public std::enable_shared_from_this<ConcurrencyLimit> {
public:
    // Held while the work runs; moving it hands the place on.
    class Permit {
    public:
        explicit Permit(std::shared_ptr<ConcurrencyLimit> limit) : limit_(std::move(limit)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                limit_ = std::move(other.limit_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        void release() {
            if (limit_) limit_->in_use_.fetch_sub(1);
            limit_.reset();
        }
        std::shared_ptr<ConcurrencyLimit> limit_;
    };

    // Make it with std::make_shared: permits keep it alive.
    explicit ConcurrencyLimit(std::size_t limit) : limit_(limit) {}

    // A permit, or nullopt when `limit` are out already.
    std::optional<Permit> try_take() {
        std::size_t used = in_use_.load();
        do {
            if (used >= limit_) return std::nullopt;
        } while (!in_use_.compare_exchange_weak(used, used + 1));
        return Permit(shared_from_this());
    }

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const { return in_use_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> in_use_{0};
};

}  // namespace vorn
