// A push service on loopback for the delivery tests: HTTPS with a certificate of the test PKI, and
// a browser's side of each message. It decrypts every request with the subscriber's key, checks the
// VAPID token and the headers, and answers with the status it is told (0: never answers).
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_parse.hpp"
#include "server/push/base64url.hpp"
#include "server/push/p256.hpp"
#include "server/push/push_encryption.hpp"
#include "common/json.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Throws std::bad_variant_access when the text does not decode, so it takes text that is expected
// to be well formed.
inline Bytes from_b64(std::string_view text) { return std::get<Bytes>(decode_base64url(text)); }
// Reads two digits a byte, so "ff00" gives 255, 0. An odd last digit is dropped.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
inline std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A browser's push subscription: its key pair and auth secret.
struct Subscriber {
    Bytes secret = make_p256_secret();
    // Built from secret, which must stay declared above it because members are initialized in
    // declaration order.
    PKey key = p256_private_key(secret);
    Bytes auth = [] {
        Bytes a(16);
        RAND_bytes(a.data(), 16);
        return a;
    }();

    // The keys object in the shape that add_push_subscription takes, with the public point
    // uncompressed and both values in unpadded base64url.
    Json keys() const {
        Json k = Json::object();
        k["p256dh"] = encode_base64url(p256_public_point(key.get()));
        k["auth"] = encode_base64url(auth);
        return k;
    }
};

// What the browser does with a message (RFC 8291 section 3.4, RFC 8188): the payload, or why not.
inline std::variant<std::string, std::string> decrypt_push_message(const Bytes& body, EVP_PKEY* device,
                                                                   const Bytes& auth) {
    using Failed = std::variant<std::string, std::string>;
    // The index is named because both alternatives are std::string, and a plain conversion would
    // be ambiguous.
    auto fail = [](std::string why) { return Failed(std::in_place_index<1>, std::move(why)); };
    // The fixed part is 16 bytes of salt, 4 of record size and 1 of key length. It must be there
    // before the offsets below are read.
    if (body.size() < 21) return fail("short header");
    Bytes salt(body.begin(), body.begin() + 16);
    // Big-endian, so 00 00 10 00 reads as 4096.
    std::uint32_t rs = (body[16] << 24) | (body[17] << 16) | (body[18] << 8) | body[19];
    std::size_t idlen = body[20];
    // Leaves at least a 16-byte tag after the sender key, which keeps the subtraction for sealed
    // from wrapping below zero.
    if (body.size() < 21 + idlen + 16) return fail("short message");
    Bytes sender(body.begin() + 21, body.begin() + 21 + static_cast<long>(idlen));
    Bytes record(body.begin() + 21 + static_cast<long>(idlen), body.end());
    if (record.size() > rs) return fail("more than one record");
    PKey sender_key = p256_public_key(sender);
    if (!sender_key) return fail("bad sender key");
    auto ecdh = p256_ecdh_x(device, sender_key.get());
    // std::end of the literal lies past its terminating zero, so 14 bytes are copied. With two
    // 65-byte points the info comes to 144 bytes.
    Bytes info(std::begin("WebPush: info"), std::end("WebPush: info"));  // with its zero byte
    Bytes device_point = p256_public_point(device);
    // The device's point goes before the sender's. Both sides must use this order or they derive
    // different keys.
    info.insert(info.end(), device_point.begin(), device_point.end());
    info.insert(info.end(), sender.begin(), sender.end());
    // The auth secret is the HKDF salt here, so knowing the shared ECDH value alone does not give
    // the message keys.
    auto ikm = hkdf_sha256(auth, *ecdh, info, 32);
    // The length is given so that the view keeps the trailing zero: 27 characters and the zero
    // make 28. A view built from the bare literal would stop before it.
    auto cek = hkdf_sha256(salt, *ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    // Used as it comes, because the record number mixed into the nonce is 0 for the first record,
    // and only one record is accepted.
    auto nonce = hkdf_sha256(salt, *ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(record.size());
    int n = 0, tail = 0;
    std::size_t sealed = record.size() - 16;
    // The order matters: the tag must be set before EVP_DecryptFinal_ex, the call that checks it.
    // EVP_DecryptUpdate already writes plaintext, so plain must not be used until the whole chain
    // has succeeded.
    bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_128_gcm(), cek->data(), nonce->data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, record.data(), static_cast<int>(sealed)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, record.data() + sealed) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return fail("does not decrypt");
    plain.resize(static_cast<std::size_t>(n + tail));
    while (!plain.empty() && plain.back() == 0) plain.pop_back();  // padding
    // Padding zeros follow the delimiter, so "hi" 02 00 00 becomes "hi" 02 and then "hi". Zeros
    // that end the payload itself survive, because the 2 stops the stripping. A delimiter of 1
    // would announce further records.
    if (plain.empty() || plain.back() != 2) return fail("no last-record delimiter");
    plain.pop_back();
    return Failed(std::in_place_index<0>, as_text(plain));
}

// One request as the service saw it.
struct ReceivedPush {
    std::string target;
    std::string ttl, urgency, content_encoding, content_type;
    Bytes body;
    std::string payload;             // decrypted
    // Stays at its default if the header or token shape is refused first. It is filled before the
    // signature is checked, so read faults before relying on it.
    Json claims;                     // of the VAPID token
    std::string vapid_key;           // k=
    std::vector<std::string> faults;  // what the service would refuse
};

// Runs one thread that accepts and one more for each connection, all with blocking calls. mutex_
// guards the two vectors, and the status and stop flag are atomic so that a test can change them
// while threads run.
class PushServiceStandIn {
public:
    // cert is a file stem in the test PKI: "server" loads server.pem and server.key. Another stem
    // lets a test present a different certificate.
    PushServiceStandIn(const Subscriber& subscriber, std::string cert = "server")
        : subscriber_(subscriber), context_(asio::ssl::context::tls_server) {
        const auto& pki = TestPki::get();
        context_.use_certificate_chain_file(pki.path(cert + ".pem"));
        context_.use_private_key_file(pki.path(cert + ".key"), asio::ssl::context::pem);
        port_ = acceptor_.local_endpoint().port();
        // Started last, since the thread uses the TLS context and the acceptor as soon as a client
        // connects.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~PushServiceStandIn() {
        // Set before the connection below, whose only purpose is to wake the blocking accept so
        // that the loop sees the flag.
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        // Joined first, so that connections_ can no longer grow while it is walked. The lock is
        // not held for the joins, because a connection thread may still need it to record its
        // request. A silent connection ends only when its client lets go.
        accept_thread_.join();
        for (auto& t : connections_) t.join();
    }

    unsigned short port() const { return port_; }
    std::string endpoint(const std::string& path = "/push/sub-1") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The status of the next answers; 0 holds the connection without answering.
    void answer_with(unsigned status) { status_ = status; }

    // Returns a copy, so a test can look through it while more requests arrive.
    std::vector<ReceivedPush> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // TCP connections accepted so far, with or without a request on them.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        // Finished threads stay in the vector until destruction, so this is a running total and
        // not the number now open.
        return connections_.size();
    }

private:
    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            if (stopping_ || ec) return;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A client that rejects the certificate ends here: it counts in connections() but leaves
        // nothing in received().
        if (ec) return;
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
        // Bodies over 1048576 bytes make the read fail, and the request is then not recorded.
        parser.body_limit(1 << 20);
        bhttp::read(stream, buffer, parser, ec);
        if (ec) return;
        // Recorded before the answer is sent, so a test whose client has the response will find
        // the request in received().
        record(parser.get());
        unsigned status = status_;
        if (status == 0) {  // silence: wait for the client to give up
            char byte;
            // Reads from the TCP socket beneath TLS and returns when the client sends anything or
            // closes.
            stream.next_layer().read_some(asio::buffer(&byte, 1), ec);
            return;
        }
        bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(status), 11};
        response.set(bhttp::field::connection, "close");
        response.prepare_payload();
        bhttp::write(stream, response, ec);
        stream.shutdown(ec);
    }

    // Collects faults instead of stopping at the first, and stores the request even when it is
    // bad. The lock is taken only for the final append, so decryption does not hold up other
    // connections.
    void record(const bhttp::request<bhttp::vector_body<std::uint8_t>>& request) {
        ReceivedPush got;
        got.target = std::string(request.target());
        got.ttl = std::string(request["TTL"]);
        got.urgency = std::string(request["Urgency"]);
        got.content_encoding = std::string(request[bhttp::field::content_encoding]);
        got.content_type = std::string(request[bhttp::field::content_type]);
        got.body = request.body();
        if (request.method() != bhttp::verb::post) got.faults.push_back("not a POST");
        auto decrypted = decrypt_push_message(got.body, subscriber_.key.get(), subscriber_.auth);
        if (decrypted.index() == 0) got.payload = std::get<0>(decrypted);
        else got.faults.push_back("message: " + std::get<1>(decrypted));
        check_authorization(std::string(request[bhttp::field::authorization]), got);
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(got));
    }

    // "vapid t={jwt}, k={key}" with a token this service accepts (RFC 8292 section 2, 3).
    void check_authorization(const std::string& value, ReceivedPush& got) {
        const std::string prefix = "vapid t=";
        auto comma = value.find(", k=");
        // rfind at position 0 tests for the prefix without searching further.
        if (value.rfind(prefix, 0) != 0 || comma == std::string::npos) {
            got.faults.push_back("authorization: " + value);
            return;
        }
        // In "vapid t=a.b.c, k=K" the comma is at 13, so the token is the 5 characters from 8, and
        // the key starts at 17, past the 4 characters of ", k=".
        std::string token = value.substr(prefix.size(), comma - prefix.size());
        got.vapid_key = value.substr(comma + 4);
        auto first = token.find('.'), second = token.rfind('.');
        // Equal positions mean a single dot, as in "ab.cd", which leaves no signature part.
        if (first == std::string::npos || first == second) {
            got.faults.push_back("token has no three parts");
            return;
        }
        // Compared as text, so another member order or added spaces count as a fault even if the
        // JSON means the same.
        if (as_text(from_b64(token.substr(0, first))) != R"({"typ":"JWT","alg":"ES256"})")
            got.faults.push_back("token header");
        auto claims = parse_json_guarded(as_text(from_b64(token.substr(first + 1, second - first - 1))));
        if (auto* parsed = std::get_if<Json>(&claims)) got.claims = *parsed;
        else got.faults.push_back("claims are not JSON");
        PKey server_key = p256_public_key(from_b64(got.vapid_key));
        auto signature = decode_base64url(token.substr(second + 1));
        // The signature covers the text before the second dot, header and claims still encoded.
        // The key comes from the same request, so this ties the token to k= but does not show
        // whose key it is; vapid_key is kept for that comparison.
        if (!server_key || !std::holds_alternative<Bytes>(signature) ||
            !es256_verify(server_key.get(), token.substr(0, second), std::get<Bytes>(signature)))
            got.faults.push_back("token signature");
    }

    const Subscriber& subscriber_;
    asio::io_context io_;
    asio::ssl::context context_;
    // Needs io_ declared above it. Port 0 lets the system pick a free one, which the constructor
    // reads back.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    unsigned short port_ = 0;
    std::atomic<unsigned> status_{201};
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<ReceivedPush> received_;
};

}  // namespace vorn::test
