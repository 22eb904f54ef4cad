// A stream layer between the connection and the WebSocket library that shows every byte read to
// WsFrameLimits; once a header broke the limits, the next read fails with message_too_big.
// Writes pass straight through.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/streams/ws_frame_limits.hpp"

namespace vorn {

template <class NextLayer>
class WsFrameWatch {
public:
    using next_layer_type = std::remove_reference_t<NextLayer>;
    using executor_type = boost::beast::executor_type<next_layer_type>;

    template <class... Args>
    explicit WsFrameWatch(std::shared_ptr<WsFrameLimits> limits, Args&&... args)
        : limits_(std::move(limits)), next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class MutableBuffers>
    struct ReadOp {
        WsFrameWatch* watch;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                if (watch->limits_->violation()) {
                    boost::system::error_code refused = boost::beast::websocket::error::message_too_big;
                    boost::asio::post(watch->next_.get_executor(),
                                      boost::beast::bind_front_handler(std::move(self), refused, std::size_t(0)));
                    return;
                }
                watch->next_.async_read_some(buffers, std::move(self));
                return;
            }
            // A broken limit fails the next read, so the library still sees these bytes: they
            // may end the handshake and hold frames it has to read first.
            if (n > 0) watch->inspect(boost::beast::buffers_prefix(n, buffers));
            self.complete(ec, n);
        }
    };

    template <class Buffers>
    void inspect(const Buffers& read) {
        for (auto piece : boost::beast::buffers_range_ref(read))
            if (!limits_->feed(static_cast<const std::uint8_t*>(piece.data()), piece.size())) return;
    }

    std::shared_ptr<WsFrameLimits> limits_;
    NextLayer next_;
};

// Closing the WebSocket tears down the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, WsFrameWatch<NextLayer>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WsFrameWatch<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vorn
