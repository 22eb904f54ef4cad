// The test's own small MQTT 3.1.1 client on a real broker: it plays the device (or Frigate, or
// Zigbee2MQTT) on the far side of the broker, publishing what the driver should read and taking
// what the driver publishes. A reader thread collects the PUBLISH packets it is sent.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/drivers/support/mqtt_packets.hpp"

namespace vorn::drivers_test {

class MqttPeer {
public:
    using tcp = boost::asio::ip::tcp;
    static constexpr std::chrono::milliseconds kWaitLimit{5000};

    MqttPeer(unsigned short port, const std::string& client_id) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        reader_ = std::thread([this] { read_loop(); });
        write(mqtt_connect(client_id));
        if (!wait([this] { return connacked_; })) throw std::runtime_error("the broker did not answer CONNECT");
    }
    ~MqttPeer() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        reader_.join();
    }
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Subscribes at QoS 0 and waits for the broker's SUBACK.
    void subscribe(const std::string& filter) {
        std::size_t acked;
        {
            std::lock_guard lock(mutex_);
            acked = subacks_;
        }
        write(mqtt_subscribe(next_packet_id_++, filter));
        if (!wait([&] { return subacks_ > acked; })) throw std::runtime_error("no SUBACK for " + filter);
    }

    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        write(mqtt_publish(topic, payload, retain));
    }

    // The payload of the next message on `topic` not taken yet; nullopt when none comes in time.
    std::optional<std::string> next_message(const std::string& topic, std::chrono::milliseconds timeout = kWaitLimit) {
        std::optional<std::string> found;
        wait(
            [&] {
                for (auto& m : messages_) {
                    if (m.taken || m.topic != topic) continue;
                    m.taken = true;
                    found = m.payload;
                    return true;
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    struct Message {
        std::string topic;
        std::string payload;
        bool taken = false;
    };

    void write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    template <class Holds>
    bool wait(Holds holds, std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, holds);
    }

    std::string read_exactly(std::size_t n) {
        std::string bytes(n, '\0');
        boost::asio::read(socket_, boost::asio::buffer(bytes));
        return bytes;
    }

    // Whole packets until the socket closes; the broker is trusted, so lengths are taken as given.
    void read_loop() {
        try {
            for (;;) {
                auto first = static_cast<std::uint8_t>(read_exactly(1)[0]);
                std::size_t length = 0;
                for (std::size_t shift = 0;; shift += 7) {
                    auto digit = static_cast<std::uint8_t>(read_exactly(1)[0]);
                    length |= std::size_t(digit & 0x7F) << shift;
                    if (!(digit & 0x80)) break;
                }
                std::string body = read_exactly(length);
                std::lock_guard lock(mutex_);
                if (first >> 4 == 2) connacked_ = true;
                if (first >> 4 == 9) ++subacks_;
                if (first >> 4 == 3 && body.size() >= 2) {
                    std::size_t topic_end = 2 + ((std::uint8_t(body[0]) << 8) | std::uint8_t(body[1]));
                    std::size_t payload_start = topic_end + (((first >> 1) & 3) ? 2 : 0);
                    if (payload_start <= body.size())
                        messages_.push_back({body.substr(2, topic_end - 2), body.substr(payload_start)});
                }
                changed_.notify_all();
            }
        } catch (const boost::system::system_error&) {
            // closed: by the destructor, or by the broker
        }
    }

    boost::asio::io_context io_;
    tcp::socket socket_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connacked_ = false;
    std::size_t subacks_ = 0;
    std::vector<Message> messages_;
    std::uint16_t next_packet_id_ = 1;
};

}  // namespace vorn::drivers_test
