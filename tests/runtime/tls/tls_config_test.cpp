// The two TLS client configurations against a real TLS peer (openssl s_server) serving
// certificates made at test time, and the verifiers on their own.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <thread>

#include "runtime/tls/tls_config_testing.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"

namespace vorn::tls {
namespace {

using vorn::test::OpensslServer;
using vorn::test::TestPki;
namespace asio = boost::asio;

// Builds a new configuration on each call, unlike the shared ones from tls_client_configs. The
// build gives a variant, and std::get throws when it holds the other alternative, so a failed
// build ends the test there instead of passing on a null pointer.
std::shared_ptr<const TlsClientConfig> config_for(bool verify) {
    // The test CA is trusted the way a user would add one: through SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
    // The build comes after the variable is set, so a trust store loaded from here on finds the
    // test CA.
    auto built = build_tls_client_config(verify);
    return std::get<std::shared_ptr<const TlsClientConfig>>(built);
}

// Connects and shakes hands; "" on success, else the failure text.
std::string handshake(const TlsClientConfig& config, unsigned short port, const std::string& server_name) {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, config.context());
    // The TCP connection goes to loopback whatever `server_name` says. A name such as
    // "example.com" is therefore never looked up; it matters only for the check against the
    // certificate.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Preparation has to come before the handshake: it ties the configuration and the expected
    // name to this stream, and a verifying configuration refuses a stream that skipped it. EXPECT
    // is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(prepare_tls_stream(stream, config, server_name), "");
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return ec ? tls_stream_failure_text(stream, ec) : "";
}

// One certificate and the name the client asks for. `extra` holds further arguments for the
// server. There is no field for the accept-any outcome, because that is expected to succeed in
// each case.
struct PeerCase {
    const char* served;
    std::vector<std::string> extra;
    const char* name;
    std::string verify_on;  // failure text with verification, "" for success
};

TEST(TlsConfig, VerifyingAndAcceptAnyAgainstRealPeers) {
    const auto& pki = TestPki::get();
    std::vector<PeerCase> cases = {
        {"server", {}, "localhost", ""},
        {"server", {}, "127.0.0.1", ""},
        {"server", {}, "example.com", std::string(kNotValidForNameText)},
        {"wrongname", {}, "localhost", std::string(kNotValidForNameText)},
        {"expired", {}, "localhost", std::string(kExpiredText)},
        {"unknown", {}, "localhost", std::string(kUnknownIssuerText)},
        {"selfsigned", {}, "localhost", "self-signed certificate"},
        // Sent with another certificate, the platform's own failure stays.
        {"selfsigned", {"-cert_chain", pki.path("untrusted-ca.pem")}, "localhost", std::string(kUnknownIssuerText)},
    };
    auto verifying = config_for(true);
    auto accepting = config_for(false);
    for (const auto& c : cases) {
        // Each handshake gets a server of its own, so the outcome of the first cannot affect the
        // second.
        OpensslServer peer(OpensslServer::serving(c.served, c.extra));
        EXPECT_EQ(handshake(*verifying, peer.port(), c.name), c.verify_on) << c.served << " as " << c.name;
        OpensslServer peer2(OpensslServer::serving(c.served, c.extra));
        EXPECT_EQ(handshake(*accepting, peer2.port(), c.name), "") << c.served << " unverified";
    }
}

TEST(TlsConfig, ProcessSlotsAreSharedAndBuiltOnce) {
    // Set before the threads start, since changing the environment while another thread reads it
    // is a data race.
    setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
    // Each thread writes only its own element and the test reads them after the joins, so the
    // array needs no lock.
    std::shared_ptr<const TlsClientConfig> seen[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = std::get<std::shared_ptr<const TlsClientConfig>>(tls_client_configs(true)); });
    for (auto& t : threads) t.join();
    // The comparison is by address: equal contents in separately built objects would not pass.
    for (auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
    auto off = std::get<std::shared_ptr<const TlsClientConfig>>(tls_client_configs(false));
    EXPECT_NE(off.get(), seen[0].get());
    EXPECT_FALSE(off->verify());
    // The text shows the layering: the self-signed naming wraps the platform's verifier, while the
    // configuration without verification has no such wrapper.
    EXPECT_EQ(seen[0]->verifier().debug_text(), "NamesSelfSigned(PlatformVerifier(system trust store))");
    EXPECT_EQ(off->verifier().debug_text(), "AcceptAnyCert(openssl)");
}

// The served certificate is one that passes in the table above, so the missing prepare_tls_stream
// call is what makes this handshake fail. Only the presence of an error is checked, not its text.
TEST(TlsConfig, UnpreparedConnectionIsRefusedWhenVerifying) {
    auto verifying = config_for(true);
    OpensslServer peer(OpensslServer::serving("server"));
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, verifying->context());
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
}

// Issuer/subject comparison of the self-signed check on hand-made DER.
std::vector<std::uint8_t> tbs_cert(std::vector<std::uint8_t> issuer, std::vector<std::uint8_t> subject, bool version = true) {
    // The function returns the whole outer certificate, built from the inside out because each
    // length depends on the finished contents.
    std::vector<std::uint8_t> body;
    // The version is optional in a certificate. Without it the serial comes first, and the walk
    // has to find the issuer in both layouts.
    if (version) body.insert(body.end(), {0xA0, 0x03, 0x02, 0x01, 0x02});
    body.insert(body.end(), {0x02, 0x01, 0x01});  // serial
    body.insert(body.end(), {0x30, 0x00});        // algorithm
    body.push_back(0x30);
    // A single length byte works only for names shorter than 128 bytes; the callers pass at most
    // three.
    body.push_back(static_cast<std::uint8_t>(issuer.size()));
    body.insert(body.end(), issuer.begin(), issuer.end());
    body.insert(body.end(), {0x30, 0x00});  // validity
    body.push_back(0x30);
    body.push_back(static_cast<std::uint8_t>(subject.size()));
    body.insert(body.end(), subject.begin(), subject.end());
    // The 0x81 announces one separate length byte. With two names of three bytes and a version the
    // body is 22 bytes, so this also makes the walk read the long form.
    std::vector<std::uint8_t> tbs{0x30, 0x81, static_cast<std::uint8_t>(body.size())};
    tbs.insert(tbs.end(), body.begin(), body.end());
    tbs.insert(tbs.end(), {0x30, 0x00, 0x03, 0x01, 0x00});  // signature algorithm and value
    // Here two length bytes follow, high byte first. For the same example the contents are 30
    // bytes, written as 0 and 30, and the whole certificate is 34 bytes.
    std::vector<std::uint8_t> cert{0x30, 0x82, static_cast<std::uint8_t>(tbs.size() >> 8), static_cast<std::uint8_t>(tbs.size())};
    cert.insert(cert.end(), tbs.begin(), tbs.end());
    return cert;
}

TEST(TlsConfig, DerIssuerSubjectWalk) {
    EXPECT_TRUE(der_issuer_equals_subject(tbs_cert({1, 2, 3}, {1, 2, 3})));
    EXPECT_TRUE(der_issuer_equals_subject(tbs_cert({1, 2, 3}, {1, 2, 3}, false)));
    EXPECT_FALSE(der_issuer_equals_subject(tbs_cert({1, 2, 3}, {1, 2, 4})));  // one byte
    EXPECT_FALSE(der_issuer_equals_subject(tbs_cert({1, 2, 3}, {1, 2})));     // length
    auto whole = tbs_cert({1, 2, 3}, {1, 2, 3});
    // For the 34-byte example the cuts are 0, 1, 5, 17 and 33. The cut at 17 ends just before the
    // issuer. The cut at 33 leaves both names complete and equal, yet the answer must still be
    // false because the outer length runs past the data.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, whole.size() / 2, whole.size() - 1}) {
        std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(der_issuer_equals_subject(truncated)) << cut;
    }
    auto bad_length = whole;
    bad_length[1] = 0x85;  // five length bytes: not accepted
    EXPECT_FALSE(der_issuer_equals_subject(bad_length));
    // Real certificates.
    EXPECT_TRUE(der_issuer_equals_subject(TestPki::get().der("selfsigned.pem")));
    // Signed by the test CA, so issuer and subject differ.
    EXPECT_FALSE(der_issuer_equals_subject(TestPki::get().der("server.pem")));
}

// Calls the verifier directly, with no connection. The self_signed result is given only when the
// server sent nothing besides its own certificate; with a second one in the list the failure stays
// unknown_issuer.
TEST(TlsConfig, SelfSignedNamingNeedsALoneCertificate) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, TestPki::get().path("ca.pem").c_str());
    NamesSelfSigned verifier(std::make_shared<PlatformVerifier>(store));
    auto self = TestPki::get().der("selfsigned.pem");
    EXPECT_EQ(verifier.check_server_cert(self, {}, "localhost").failure, CertFailure::self_signed);
    EXPECT_EQ(verifier.check_server_cert(self, {TestPki::get().der("untrusted-ca.pem")}, "localhost").failure,
              CertFailure::unknown_issuer);
    // An address in square brackets, as written in a URL, has to match the same as the bare
    // address.
    EXPECT_TRUE(verifier.check_server_cert(TestPki::get().der("server.pem"), {}, "[127.0.0.1]").ok());
    // An empty name is a mismatch, not a request to skip the name check.
    EXPECT_EQ(verifier.check_server_cert(TestPki::get().der("server.pem"), {}, "").failure, CertFailure::not_valid_for_name);
    // The outer length is right, three bytes for three, but the contents are no certificate, so
    // the failure is the general one.
    std::vector<std::uint8_t> garbage{0x30, 0x03, 1, 2, 3};
    EXPECT_EQ(verifier.check_server_cert(garbage, {}, "localhost").failure, CertFailure::other);
}

}  // namespace
}  // namespace vorn::tls
