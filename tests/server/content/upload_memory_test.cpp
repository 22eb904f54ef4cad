// Big models and images over a real loopback server: an upload is spooled and decoded a piece at a
// time and a download is sent a piece at a time, so the server's memory grows by a few buffers, not
// by the file; and an upload that trickles in holds no other back. The clients here stream too: the
// process's resident size is the server's plus a few client buffers.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "content_fixture.hpp"
#include "tests/support/resident_memory.hpp"

namespace vorn {
namespace {

using test::ContentTest;
using test::Reply;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;
// Pieces of the test data: a multiple of three, so each piece's base64 needs no padding.
constexpr std::size_t DATA_PIECE = 3 * 256 * 1024;

using test::resident_bytes;

// The highest resident size seen while it runs, sampled every few milliseconds.
class PeakResident {
public:
    PeakResident() : baseline_(resident_bytes()), peak_(baseline_), sampler_([this] {
        while (!stop_) {
            std::size_t now = resident_bytes();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~PeakResident() { stop(); }
    // How far above the start it went.
    std::size_t growth() {
        stop();
        return peak_ > baseline_ ? peak_ - baseline_ : 0;
    }

private:
    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    std::size_t baseline_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// Deterministic bytes of any length, made a piece at a time.
class TestData {
public:
    explicit TestData(std::uint64_t seed) : state_(seed | 1) {}
    std::string next(std::size_t n) {
        std::string out(n, '\0');
        for (char& c : out) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            c = static_cast<char>(state_ >> 32);
        }
        return out;
    }

private:
    std::uint64_t state_;
};

// FNV-1a, fed a piece at a time.
struct Fnv {
    std::uint64_t value = 1469598103934665603ull;
    void add(std::string_view bytes) {
        for (unsigned char c : bytes) value = (value ^ c) * 1099511628211ull;
    }
};

std::string base64(std::string_view bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                              (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                              std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(group >> shift) & 63];
    }
    return out;
}

// One model upload written by hand: the head, then the JSON body a piece at a time.
class StreamingUpload {
public:
    StreamingUpload(unsigned short port, const std::string& name, std::size_t data_bytes, std::uint64_t seed)
        : socket_(io_), data_(seed), left_(data_bytes) {
        EXPECT_EQ(data_bytes % 3, 0u) << "the data's base64 has no padding";
        prefix_ = R"({"filename":")" + name + R"(","dataBase64":")";
        std::size_t length = prefix_.size() + data_bytes / 3 * 4 + 2;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::string head = "POST /api/glb-upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        asio::write(socket_, asio::buffer(head + prefix_));
    }
    // Sends at least `bytes` more of the file's data (as base64), in whole groups of three bytes: a
    // piece whose base64 ends half way would send less than the head's length promised.
    void send_data(std::size_t bytes) {
        while (bytes > 0 && left_ > 0) {
            std::size_t n = std::min({(bytes + 2) / 3 * 3, left_, DATA_PIECE});
            std::string piece = data_.next(n);
            hash.add(piece);
            asio::write(socket_, asio::buffer(base64(piece)));
            bytes -= std::min(bytes, n);
            left_ -= n;
        }
    }
    // Sends the rest and reads the answer: status line and body.
    std::pair<unsigned, std::string> finish() {
        send_data(left_);
        asio::write(socket_, asio::buffer(std::string("\"}")));
        return read_reply(socket_);
    }
    static std::pair<unsigned, std::string> read_reply(tcp::socket& socket) {
        boost::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket, buffer, res);
        return {res.result_int(), res.body()};
    }
    tcp::socket& socket() { return socket_; }
    Fnv hash;

private:
    asio::io_context io_;
    tcp::socket socket_;
    TestData data_;
    std::size_t left_;
    std::string prefix_;
};

Fnv hash_file(const fs::path& path) {
    Fnv hash;
    std::ifstream in(path, std::ios::binary);
    std::string piece(MiB, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        hash.add(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    return hash;
}

std::size_t upload_temporaries(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(".upload-")) ++count;
    return count;
}

// A 64 MiB model: the old way held the body, the parsed text and the decoded file at once (well
// over three times the data); spooled and decoded in pieces the server grows by a few buffers.
TEST_F(ContentTest, ABigUploadIsDecodedWithoutHoldingIt) {
    constexpr std::size_t DATA = 48 * MiB;  // 64 MiB of base64
    PeakResident peak;
    StreamingUpload upload(port(), "big", DATA, 7);
    auto [status, body] = upload.finish();
    std::size_t growth = peak.growth();
    EXPECT_EQ(status, 200u) << body;
    EXPECT_EQ(body, R"({"ok":true,"url":"/models/big.glb"})");
    EXPECT_EQ(fs::file_size(folder / "models" / "big.glb"), DATA);
    EXPECT_EQ(hash_file(folder / "models" / "big.glb").value, upload.hash.value);
    EXPECT_LT(growth, 16 * MiB) << "the process grew by " << growth / MiB << " MiB";
    EXPECT_EQ(upload_temporaries(folder / "models"), 0u);
}

// Uploads that trickle in hold nothing another upload needs: with two of them stalled midway, a
// third is stored at once, and the two still finish whole. A client that gives up midway leaves no
// temporary file.
TEST_F(ContentTest, TricklingUploadsHoldNoOtherBack) {
    fs::create_directories(folder / "models");
    auto first = std::make_unique<StreamingUpload>(port(), "one", 3 * MiB, 1);
    auto second = std::make_unique<StreamingUpload>(port(), "two", 3 * MiB, 2);
    first->send_data(MiB);
    second->send_data(MiB);
    // Both are spooling, and now send nothing.
    ASSERT_TRUE(test::eventually([&] { return upload_temporaries(folder / "models") == 2; }));

    Reply third = post_json("/api/glb-upload", {{"filename", "three"}, {"dataBase64", "QUJD"}});
    EXPECT_EQ(third.status, 200u) << third.body;
    EXPECT_EQ(read_file_bytes(folder / "models" / "three.glb"), "ABC");
    StreamingUpload fourth(port(), "four", 3 * MiB, 4);
    EXPECT_EQ(fourth.finish().first, 200u);

    second.reset();  // gone midway
    EXPECT_TRUE(test::eventually([&] { return upload_temporaries(folder / "models") == 1; }));
    EXPECT_EQ(first->finish().first, 200u);
    EXPECT_EQ(hash_file(folder / "models" / "one.glb").value, first->hash.value);
    EXPECT_EQ(hash_file(folder / "models" / "four.glb").value, fourth.hash.value);
    EXPECT_FALSE(fs::exists(folder / "models" / "two.glb"));
    EXPECT_EQ(upload_temporaries(folder / "models"), 0u);
}

// A chunked body has no length to refuse up front: the limit stops it midway, while it is being
// spooled. Sends the head and a mebibyte-sized chunk at a time past `limit`, then reads the answer.
unsigned chunked_past_limit(unsigned short port, const std::string& target, std::size_t limit) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(MiB, ' ') + "\r\n";
    boost::system::error_code ec;
    for (std::size_t sent = 0; sent <= limit && !ec; sent += MiB) asio::write(socket, asio::buffer(chunk), ec);
    return StreamingUpload::read_reply(socket).first;
}

// However an upload ends, it leaves no temporary file behind and takes nothing from the next: each
// ending happens twice, and an upload after them is still taken.
TEST_F(ContentTest, HoweverAnUploadEndsItLeavesNothingBehind) {
    fs::create_directories(folder / "models");
    fs::create_directories(folder / "images");
    struct Ending {
        const char* name;
        std::function<void()> run;
    };
    const Ending endings[] = {
        {"the client is gone midway",
         [&] {
             auto upload = std::make_unique<StreamingUpload>(port(), "gone", 3 * MiB, 5);
             upload->send_data(MiB);
             ASSERT_TRUE(test::eventually([&] { return upload_temporaries(folder / "models") == 1; }));
             upload.reset();
             ASSERT_TRUE(test::eventually([&] { return upload_temporaries(folder / "models") == 0; }));
         }},
        {"a chunked body outgrows the limit",
         [&] { EXPECT_EQ(chunked_past_limit(port(), "/api/image-upload", 50 * MiB), 413u); }},
    };
    for (auto& ending : endings) {
        for (std::size_t i = 0; i < 2; ++i) ending.run();
        auto after = post_json("/api/glb-upload", {{"filename", "after"}, {"dataBase64", "QUJD"}});
        EXPECT_EQ(after.status, 200u) << ending.name << ": " << after.body;
    }
    EXPECT_EQ(upload_temporaries(folder / "models"), 0u);
    EXPECT_EQ(upload_temporaries(folder / "images"), 0u);
}

// Reads one GET on a fresh connection a piece at a time: the head, and the hash and size of the body.
struct Download {
    std::string head;
    Fnv hash;
    std::size_t size = 0;
};
Download download(unsigned short port, const std::string& target, const char* method = "GET") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    Download got;
    std::string piece(64 * 1024, '\0');
    bool in_body = false;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = socket.read_some(asio::buffer(piece), ec);
        if (ec) break;
        std::string_view bytes(piece.data(), n);
        if (!in_body) {
            got.head += bytes;
            auto end = got.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            bytes = std::string_view(got.head).substr(end + 4);
            std::string rest(bytes);
            got.head.resize(end + 4);
            got.hash.add(rest);
            got.size += rest.size();
            continue;
        }
        got.hash.add(bytes);
        got.size += bytes.size();
    }
    return got;
}

// Four downloads at once of a 64 MiB model: each is sent from the file a piece at a time, with the
// headers a whole read gave; HEAD tells the length and sends nothing.
TEST_F(ContentTest, BigModelsAreSentWithoutHoldingThem) {
    constexpr std::size_t SIZE = 64 * MiB;
    fs::create_directories(folder / "models");
    Fnv expected;
    {
        std::ofstream out(folder / "models" / "house.glb", std::ios::binary);
        TestData data(11);
        for (std::size_t i = 0; i < SIZE / MiB; ++i) {
            std::string piece = data.next(MiB);
            expected.add(piece);
            out << piece;
        }
    }
    PeakResident peak;
    std::vector<Download> downloads(4);
    std::vector<std::thread> clients;
    for (auto& d : downloads) clients.emplace_back([&d, this] { d = download(port(), "/models/house.glb"); });
    for (auto& c : clients) c.join();
    std::size_t growth = peak.growth();
    for (auto& d : downloads) {
        EXPECT_TRUE(d.head.starts_with("HTTP/1.1 200")) << d.head;
        EXPECT_NE(d.head.find("Content-Length: " + std::to_string(SIZE) + "\r\n"), std::string::npos) << d.head;
        EXPECT_NE(d.head.find("Content-Type: model/gltf-binary\r\n"), std::string::npos) << d.head;
        EXPECT_NE(d.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << d.head;
        EXPECT_EQ(d.size, SIZE);
        EXPECT_EQ(d.hash.value, expected.value);
    }
    EXPECT_LT(growth, 16 * MiB) << "the process grew by " << growth / MiB << " MiB";

    Download head = download(port(), "/models/house.glb", "HEAD");
    EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200")) << head.head;
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(SIZE) + "\r\n"), std::string::npos) << head.head;
    EXPECT_EQ(head.size, 0u);
}

}  // namespace
}  // namespace vorn
