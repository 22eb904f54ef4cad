// Completion handlers parked until another thread completes them: the waiting half of an
// asynchronous operation whose result comes from elsewhere (a driver thread's reply, a queue's
// producer).
//
// A parked handler belongs to the execution context of its own executor: completing it posts it
// there, never runs it on the completing thread. When that context shuts down first (an io_context
// destroyed while a coroutine waits), the handler is destroyed with it, and a later completion
// finds nothing to run, so nothing ever outlives its io_context or is posted to a dead one. While
// parked, a handler counts as work of its context, as any pending operation does.
// A signature that begins with an error_code supports per-operation cancellation: a cancelled
// handler completes with operation_aborted (and default values for the rest).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vorn {

namespace parking {

namespace asio = boost::asio;

struct Parked {
    virtual ~Parked() = default;
};

template <class... Args>
struct ParkedWith : Parked {
    // Posts the handler with `args` to its own executor.
    virtual void post(Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedHandler final : public ParkedWith<Args...> {
public:
    explicit ParkedHandler(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void post(Args... args) override {
        asio::post(work_, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    }

private:
    using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                            asio::execution::outstanding_work.tracked))>;
    WorkExecutor work_;  // keeps the context's run() going while the handler waits
    Handler handler_;
};

// The parked handlers of one execution context. Its lock is taken last: nothing that runs under
// it takes another lock of ours.
class Lot {
public:
    // Parks the handler under a new key; a handler parked while the context shuts down is dropped.
    std::uint64_t park(std::unique_ptr<Parked> parked) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            return 0;  // `parked` goes here, outside the lock
        }
        std::uint64_t key = ++last_key_;
        parked_.emplace(key, std::move(parked));
        return key;
    }

    // Posts the handler of `key` with `args`; false when it already completed, was cancelled or dropped.
    // Posted under the lock, so a context never receives a handler once its shutdown began.
    template <class... Args>
    bool complete(std::uint64_t key, Args... args) {
        std::lock_guard lock(mutex_);
        auto it = parked_.find(key);
        if (it == parked_.end()) return false;
        // Also released under the lock: its hold on the context's work.
        std::unique_ptr<Parked> parked = std::move(it->second);
        parked_.erase(it);
        static_cast<ParkedWith<Args...>&>(*parked).post(std::move(args)...);
        return true;
    }

    // Destroys every parked handler; later parks and completions do nothing.
    void close() {
        std::unordered_map<std::uint64_t, std::unique_ptr<Parked>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(parked_);
        }
        // Destroyed outside the lock: a coroutine frame may reach other parked handlers as it unwinds.
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t last_key_ = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Parked>> parked_;
};

// One Lot per execution context, closed when the context shuts down.
class LotService final : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit LotService(asio::execution_context& context)
        : asio::execution_context::service(context), lot(std::make_shared<Lot>()) {}

    // Shared with every parked completion, so a completion that comes after the context is gone
    // still finds a (closed) lot to ask.
    const std::shared_ptr<Lot> lot;

private:
    void shutdown() override { lot->close(); }
};

// Cancellation completes a handler whose signature begins with an error_code with
// operation_aborted and default values for the rest.
template <class... Args>
struct Cancellable : std::false_type {};
template <class... Rest>
struct Cancellable<boost::system::error_code, Rest...> : std::true_type {
    template <class Completion>
    static void cancel(const Completion& completion) {
        completion.complete(boost::system::error_code(boost::asio::error::operation_aborted), Rest{}...);
    }
};

}  // namespace parking

// The completing end of one parked handler with signature void(Args...). Copyable; the first
// complete() wins, later ones do nothing.
template <class... Args>
class ParkedCompletion {
public:
    ParkedCompletion() = default;

    // Parks `handler` in the execution context of its associated executor.
    template <class Handler>
    explicit ParkedCompletion(Handler handler) {
        namespace asio = boost::asio;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        lot_ = asio::use_service<parking::LotService>(context).lot;
        key_ = lot_->park(std::make_unique<parking::ParkedHandler<Handler, Args...>>(std::move(handler)));
        if constexpr (parking::Cancellable<Args...>::value) {
            if (slot.is_connected()) slot.template emplace<CancelHook>(*this);
        }
    }

    // Posts the handler with `args` to its executor; false when nothing waits any more.
    bool complete(Args... args) const { return lot_ && lot_->template complete<Args...>(key_, std::move(args)...); }

private:
    struct CancelHook {
        explicit CancelHook(ParkedCompletion completion) : parked(std::move(completion)) {}
        ParkedCompletion parked;
        void operator()(boost::asio::cancellation_type_t type) const {
            if (type == boost::asio::cancellation_type::none) return;
            parking::Cancellable<Args...>::cancel(parked);
        }
    };

    std::shared_ptr<parking::Lot> lot_;
    std::uint64_t key_ = 0;
};

}  // namespace vorn
