// The attachment routes: POST "/api/comm-file" stores an upload, GET "/api/comm-file/{id}" serves it.
#include "server/comm/comm_files.hpp"

#include <system_error>

#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_routes.hpp"
#include "server/http/reply.hpp"
#include "server/main/app_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Both routes do their disk work in a job on the blocking pool and await its result, so the
// coroutines themselves never touch the disk. An upload takes its name from the query and its type
// from the Content-Type header, then stores the bytes and a JSON record under a fresh id. A
// download reads the record back through read_comm_file_meta and then the bytes. Each id that
// comes from a caller passes is_comm_file_id before it becomes part of a path.
constexpr std::size_t NAME_CHARS = 120;
constexpr std::size_t TYPE_CHARS = 100;
constexpr std::string_view UNKNOWN_TYPE = "application/octet-stream";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The first value of a query key, decoded ("+" is a space); nullopt when absent or undecodable.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto end = query.find('&');
        std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        auto eq = pair.find('=');
        // Keys are compared as sent, before any decoding. A pair without "=" is compared whole, so
        // a bare "name" matches and yields an empty value.
        if (pair.substr(0, eq) != key) continue;
        std::string raw(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // Plus signs are replaced before percent-decoding, so an encoded plus survives: "a+b%2Bc"
        // gives "a b+c".
        for (auto& c : raw)
            if (c == '+') c = ' ';
        std::string decoded;
        if (!percent_decode(raw, decoded)) return std::nullopt;
        return replace_invalid_utf8(decoded);
    }
    return std::nullopt;
}

std::string upload_name(const http::RequestContext& ctx) {
    std::string name = strip_control_chars(query_value(ctx.query, "name").value_or(""), NAME_CHARS);
    // Trimming only decides whether anything visible is left; the name itself is kept with its
    // outer spaces.
    return trim_unicode_white_space(name).empty() ? "file" : name;
}

std::string upload_type(const http::RequestContext& ctx) {
    auto field = ctx.request.find(http::bhttp::field::content_type);
    if (field == ctx.request.end()) return std::string(UNKNOWN_TYPE);
    std::string_view value = field->value();
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
    // (they are above 0x7E), so the stored type is plain ASCII.
    for (char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::string(UNKNOWN_TYPE);
    // Parameters are dropped: "text/html; charset=utf-8" is stored as "text/html". Without a
    // semicolon the whole value stays.
    value = value.substr(0, value.find(';'));
    return truncate_chars(trim_unicode_white_space(value), TYPE_CHARS);
}

http::Response upload_reply(http::Status status, const Json& body) { return http::json_reply(status, body); }

asio::awaitable<http::Response> comm_file_upload(std::shared_ptr<AppState> state, http::RequestContext& ctx) {
    if (ctx.request.body().empty()) co_return upload_reply(http::Status::bad_request, Json{{"ok", false}, {"error", "empty"}});
    std::string name = upload_name(ctx);
    std::string type = upload_type(ctx);
    std::string id = make_random_id();
    // Taken now because the job below moves the body out of the request.
    std::size_t size = ctx.request.body().size();
    fs::path folder = state->comm->paths.files;
    std::string meta = to_compact(Json{{"name", name}, {"type", type}, {"size", size}});
    // A named job, never a temporary inside the co_await: g++ 12 may destroy such a lambda twice.
    auto job = [folder, id, meta, body = std::move(ctx.request.body())]() -> std::string {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return os_error_text(ec.value());
        // The bytes go first and the record last, so a record is written only once its data is in
        // place. If the second write fails, the id stays unreadable, because read_comm_file_meta
        // needs both files. Either failure comes back as its error text, and an empty string means
        // both were written.
        if (auto failed = write_file_atomic(folder / id, body); !failed.empty()) return failed;
        return write_file_atomic(folder / (id + ".json"), meta);
    };
    std::string error = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    if (!error.empty())
        co_return upload_reply(http::Status::internal_server_error, Json{{"ok", false}, {"error", error}});
    co_return upload_reply(http::Status::ok, Json{{"ok", true}, {"id", id}, {"name", name}, {"type", type}, {"size", size}});
}

asio::awaitable<http::Response> comm_file_download(std::shared_ptr<AppState> state, http::RequestContext& ctx) {
    struct Found {
        Json meta;
        std::string bytes;
    };
    fs::path folder = state->comm->paths.files;
    std::string id = ctx.param("id");
    auto job = [folder, id]() -> std::optional<Found> {
        auto meta = read_comm_file_meta(folder, id);
        // This also checks the shape of the id, so it has to come before the path to the bytes is
        // built below.
        if (!meta) return std::nullopt;
        auto bytes = read_file_bytes(folder / id);
        // The file can vanish between the check and this read, for example through
        // remove_comm_file; that too ends as "Not found".
        if (!bytes) return std::nullopt;
        return Found{std::move(*meta), std::move(*bytes)};
    };
    auto found = co_await run_blocking(state->runtime.blocking_pool(), std::move(job));
    if (!found) co_return http::text_reply(http::Status::not_found, "Not found");
    const Json& type_field = member_or_null(found->meta, "type");
    const Json& name_field = member_or_null(found->meta, "name");
    std::string type = type_field.is_string() ? type_field.get<std::string>() : "";
    std::string name = name_field.is_string() ? name_field.get<std::string>() : "file";
    // Only the listed image types are ever shown; everything else, whatever it claimed to be, is an
    // opaque download, so an uploaded page or drawing never runs in this site's origin.
    bool shown = is_inline_image_type(type);
    http::Response res = http::text_reply(http::Status::ok, std::move(found->bytes), shown ? type : UNKNOWN_TYPE);
    // The percent-encoded form lets a name hold quotes or non-ASCII letters without breaking the
    // header.
    res.set(http::bhttp::field::content_disposition,
            std::string(shown ? "inline" : "attachment") + "; filename*=UTF-8''" + percent_encode_unreserved(name));
    // Holds the browser to the declared type; without it, a download marked as opaque could still
    // be sniffed as something else.
    res.set("x-content-type-options", "nosniff");
    // One year, without revalidation: every upload gets its own id and nothing here rewrites a
    // stored one, so a cached copy can't go stale. "private" keeps it out of shared caches.
    res.set(http::bhttp::field::cache_control, "private, max-age=31536000, immutable");
    co_return res;
}

}  // namespace

bool is_comm_file_id(std::string_view id) {
    // 32 hex digits and 4 dashes, in groups of 8-4-4-4-12. Neither "/" nor "." can pass, so an
    // accepted id is a single file name.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
    }
    return true;
}

std::optional<Json> read_comm_file_meta(const fs::path& folder, std::string_view id) {
    if (!is_comm_file_id(id)) return std::nullopt;
    std::error_code ec;
    // A record whose data file is missing counts as no attachment; an error while looking gives
    // the same answer.
    if (!fs::is_regular_file(folder / std::string(id), ec)) return std::nullopt;
    auto text = read_file_bytes(folder / (std::string(id) + ".json"));
    if (!text) return std::nullopt;
    auto parsed = parse_json_guarded(*text, STORE_JSON_LIMITS);
    auto* meta = std::get_if<Json>(&parsed);
    if (!meta || !meta->is_object()) return std::nullopt;
    (*meta)["id"] = std::string(id);
    // meta points into parsed, so returning it without the move would copy the whole value.
    return std::move(*meta);
}

void remove_comm_file(const fs::path& folder, std::string_view id) {
    if (!is_comm_file_id(id)) return;
    std::error_code ec;
    // The bytes go first: from then on read_comm_file_meta reports nothing, even while the record
    // is still there. A failure here doesn't stop the second removal.
    fs::remove(folder / std::string(id), ec);
    fs::remove(folder / (std::string(id) + ".json"), ec);
}

std::vector<http::Route> comm_file_routes(std::shared_ptr<AppState> state) {
    // The handlers capture the shared pointer and pass it on by value, so each running coroutine
    // keeps its own hold on the state.
    std::vector<http::Route> routes;
    routes.push_back(http::Route{http::Verb::post, "/api/comm-file",
                                 [state](http::RequestContext& ctx) { return comm_file_upload(state, ctx); }, nullptr,
                                 COMM_FILE_LIMIT, nullptr, http::BodyKind::any});
    routes.push_back(http::Route{http::Verb::get, "/api/comm-file/{id}",
                                 [state](http::RequestContext& ctx) { return comm_file_download(state, ctx); }, nullptr});
    return routes;
}

}  // namespace vorn
