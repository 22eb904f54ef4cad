/*
 * Sends one encrypted Web Push notification to a stored device subscription and acts on the
 * answer. The caller only looks up the subscription under the push lock and builds a payload
 * trimmed to size; a detached coroutine then checks the keys, encrypts, signs a VAPID token and
 * makes the request. Failures on that path become a PushAnswer, with status 0 when no HTTP answer
 * came, and the task ends by removing the subscription or printing a line, then calling the
 * delivery hook if one is set.
 */
#include "server/push/push_delivery.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <iostream>

#include "common/utf8.hpp"
#include "runtime/fetch/http_client.hpp"
#include "server/push/p256.hpp"
#include "server/push/push_encryption.hpp"
#include "server/push/push_endpoint.hpp"
#include "server/push/push_request.hpp"
#include "server/push/vapid_token.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace asio = boost::asio;

namespace {

// A missing or non-string member reads as empty text. The result may refer into `object`, so it
// must not be kept longer than that.
const std::string& text_member(const Json& object, std::string_view key) {
    static const std::string empty;
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get_ref<const std::string&>() : empty;
}

std::string status_text(unsigned status) {
    std::string phrase = fetch::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

// Needs the first byte of a valid character: 0xE2 >> 4 is 0xE, so 3 bytes. A continuation byte
// would fall through to 4.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    return 4;
}

// The bytes one character takes inside a compact JSON string.
std::size_t escaped_size(std::string_view character) {
    unsigned char c = static_cast<unsigned char>(character[0]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    if (c < 0x20) return 6;
    return character.size();
}

// The longest prefix of valid UTF-8 `text` whose escaped form takes at most `budget` bytes.
std::string prefix_within(const std::string& text, std::size_t budget) {
    std::size_t used = 0, end = 0;
    while (end < text.size()) {
        std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
        std::size_t cost = escaped_size(std::string_view(text).substr(end, n));
        // Stops before the character that would overrun, so none is split: with a budget of 5,
        // costs of 1, 1 and 2 fit, and a 3-byte character after them is left out.
        if (used + cost > budget) break;
        used += cost;
        end += n;
    }
    return text.substr(0, end);
}

// Steps back over continuation bytes (10xxxxxx), then cuts the lead byte too: for "a" and a 3-byte
// character, `end` goes from 4 to 2 and the cut is at 1.
std::string drop_last_character(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xc0) == 0x80) --end;
    return text.substr(0, end > 0 ? end - 1 : 0);
}

// Device ids come from pages: a line break in one must not start a console line of its own.
std::string one_line(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// One notification; returns the answer's status (0 when none came) and the failure text.
asio::awaitable<PushAnswer> deliver(std::shared_ptr<PushState> push, const Json& subscription, const Json& payload) {
    const Json* endpoint_text = member(subscription, "endpoint");
    if (!endpoint_text || !endpoint_text->is_string()) co_return PushAnswer{0, "no endpoint"};
    const Json& keys = member_or_null(subscription, "keys");

    auto point = decode_base64url(text_member(keys, "p256dh"));
    const Bytes* device_key = std::get_if<Bytes>(&point);
    if (!device_key || !p256_public_key(*device_key)) co_return PushAnswer{0, "bad device key"};
    auto auth = decode_base64url(text_member(keys, "auth"));
    if (auto* error = std::get_if<std::string>(&auth)) co_return PushAnswer{0, *error};

    // Salt and ephemeral key are drawn anew for each message: the AES key and nonce are derived
    // from them, and AES-GCM must not repeat a nonce under one key.
    Bytes salt(kPushSaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) co_return PushAnswer{0, "the random source failed"};
    Bytes ephemeral = make_p256_secret();
    auto message = encrypt_push_payload(to_compact(payload), *device_key, std::get<Bytes>(auth), ephemeral, salt);
    if (auto* error = std::get_if<std::string>(&message)) co_return PushAnswer{0, *error};

    auto parsed = parse_push_endpoint(endpoint_text->get_ref<const std::string&>());
    if (auto* error = std::get_if<std::string>(&parsed)) co_return PushAnswer{0, *error};
    const PushEndpoint& endpoint = std::get<PushEndpoint>(parsed);

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto token = sign_vapid_jwt(push->private_key.get(), endpoint.origin, push->subject, now.count() + kVapidTokenSeconds);
    if (!token) co_return PushAnswer{0, "the VAPID token could not be signed"};

    PushAnswer answer = co_await send_push_request(*push->tls, endpoint, vapid_authorization(*token, push->public_key),
                                                   std::move(std::get<Bytes>(message)), push->request_limit);
    // Status 0 keeps the error text that came with it; only a real answer outside 200 to 299 gets
    // its text from the status.
    if (answer.status != 0 && (answer.status < 200 || answer.status > 299)) answer.error = status_text(answer.status);
    co_return answer;
}

// The parameters are taken by value so that they live in the coroutine's frame: the task outlives
// its starter, and deliver() holds references to the subscription and payload while suspended.
asio::awaitable<void> run_send_task(std::shared_ptr<PushState> push, std::string device_id, Json subscription, Json payload) {
    PushAnswer answer;
    try {
        answer = co_await deliver(push, subscription, payload);
    } catch (const std::exception& e) {
        answer = PushAnswer{0, e.what()};
    }
    try {
        if (answer.status == 404 || answer.status == 410) {
            remove_push_subscription(*push, device_id);  // the push service has forgotten it
        } else if (!answer.error.empty()) {
            std::string line = "[push] send to " + one_line(device_id) + " failed: " + one_line(answer.error) + "\n";
            std::cout << line << std::flush;
        }
        if (push->on_delivery_end) push->on_delivery_end(device_id, answer.status, answer.error);
    } catch (const std::exception&) {
        // Nothing is left to tell: the task has no caller.
    }
}

}  // namespace

Json build_push_payload(const std::string& title, const std::string& body, const Json& data) {
    Json payload = Json::object();
    payload["title"] = title;
    payload["body"] = "";
    payload["icon"] = "vornchat-icon.png";
    payload["data"] = data;
    // Measured with an empty body, so the body's quotes are already counted. If this is 200, 3993
    // - 200 = 3793 bytes remain for the escaped body. Title and data go in whole; when they reach
    // the limit alone, the budget is 0 and the body stays empty.
    std::size_t fixed = to_compact(payload).size();
    // Repair comes before the cut, since the character lengths are right only for valid UTF-8.
    std::string text = is_valid_utf8(body) ? body : replace_invalid_utf8(body);
    std::string kept = prefix_within(text, fixed < kMaxPushPayload ? kMaxPushPayload - fixed : 0);
    payload["body"] = kept;
    // The estimate above follows the writer's escapes; this makes sure of it.
    while (!kept.empty() && to_compact(payload).size() > kMaxPushPayload) {
        kept = drop_last_character(kept);
        payload["body"] = kept;
    }
    return payload;
}

void push_send_task(std::shared_ptr<PushState> push, std::string device_id, Json subscription, Json payload) {
    // Reads the executor before `push` is moved into the coroutine. The strand keeps handlers of
    // this one send from running at the same time.
    auto strand = asio::make_strand(push->executor);
    asio::co_spawn(strand, run_send_task(std::move(push), std::move(device_id), std::move(subscription), std::move(payload)),
                   asio::detached);
}

bool notify_push_device(std::shared_ptr<PushState> push, const std::string& device_id, const std::string& title,
                        const std::string& body, Json data) {
    if (!push || !push->executor || !push->tls || !push->private_key) return false;
    Json subscription;
    {
        std::lock_guard lock(push->push_lock);
        Json map = load_push_subscriptions(*push);
        auto it = map.find(device_id);
        if (it == map.end()) return false;
        // `map` is a local object, so its entry can be moved out. The lock ends with this block,
        // before the payload is built.
        subscription = std::move(*it);
    }
    push_send_task(std::move(push), device_id, std::move(subscription), build_push_payload(title, body, data));
    // True means the send was started, not that it arrived.
    return true;
}

}  // namespace vorn
