// The Google Cast driver against a scripted Cast device: a TLS peer with a self-signed certificate
// made at test time, speaking length-prefixed CastMessage frames built and read by the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/runtime/tls_socket/tls_device.hpp"

namespace vorn::drivers_test {
namespace {

const std::string kConnectionNs = "urn:x-cast:com.google.cast.tp.connection";
const std::string kHeartbeatNs = "urn:x-cast:com.google.cast.tp.heartbeat";
const std::string kReceiverNs = "urn:x-cast:com.google.cast.receiver";

// ---- CastMessage, written from the protocol buffer's field list.

std::string varint(std::uint64_t value) {
    // Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes AC
    // 02. Zero still gives one byte, which the two numeric fields in frame() rely on.
    std::string out;
    while (value > 0x7F) {
        out += char((value & 0x7F) | 0x80);
        value >>= 7;
    }
    return out + char(value);
}

// The tag joins the field number with wire type 2, the length-delimited one: field 2 gives 0x12.
std::string text_field(int field, const std::string& text) { return varint(field << 3 | 2) + varint(text.size()) + text; }

std::string frame(const std::string& source, const std::string& destination, const std::string& ns, const std::string& json) {
    std::string body = varint(1 << 3) + varint(0) + text_field(2, source) + text_field(3, destination) + text_field(4, ns) +
                       varint(5 << 3) + varint(0) + text_field(6, json);
    // The length in front is high byte first and counts the body without its own four bytes. Field
    // order matters as well, because the tests compare the driver's frames byte for byte.
    std::uint32_t n = body.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// What the driver sends, as the device expects it.
std::string from_driver(const std::string& destination, const std::string& ns, const std::string& json) {
    return frame("sender-vorn", destination, ns, json);
}
std::string from_device(const std::string& ns, const std::string& json) { return frame("receiver-0", "sender-vorn", ns, json); }

// The device's side: after the handshake its thread runs the stream's io_context, reading whole
// frames the driver sent (which the test takes in order) and writing what the test hands it.
class CastDevice {
public:
    CastDevice() : device_("selfsigned") {
        device_.serve([this](test::ServerStream& stream) { run(stream); });
    }
    ~CastDevice() {
        std::unique_lock lock(mutex_);
        // On an open session the close is posted, so that the stream is used only on the device's
        // thread. With no session yet, closing_ makes run() return at once if a handshake still
        // completes. Holding the lock keeps run() from clearing stream_ between the check and the
        // post.
        if (stream_) boost::asio::post(stream_->get_executor(), [this] { stop(); });
        else closing_ = true;
    }
    unsigned short port() const { return device_.port(); }

    void write(std::string bytes) {
        std::unique_lock lock(mutex_);
        // Lets a test write before the handshake is done. If no session comes within 5 s, or it
        // has already ended, the bytes are dropped silently.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return stream_ != nullptr || ended_; });
        if (!stream_) return;
        boost::asio::post(stream_->get_executor(), [this, bytes = std::move(bytes)]() mutable {
            outgoing_.push_back(std::move(bytes));
            // Starts a write only when none is running; otherwise the running one's handler picks
            // up the new entry. Two async_write calls at once on one stream could mix their bytes.
            if (outgoing_.size() == 1) write_next();
        });
    }
    // The next frame from the driver, skipping its heartbeat pings unless asked for them.
    std::optional<std::string> next_frame(bool with_pings = false) {
        const std::string ping = from_driver("receiver-0", kHeartbeatNs, R"({"type":"PING"})");
        std::unique_lock lock(mutex_);
        for (;;) {
            // Frames that arrived before the session ended are still handed out. The result is
            // nullopt once the queue is empty and the session over, or after 5 s with nothing new.
            if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !frames_.empty() || ended_; })) return std::nullopt;
            if (frames_.empty()) return std::nullopt;
            std::string f = std::move(frames_.front());
            frames_.pop_front();
            if (with_pings || f != ping) return f;
        }
    }
    bool wait_ended() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    }

private:
    void run(test::ServerStream& stream) {
        {
            // Checking closing_ and setting stream_ under one lock leaves the destructor no gap:
            // either it sees the stream or this sees closing_.
            std::lock_guard lock(mutex_);
            if (closing_) return;
            stream_ = &stream;
        }
        changed_.notify_all();
        // The first read has to be pending before io.run(), which returns as soon as it has no
        // work.
        read_next();
        auto& io = static_cast<boost::asio::io_context&>(stream.get_executor().context());
        // A context that ran out of work earlier counts as stopped, and run() would return at once
        // on it, so that state is cleared first.
        io.restart();
        io.run();
        // The stream is only borrowed from the caller, so the pointer is cleared under the lock
        // before this returns. Setting ended_ then releases a test waiting for a frame or for a
        // session to write to.
        std::lock_guard lock(mutex_);
        stream_ = nullptr;
        ended_ = true;
        changed_.notify_all();
    }
    void read_next() {
        stream_->async_read_some(boost::asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return stop();
            // One read may bring part of a frame or several, so bytes gather here until a length
            // and its whole body are present. What is left over waits for the next read.
            received_.append(chunk_, n);
            std::lock_guard lock(mutex_);
            while (received_.size() >= 4) {
                // Going through uint8_t keeps bytes of 0x80 and up from spreading their sign over
                // the higher bits.
                std::uint32_t length = std::uint32_t(std::uint8_t(received_[0])) << 24 | std::uint8_t(received_[1]) << 16 |
                                       std::uint8_t(received_[2]) << 8 | std::uint8_t(received_[3]);
                if (received_.size() < 4 + length) break;
                frames_.push_back(received_.substr(0, 4 + length));
                received_.erase(0, 4 + length);
            }
            changed_.notify_all();
            // Runs with mutex_ held, which can't deadlock: Asio never calls a handler from inside
            // the call that starts the operation, so the next one takes the lock only after this
            // one has let go.
            read_next();
        });
    }
    void write_next() {
        // The buffer only points at the front string, so that string must stay in the queue until
        // the handler pops it. A push_back on a deque doesn't move it.
        boost::asio::async_write(*stream_, boost::asio::buffer(outgoing_.front()), [this](boost::system::error_code ec, std::size_t) {
            if (ec) return stop();
            outgoing_.pop_front();
            if (!outgoing_.empty()) write_next();
        });
    }
    void stop() {
        boost::system::error_code ignored;
        stream_->next_layer().close(ignored);  // ends the pending read; run() returns
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> outgoing_, frames_;  // outgoing_: the device thread's only
    std::string received_;
    char chunk_[4096];
    test::ServerStream* stream_ = nullptr;
    bool closing_ = false, ended_ = false;
    test::TlsDevice device_;  // last: its thread stops before the rest goes
};

Json cast_config(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

TEST(GoogleCast, SessionStatusActionsAndHeartbeat) {
    FastClock fast(50);  // the 5 s heartbeat comes every 100 ms
    CastDevice device;
    RunningDriver driver("google-cast", cast_config(device.port()));
    EXPECT_EQ(device.next_frame(), from_driver("receiver-0", kConnectionNs, R"({"type":"CONNECT"})"));
    EXPECT_EQ(device.next_frame(), from_driver("receiver-0", kReceiverNs, R"({"type":"GET_STATUS","requestId":1})"));
    EXPECT_TRUE(driver.events.wait_log("[google-cast] CASTV2 TLS connected"));
    EXPECT_EQ(device.next_frame(true), from_driver("receiver-0", kHeartbeatNs, R"({"type":"PING"})"));

    // Two frames in one block, then one frame split over two blocks.
    const std::string status = R"({"type":"RECEIVER_STATUS","requestId":1,"status":{"volume":{"level":0.456,"muted":true},)"
                               R"("applications":[{"appId":"CC1AD845","transportId":"web-7"}]}})";
    device.write(from_device(kHeartbeatNs, R"({"type":"PING"})") + from_device(kReceiverNs, status));
    std::string media = from_device("urn:x-cast:com.google.cast.media", R"({"type":"MEDIA_STATUS","status":[]})");
    // The first 9 bytes are the four length bytes and five of the body, so the driver has to keep
    // a part frame until the rest is written below, while it already handles the two frames before
    // it.
    device.write(media.substr(0, 9));
    EXPECT_EQ(device.next_frame(), from_driver("receiver-0", kHeartbeatNs, R"({"type":"PONG"})"));
    // The level is shown as a whole percentage: 0.456 is 45.6, rounded to 46.
    EXPECT_TRUE(driver.events.wait_state("volume.level", std::nullopt, 46));
    EXPECT_TRUE(driver.events.wait_state("volume.muted", std::nullopt, true));
    EXPECT_TRUE(driver.events.wait_state("app.id", std::nullopt, "CC1AD845"));
    device.write(media.substr(9));
    ASSERT_TRUE(driver.events.wait([](auto& events) { return !test::emitted(events, "message").empty(); }));
    EXPECT_EQ(driver.events.emitted("message")[0].params.value_or(nullptr),
              (Json{{"namespace", "urn:x-cast:com.google.cast.media"}, {"payload", {{"type", "MEDIA_STATUS"}, {"status", Json::array()}}}}));
    ASSERT_EQ(driver.events.emitted("status").size(), 1u);
    EXPECT_EQ(driver.events.emitted("status")[0].params.value_or(nullptr)["status"]["applications"][0]["transportId"], "web-7");

    // Receiver requests go to the platform with the next request id; "send" to the app's transport.
    const std::vector<std::tuple<std::string, Json, std::string>> calls = {
        {"setVolume", {{"value", 150}}, from_driver("receiver-0", kReceiverNs, R"({"type":"SET_VOLUME","volume":{"level":1},"requestId":2})")},
        {"setVolume", {{"value", 25}}, from_driver("receiver-0", kReceiverNs, R"({"type":"SET_VOLUME","volume":{"level":0.25},"requestId":3})")},
        {"mute", {}, from_driver("receiver-0", kReceiverNs, R"({"type":"SET_VOLUME","volume":{"muted":true},"requestId":4})")},
        {"unmute", {}, from_driver("receiver-0", kReceiverNs, R"({"type":"SET_VOLUME","volume":{"muted":false},"requestId":5})")},
        {"launchApp", {{"appId", "233637DE"}}, from_driver("receiver-0", kReceiverNs, R"({"type":"LAUNCH","appId":"233637DE","requestId":6})")},
        {"launchApp", {}, from_driver("receiver-0", kReceiverNs, R"({"type":"LAUNCH","appId":"CC1AD845","requestId":7})")},
        {"stopApp", {}, from_driver("receiver-0", kReceiverNs, R"({"type":"STOP","requestId":8})")},
        {"send", {{"namespace", "urn:x-cast:com.google.cast.media"}, {"payload", R"({"type":"GET_STATUS","requestId":99})"}},
         from_driver("web-7", "urn:x-cast:com.google.cast.media", R"({"type":"GET_STATUS","requestId":99})")}};
    for (auto& [action, params, expected] : calls) {
        SCOPED_TRACE(action + " " + params.dump());
        ASSERT_TRUE(driver.call(action, params).ok);
        EXPECT_EQ(device.next_frame(), expected);
    }
    ASSERT_TRUE(driver.call("send", {{"namespace", "urn:x"}, {"payload", "{oops"}}).ok);
    EXPECT_TRUE(driver.events.wait_log("[google-cast] send: invalid JSON payload - "));
    ASSERT_TRUE(driver.call("stopApp").ok);  // the refused send wrote nothing: the next frame is this one
    EXPECT_EQ(device.next_frame(), from_driver("receiver-0", kReceiverNs, R"({"type":"STOP","requestId":9})"));
}

TEST(GoogleCast, DropsOddFramesAndFindsTheNextFrameAfterAnImpossibleLength) {
    CastDevice device;
    RunningDriver driver("google-cast", cast_config(device.port()));
    ASSERT_TRUE(device.next_frame());
    ASSERT_TRUE(device.next_frame());
    // No namespace, a payload that isn't JSON, an unknown wire type: all dropped without a word.
    device.write(frame("receiver-0", "sender-vorn", "", R"({"type":"PING"})") +
                 from_device(kReceiverNs, "not json") + std::string("\0\0\0\x02\x0D\x01", 6) +
                 from_device("urn:x-cast:mark", R"({"n":1})"));
    // In the third frame the tag 0x0D is field 1 with wire type 5. The marker frame comes last in
    // the block, so when its message is the only one, the three before it were passed over.
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "message").size() == 1; }));
    EXPECT_EQ(driver.events.emitted("message")[0].params.value_or(nullptr)["namespace"], "urn:x-cast:mark");

    // A frame claiming 2 GiB is not waited for, and the session stays: reading goes on at the next
    // frame, in the same block or a later one.
    const std::string next = from_device("urn:x-cast:mark", R"({"n":2})");
    device.write(std::string("\x7F\xFF\xFF\xFF", 4) + std::string(100, 'x') + next);
    // This filler is harder to tell from a frame, as 0x12 is also the tag of field 2. The block
    // ends 5 bytes into the next frame, after its length and one byte of body, so the search has
    // to keep a start that isn't complete yet.
    device.write(std::string("\x40\x00\x00\x00", 4) + std::string(30, '\x12') + next.substr(0, 5));
    device.write(next.substr(5));
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "message").size() == 3; }));
    EXPECT_EQ(driver.events.emitted("message")[2].params.value_or(nullptr)["payload"], (Json{{"n", 2}}));
    device.write(from_device(kHeartbeatNs, R"({"type":"PING"})"));
    EXPECT_EQ(device.next_frame(), from_driver("receiver-0", kHeartbeatNs, R"({"type":"PONG"})"));
    EXPECT_TRUE(driver.events.errors().empty());
    // A zero wait looks only at what is logged by now, so it has to come after the PONG, which
    // shows that the driver got through everything written before.
    EXPECT_FALSE(driver.events.wait_log("[google-cast] CASTV2 connection closed", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vorn::drivers_test
