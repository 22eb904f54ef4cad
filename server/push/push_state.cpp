/*
 * Loads or creates the server's signing key at start, then keeps the device subscriptions in a
 * JSON file. init_push fills a PushState: both paths first, then the key, then the TLS client
 * configuration, and a failure at any step yields a text instead of a state. Adding and removing
 * subscriptions keeps no copy in memory: both take push_lock, read the file, change the map and
 * write it back. The load and save helpers don't lock by themselves, so their callers must hold
 * push_lock.
 */
#include "server/push/push_state.hpp"

#include <openssl/crypto.h>

#include <iostream>

#include "common/env_path.hpp"
#include "common/store_file.hpp"
#include "server/main/startup.hpp"
#include "server/push/base64url.hpp"
#include "server/push/p256.hpp"
#include "server/push/push_endpoint.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The scalar of a usable key file, or nothing (the file was then set aside and says why on stderr).
// The reasons name no part of the key.
std::optional<Bytes> read_private_scalar(const fs::path& path) {
    // Stays empty unless the callback accepts the document, which is what makes the caller create
    // a new key.
    std::optional<Bytes> scalar;
    load_json_store(path, [&](Json& doc) -> std::optional<std::string> {
        const Json* text = member(doc, "privateKey");
        if (!text || !text->is_string()) return std::string("no \"privateKey\" text");
        auto decoded = decode_base64url(text->get_ref<const std::string&>());
        Bytes* bytes = std::get_if<Bytes>(&decoded);
        bool usable = bytes && is_p256_scalar(*bytes);
        if (!usable) {
            // Text that decodes but isn't a usable scalar may still be most of a real key, so its
            // bytes are wiped too.
            if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
            return std::string("\"privateKey\" is not a P-256 private key");
        }
        scalar = std::move(*bytes);
        return std::nullopt;
    });
    return scalar;
}

// A key file someone copied in with wider permissions is made owner-only again.
void keep_owner_only(const fs::path& path) {
    std::error_code ec;
    auto perms = fs::status(path, ec).permissions();
    if (ec) return;
    // Tests the group and other bits alone: 0600 is left as it is, while 0644 has its read bits
    // removed and becomes 0600.
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
        fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
}

// The same map with `device_id` gone and the last entry in its place.
Json without_entry(const Json& map, const std::string& device_id) {
    Json out = Json::object();
    // An empty map has no last entry, and std::prev on its end would be undefined.
    if (map.empty()) return out;
    auto last = std::prev(map.end());
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key() == device_id) {
            // Removing b from a, b, c, d writes a, d, c. When the removed entry is itself the
            // last, nothing takes its place.
            if (it != last) out[last.key()] = *last;
        } else if (it != last) {
            out[it.key()] = *it;
        }
    }
    return out;
}

}  // namespace

std::string resolve_push_data_path(const std::string& file_name) {
    return (resolve_config_path().parent_path() / file_name).string();
}

namespace {

std::variant<std::shared_ptr<PushState>, std::string> make_push_state() {
    auto push = std::make_shared<PushState>();
    push->key_path = path_from_env("VORN_VAPID_FILE", resolve_push_data_path("vapid_keys.json"));
    push->subscriptions_path = path_from_env("VORN_PUSH_SUBS_FILE", resolve_push_data_path("push_subscriptions.json"));

    std::optional<Bytes> scalar = read_private_scalar(push->key_path);
    // Remembered before the scalar is filled in, because it later decides between writing the file
    // and checking its permissions.
    bool made = !scalar;
    if (made) scalar = make_p256_secret();
    push->private_key = p256_private_key(*scalar);
    if (!push->private_key) return std::string("the VAPID key could not be used");
    // Derived from the private key, so a "publicKey" in the file that doesn't match it has no
    // effect.
    push->public_key = encode_base64url(p256_public_point(push->private_key.get()));
    if (made) {
        Json doc = Json::object();
        doc["publicKey"] = push->public_key;
        doc["privateKey"] = encode_base64url(*scalar);
        std::string text = to_pretty(doc);
        // A key that can't be stored stops the start: the next start would make another, and
        // browsers tie a subscription to the public key it was made with.
        std::string error = write_file_atomic(push->key_path, text, FileAccess::OwnerOnly);
        OPENSSL_cleanse(text.data(), text.size());
        if (!error.empty()) {
            OPENSSL_cleanse(scalar->data(), scalar->size());
            return push->key_path.string() + ": " + error;
        }
        std::cout << "[push] made a new VAPID key pair in " << push->key_path.string() << "\n" << std::flush;
    } else {
        keep_owner_only(push->key_path);
    }
    OPENSSL_cleanse(scalar->data(), scalar->size());

    // Comes after the key is on disk, so a failure here leaves a key that the next start reads
    // again.
    auto tls = tls::tls_client_configs(true);
    if (auto* error = std::get_if<std::string>(&tls)) return *error;
    push->tls = std::get<std::shared_ptr<const tls::TlsClientConfig>>(tls);
    return push;
}

}  // namespace

// Turns standard exceptions into the same error text as ordinary failures, so the caller has one
// kind of failure to handle.
std::variant<std::shared_ptr<PushState>, std::string> init_push() {
    try {
        return make_push_state();
    } catch (const std::exception& e) {  // the random source failed, or memory ran out
        return std::string(e.what());
    }
}

Json load_push_subscriptions(const PushState& push) {
    // Remains an empty object unless the callback replaces it, so callers can search and extend
    // the result without checking it.
    Json map = Json::object();
    load_json_store(push.subscriptions_path, [&](Json& doc) -> std::optional<std::string> {
        if (!doc.is_object()) return std::string("not a JSON object");
        map = std::move(doc);
        return std::nullopt;
    });
    return map;
}

void save_push_subscriptions(const PushState& push, const Json& subscriptions) {
    write_file_atomic(push.subscriptions_path, to_pretty(subscriptions));
}

std::optional<std::string> add_push_subscription(PushState& push, const std::string& device_id,
                                                 const std::string& endpoint, const Json& keys) {
    // Endpoint and sizes are checked before locking, so refused input never causes a read of the
    // file. The limits are inclusive: an endpoint of exactly 2048 bytes passes.
    if (!is_storable_push_endpoint(endpoint, push.test_allow_loopback)) return std::string(PUSH_ENDPOINT_REFUSED);
    if (endpoint.size() > PUSH_MAX_ENDPOINT_BYTES || to_compact(keys).size() > PUSH_MAX_KEYS_BYTES)
        return std::string("push subscription too large");
    std::lock_guard lock(push.push_lock);
    Json map = load_push_subscriptions(push);
    // With 1000 devices stored, a known device can still renew its subscription; a new one is
    // turned away.
    if (!map.contains(device_id) && map.size() >= PUSH_MAX_SUBSCRIPTIONS) return std::string("too many push subscriptions");
    Json entry = Json::object();
    entry["endpoint"] = endpoint;
    entry["keys"] = keys;
    map[device_id] = std::move(entry);
    save_push_subscriptions(push, map);
    return std::nullopt;
}

void remove_push_subscription(PushState& push, const std::string& device_id) {
    std::lock_guard lock(push.push_lock);
    Json map = load_push_subscriptions(push);
    if (!map.contains(device_id)) return;
    save_push_subscriptions(push, without_entry(map, device_id));
}

// The reference points into the state, so it must not outlive it.
const std::string& push_public_key(const PushState& push) { return push.public_key; }

}  // namespace vorn
