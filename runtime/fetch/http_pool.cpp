#include "runtime/fetch/http_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vorn::fetch {

void Connection::close() {
    boost::system::error_code ec;
    transport().socket().close(ec);
}

bool Connection::looks_open() {
    auto& socket = transport().socket();
    if (!socket.is_open()) return false;
    // A peek that would block means nothing arrived: no FIN, no reset, no stray bytes.
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ConnectionPool::ConnectionPool(boost::asio::io_context& io, std::chrono::steady_clock::duration idle_limit)
    : sweeper_(io), idle_limit_(idle_limit) {}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
    drop_expired();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        auto connection = std::move(it->connection);
        idle_.erase(std::next(it).base());
        if (connection->looks_open()) return connection;
        return take(key);  // that one went stale; an older one may still be good
    }
    return nullptr;
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<Connection> connection) {
    if (closed_ || !connection) return;
    auto same_key = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.key == key; });
    if (static_cast<std::size_t>(same_key) >= kMaxIdlePerKey) {
        auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.key == key; });
        idle_.erase(oldest);
    }
    idle_.push_back({key, std::move(connection), std::chrono::steady_clock::now()});
    arm_sweep();
}

void ConnectionPool::close_all() {
    closed_ = true;
    idle_.clear();
    sweeper_.cancel();
}

void ConnectionPool::drop_expired() {
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front().since >= idle_limit_) idle_.pop_front();
}

void ConnectionPool::arm_sweep() {
    if (sweep_armed_ || closed_ || idle_.empty()) return;
    sweep_armed_ = true;
    sweeper_.expires_at(idle_.front().since + idle_limit_);
    sweeper_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        auto pool = weak.lock();
        if (!pool) return;
        pool->sweep_armed_ = false;
        pool->drop_expired();
        pool->arm_sweep();
    });
}

}  // namespace vorn::fetch
