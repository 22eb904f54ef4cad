/*
 * Waits for one wake-up, treating closing and cancellation as ordinary returns.
 */
#include "common/async_queue.hpp"

namespace vorn {

asio::awaitable<void> WakeSignal::wait() {
    if (closed()) co_return;
    auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace vorn
