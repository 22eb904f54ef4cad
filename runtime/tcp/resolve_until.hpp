// A name lookup with a deadline. A lookup stuck in the system resolver can't be stopped
// (getaddrinfo blocks a resolver thread); at the deadline the caller hears of a time-out and the
// late answer is dropped.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

// Completes with (error, results), beast::error::timeout when the deadline came first, on the
// handler's own executor. `ex` runs the lookup's and the timer's completions and must be a strand
// (or single-threaded), so that whichever comes first is the one that finishes.
template <class Token>
auto async_resolve_until(boost::asio::any_io_executor ex, std::string host, std::string service,
                         boost::asio::steady_timer::time_point deadline, Token&& token) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    using Results = tcp::resolver::results_type;
    auto initiate = [ex](auto handler, std::string host, std::string service, asio::steady_timer::time_point deadline) {
        using Handler = decltype(handler);
        struct Race {
            Race(asio::any_io_executor ex, Handler h) : resolver(ex), timer(ex), handler(std::move(h)) {}
            tcp::resolver resolver;
            asio::steady_timer timer;
            std::optional<Handler> handler;
            void finish(boost::system::error_code ec, Results results) {
                if (!handler) return;
                Handler h = std::move(*handler);
                handler.reset();
                timer.cancel();
                auto to = asio::get_associated_executor(h);
                asio::post(to, [h = std::move(h), ec, results = std::move(results)]() mutable {
                    std::move(h)(ec, std::move(results));
                });
            }
        };
        auto race = std::make_shared<Race>(ex, std::move(handler));
        race->timer.expires_at(deadline);
        race->timer.async_wait([race](boost::system::error_code ec) {
            if (!ec) race->finish(boost::beast::error::timeout, {});
        });
        race->resolver.async_resolve(host, service, [race](boost::system::error_code ec, Results results) {
            race->finish(ec, std::move(results));
        });
    };
    return asio::async_initiate<Token, void(boost::system::error_code, Results)>(initiate, token, std::move(host),
                                                                                  std::move(service), deadline);
}

}  // namespace vorn
