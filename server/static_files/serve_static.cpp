#include "server/static_files/serve_static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ascii_text.hpp"
#include "common/utf8.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using http::Response;
using http::Status;

std::string_view extension_of(std::string_view relative_path) {
    auto slash = relative_path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};  // ".hidden" has no extension
    return name.substr(dot + 1);
}

// A camera or a phone names its photos "IMG_1.JPG": extensions are matched in any case.
bool is_extension(std::string_view ext, std::string_view lower) { return equals_ignoring_ascii_case(ext, lower); }

// Models and images are uploaded by users; the web client's own files are not.
enum class Origin { WebClient, Models, Images };

struct Target {
    const FolderSource* folder;
    std::string relative;
    Origin origin;
};

Target choose_folder(const UiFolders& folders, std::string_view path) {
    if (path.starts_with("/models/")) return {&folders.models, std::string(path.substr(8)), Origin::Models};
    if (path.starts_with("/images/")) return {&folders.images, std::string(path.substr(8)), Origin::Images};
    auto first = path.find_first_not_of('/');
    return {&folders.public_files, first == std::string_view::npos ? std::string() : std::string(path.substr(first)),
            Origin::WebClient};
}

Response file_response(std::string bytes, std::string_view relative, Origin origin) {
    Response res{Status::ok, 11};
    res.set(http::bhttp::field::content_type, pick_content_type(relative));
    // An uploaded file is only ever what its extension says: no sniffing it into a page, and an
    // image (an SVG may hold script) opened on its own runs nothing in the site's origin.
    if (origin != Origin::WebClient) res.set("X-Content-Type-Options", "nosniff");
    if (origin == Origin::Images) res.set("Content-Security-Policy", "sandbox");
    std::string_view ext = extension_of(relative);
    // Pages and scripts are revalidated on every load; models, images and icons may be cached.
    if (is_extension(ext, "js") || is_extension(ext, "css") || is_extension(ext, "html"))
        res.set(http::bhttp::field::cache_control, "no-cache");
    res.body() = std::move(bytes);
    res.prepare_payload();
    return res;
}

// Disk files larger than this are sent a piece at a time, never held whole: a few downloads of a
// model of hundreds of megabytes would otherwise hold that much each.
constexpr std::uint64_t SEND_IN_PIECES_FROM = 1024 * 1024;

struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// A disk file: small ones read whole, large ones left open for reading in pieces; neither when it
// is missing, not a plain file or unreadable.
struct DiskFile {
    std::optional<std::string> bytes;
    std::shared_ptr<OpenFile> large;
};

DiskFile open_disk_file(const DiskFolder& folder, const std::string& relative) {
    auto parts = safe_relative_parts(relative);
    if (!parts) return {};
    std::filesystem::path path = folder.path;
    for (auto& part : *parts) path /= part;
    auto file = std::make_shared<OpenFile>();
    // Non-blocking, so a named pipe planted in the folder can't hold the worker.
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    file->size = static_cast<std::uint64_t>(info.st_size);
    if (file->size >= SEND_IN_PIECES_FROM) return {std::nullopt, std::move(file)};
    std::string bytes(static_cast<std::size_t>(file->size), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::read(file->fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    bytes.resize(at);
    return {std::move(bytes), nullptr};
}

// Reads the open file from its start, one piece per call, on the blocking workers.
std::shared_ptr<http::ReplyBodySource> pieces_of(std::shared_ptr<OpenFile> file, asio::thread_pool& blocking) {
    auto source = std::make_shared<http::ReplyBodySource>();
    source->length = file->size;
    auto offset = std::make_shared<std::uint64_t>(0);
    source->read = [file, offset, &blocking](asio::mutable_buffer into) -> asio::awaitable<std::size_t> {
        auto job = [file, at = *offset, data = into.data(), size = into.size()]() -> std::size_t {
            for (;;) {
                ssize_t n = ::pread(file->fd, data, size, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                return n < 0 ? 0 : static_cast<std::size_t>(n);
            }
        };
        std::size_t got = co_await run_blocking(blocking, std::move(job));
        *offset += got;
        co_return got;
    };
    return source;
}

// The pages' outside libraries live in a tree of their own, so a disk public folder still has them.
std::optional<std::string> read_vendor_file(const std::string& relative) {
    static const FolderSource vendor = EmbeddedFolder{&EMBEDDED_VENDOR, "vendor"};
    return read_folder_file(vendor, relative);
}

}  // namespace

std::string_view pick_content_type(std::string_view relative_path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"js", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"gltf", "model/gltf+json"},
        {"glb", "model/gltf-binary"},
        {"webmanifest", "application/manifest+json"},
    };
    std::string_view ext = extension_of(relative_path);
    for (auto& [known, type] : types)
        if (is_extension(ext, known)) return type;
    return "application/octet-stream";
}

std::optional<std::string> percent_decode_path(std::string_view raw_path) {
    std::string decoded;
    if (!percent_decode(raw_path, decoded) || !is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

Response make_text_response(Status status, std::string text) {
    Response res{status, 11};
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

http::Handler serve_static(std::shared_ptr<const UiFolders> folders, asio::thread_pool& blocking) {
    return [folders, &blocking](http::RequestContext& ctx) -> asio::awaitable<Response> {
        std::string_view raw = ctx.path.empty() ? std::string_view("/") : std::string_view(ctx.path);
        // An unknown API path never falls into the web client.
        if (raw.starts_with("/api/")) co_return http::text_reply(Status::not_found, "Not found");
        auto method = ctx.request.method();
        if (method != http::Verb::get && method != http::Verb::head) co_return make_text_response(Status::not_found, "Not found");

        auto decoded = percent_decode_path(raw);
        if (!decoded) co_return make_text_response(Status::bad_request, "Bad path");
        std::string path = std::move(*decoded);
        if (path == "/") {
            // Relative, so the redirect also works under a proxy's path prefix.
            Response res = make_text_response(Status::found, "");
            res.set(http::bhttp::field::location, "client");
            co_return res;
        }
        if (path == "/admin") path = "/admin.html";
        else if (path == "/client") path = "/live.html";

        Target target = choose_folder(*folders, path);
        if (!target.relative.empty() && !safe_relative_parts(target.relative))
            co_return make_text_response(Status::forbidden, "Forbidden");

        std::optional<std::string> bytes;
        if (auto* disk = std::get_if<DiskFolder>(target.folder)) {
            auto open = [folders, disk, relative = target.relative] { return open_disk_file(*disk, relative); };
            DiskFile file;
            try {
                file = co_await run_blocking(blocking, std::move(open));
            } catch (const std::exception&) {
                file = {};  // a failed worker reads as a missing file
            }
            if (file.large) {
                Response head = file_response(std::string(), target.relative, target.origin);
                ctx.reply_body = pieces_of(std::move(file.large), blocking);
                co_return head;
            }
            bytes = std::move(file.bytes);
        } else {
            bytes = read_folder_file(*target.folder, target.relative);
        }
        if (!bytes && target.origin == Origin::WebClient) bytes = read_vendor_file(target.relative);
        if (!bytes) co_return make_text_response(Status::not_found, "Not found");
        co_return file_response(std::move(*bytes), target.relative, target.origin);
    };
}

}  // namespace vorn
