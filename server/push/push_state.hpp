// Web Push: the server's VAPID key pair ("vapid_keys.json") and each device's push subscription
// ("push_subscriptions.json"). Sending a notification lives in push_delivery.hpp.
#pragma once

#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "runtime/tls/tls_config.hpp"
#include "common/json.hpp"

namespace vorn {

// One per process, made once at start; immutable afterwards apart from the subscriptions file,
// which is only ever touched under `push_lock`.
struct PushState {
    std::string public_key;               // uncompressed P-256 point, base64url without padding (87 characters)
    std::shared_ptr<EVP_PKEY> private_key;  // the VAPID signing key; never printed
    std::filesystem::path key_path;
    std::filesystem::path subscriptions_path;
    std::mutex push_lock;  // serialises every read-modify-write of the subscriptions file

    // Where delivery tasks run; set by start-up once the runtime exists. Without one nothing is sent.
    boost::asio::any_io_executor executor;
    // The HTTPS client's trust: the runtime's verifying client configuration.
    std::shared_ptr<const tls::TlsClientConfig> tls;
    // The contact a push service may write to about this server's traffic.
    std::string subject = "mailto:admin@vorn.invalid";
    // Whole-request limit: connect, TLS, sending and the answer.
    std::chrono::milliseconds request_limit{15000};
    // Told when a delivery task ends (tests wait on it): the device, the answer's status (0 when
    // none came) and the failure text (empty when delivered).
    std::function<void(const std::string& device_id, unsigned status, const std::string& error)> on_delivery_end;
    // TESTS ONLY: lets subscriptions and deliveries use a push service on this machine's loopback
    // (127/8, ::1, "localhost"), so that tests run against a real HTTPS peer. Nothing in the program
    // sets it and no request or file reaches it; private and link-local addresses stay refused.
    bool test_allow_loopback = false;
};

// The subscriptions file holds at most this many devices, so that it always reads back (the store
// reader takes objects of up to 10,000 members) and stays small enough to read on every push; a
// household has a few dozen devices.
inline constexpr std::size_t PUSH_MAX_SUBSCRIPTIONS = 1000;
// One subscription's parts: real endpoints are a few hundred bytes and real keys about 130.
inline constexpr std::size_t PUSH_MAX_ENDPOINT_BYTES = 2048;
inline constexpr std::size_t PUSH_MAX_KEYS_BYTES = 1024;

// The push state, or why there is none.
std::variant<std::shared_ptr<PushState>, std::string> init_push();

// That file in the intercom's data folder (the folder of the configuration file).
std::string resolve_push_data_path(const std::string& file_name);

// The subscriptions by device id; empty when the file is missing or unusable. Call under push_lock.
Json load_push_subscriptions(const PushState& push);
// Rewrites the file whole; a failure is ignored. Call under push_lock.
void save_push_subscriptions(const PushState& push, const Json& subscriptions);

// Stores the device's subscription (replacing an earlier one in its place), with the keys as given
// (they are checked when a push is sent). Returns why it was refused: an endpoint that is not an
// https:// URL of a public host, a subscription over the size limits, or a new device once the
// file is full.
std::optional<std::string> add_push_subscription(PushState& push, const std::string& device_id,
                                                 const std::string& endpoint, const Json& keys);
// Removes the device's subscription; the file is not written when it has none.
void remove_push_subscription(PushState& push, const std::string& device_id);

// The VAPID public key text handed to pages.
const std::string& push_public_key(const PushState& push);

}  // namespace vorn
