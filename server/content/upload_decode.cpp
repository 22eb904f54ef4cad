#include "server/content/upload_decode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>

#include "common/os_error.hpp"
#include "common/store_temp_files.hpp"
#include "server/content/uploads.hpp"
#include "server/http/json_body.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

using http::Response;
using http::Status;

constexpr std::size_t READ_PIECE = 64 * 1024;
constexpr std::size_t WRITE_PIECE = 64 * 1024;
// As deep as the guarded parse lets any request go.
constexpr int MAX_DEPTH = 64;
// A body this small is read whole once more when it isn't JSON, for the JSON reader's own message.
constexpr std::uintmax_t EXACT_MESSAGE_LIMIT = http::DEFAULT_BODY_LIMIT;
// No file system takes a longer name; past it the name is not kept, only known to be too long.
constexpr std::size_t NAME_KEEP_LIMIT = 4096;

struct SyntaxError {
    std::string what;
};

// The spool file, read in pieces.
class PieceReader {
public:
    explicit PieceReader(int fd) : fd_(fd) {}
    int peek() {
        if (at_ == size_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[at_]);
    }
    int get() {
        int c = peek();
        if (c >= 0) {
            ++at_;
            ++offset_;
        }
        return c;
    }
    std::uint64_t offset() const { return offset_; }
    // What is read but not yet taken (read first when nothing is), for a caller that takes a run of
    // bytes at once; empty at the end.
    std::string_view buffered() {
        if (at_ == size_) fill();
        return std::string_view(buffer_.data() + at_, size_ - at_);
    }
    void skip(std::size_t n) {
        at_ += n;
        offset_ += n;
    }

private:
    bool fill() {
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category());
        at_ = 0;
        size_ = static_cast<std::size_t>(n);
        return n > 0;
    }
    int fd_;
    std::array<char, READ_PIECE> buffer_;
    std::size_t at_ = 0, size_ = 0;
    std::uint64_t offset_ = 0;
};

// Takes the characters of one JSON string, unescaped, as they are read.
class CharSink {
public:
    virtual ~CharSink() = default;
    virtual void take(char32_t c) = 0;
    // A run of printable ASCII characters, none of them an escape.
    virtual void take_ascii(std::string_view run) {
        for (char c : run) take(static_cast<unsigned char>(c));
    }
};

// Printable ASCII that a JSON string holds as it is: not the quote that ends it, not an escape.
bool is_plain_string_byte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }


// Decodes standard base64 as it comes, after white space at the front and before white space at
// the end, as the whole text would be decoded after trimming; writes the bytes to `fd` (when open).
class Base64Sink final : public CharSink {
public:
    void restart(int fd) {
        fd_ = fd;
        chars_ = 0;
        phase_ = Phase::Leading;
        group_len_ = 0;
        padded_ = false;
        invalid_ = false;
        out_.clear();
        write_error_ = 0;
        if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)) write_error_ = errno;
    }
    void take(char32_t c) override {
        ++chars_;
        if (invalid_) return;
        bool white = is_unicode_white_space(c);
        if (phase_ == Phase::Leading) {
            if (white) return;
            phase_ = Phase::Body;
        }
        if (phase_ == Phase::Trailing) {
            if (!white) invalid_ = true;  // white space inside the text
            return;
        }
        if (white) {
            phase_ = Phase::Trailing;
            return;
        }
        feed(c);
    }
    // Whole groups of four digits are decoded at once while the text is between groups of its body;
    // everything else (white space, padding, what is invalid) goes a character at a time.
    void take_ascii(std::string_view run) override {
        std::size_t i = 0;
        while (i < run.size()) {
            if (!invalid_ && !padded_ && phase_ == Phase::Body && group_len_ == 0) {
                std::size_t n = 0;
                while (i + n < run.size() && base64_digit(run[i + n]) >= 0) ++n;
                n -= n % 4;
                if (n > 0) {
                    decode_groups(run.substr(i, n));
                    i += n;
                    continue;
                }
            }
            take(static_cast<unsigned char>(run[i]));
            ++i;
        }
    }
    // After the closing quote: whether the whole text was base64, and the last bytes written.
    bool finish() {
        if (!invalid_ && group_len_ != 0) invalid_ = true;  // not a whole number of groups
        if (!invalid_) flush();
        return !invalid_;
    }
    std::size_t chars() const { return chars_; }
    int write_error() const { return write_error_; }

private:
    enum class Phase { Leading, Body, Trailing };

    static int digit(char32_t c) { return c < 0x80 ? base64_digit(static_cast<char>(c)) : -1; }

    void feed(char32_t c) {
        // Padding ends the text: nothing may follow the group that holds it.
        if (padded_) {
            invalid_ = true;
            return;
        }
        if (c == '=') {
            // Only the last one or two of a group: "xx==" or "xxx=".
            if (group_len_ < 2) {
                invalid_ = true;
                return;
            }
            group_[group_len_++] = -2;
        } else {
            int d = digit(c);
            if (d < 0 || (group_len_ > 0 && group_[group_len_ - 1] == -2)) {
                invalid_ = true;
                return;
            }
            group_[group_len_++] = d;
        }
        if (group_len_ == 4) decode_group();
    }

    // Whole unpadded groups of digits only: they always decode.
    void decode_groups(std::string_view digits) {
        chars_ += digits.size();
        out_ += *decode_base64_strict(digits);
        if (out_.size() >= WRITE_PIECE) flush();
    }

    void decode_group() {
        group_len_ = 0;
        int padding = group_[3] == -2 ? (group_[2] == -2 ? 2 : 1) : 0;
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 6) | static_cast<std::uint32_t>(group_[i] < 0 ? 0 : group_[i]);
        out_ += static_cast<char>(bits >> 16);
        if (padding == 2) {
            if (bits & 0xFFFF) invalid_ = true;  // bits the last digit carries beyond the byte
            padded_ = true;
        } else {
            out_ += static_cast<char>((bits >> 8) & 0xFF);
            if (padding == 1) {
                if (bits & 0xFF) invalid_ = true;
                padded_ = true;
            } else {
                out_ += static_cast<char>(bits & 0xFF);
            }
        }
        if (out_.size() >= WRITE_PIECE) flush();
    }

    void flush() {
        if (fd_ >= 0 && write_error_ == 0) write_error_ = write_all(fd_, out_.data(), out_.size());
        out_.clear();
    }

    int fd_ = -1;
    std::size_t chars_ = 0;
    Phase phase_ = Phase::Leading;
    int group_[4] = {0, 0, 0, 0};
    int group_len_ = 0;
    bool padded_ = false;
    bool invalid_ = false;
    std::string out_;
    int write_error_ = 0;
};

// The raw file name cleaned as it comes: ASCII letters, digits, space, "_", "." and "-" kept,
// spaces at both ends dropped.
class NameSink final : public CharSink {
public:
    void restart() {
        kept_.clear();
        spaces_ = 0;
        too_long_ = false;
    }
    void take(char32_t c) override {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != ' ' && c != '_' && c != '.' && c != '-') return;
        if (c == ' ') {
            if (!kept_.empty()) ++spaces_;
            return;
        }
        if (kept_.size() + spaces_ + 1 > NAME_KEEP_LIMIT) {
            too_long_ = true;
            return;
        }
        kept_.append(spaces_, ' ');
        spaces_ = 0;
        kept_ += static_cast<char>(c);
    }
    const std::string& kept() const { return kept_; }
    bool too_long() const { return too_long_; }

private:
    std::string kept_;
    std::size_t spaces_ = 0;
    bool too_long_ = false;
};

// Keys are compared against two short names; nothing longer needs keeping.
class KeySink final : public CharSink {
public:
    void take(char32_t c) override {
        if (text_.size() < 16 && c < 0x80) text_ += static_cast<char>(c);
        else text_.assign(1, '\x01');  // matches no name
    }
    std::string text_;
};

// A JSON reader that builds nothing: it checks the text and hands the strings of the top-level
// object's "dataBase64" and "filename" to their sinks.
class UploadScanner {
public:
    UploadScanner(PieceReader& in, Base64Sink& data, NameSink& name, int output_fd)
        : in_(in), data_(data), name_(name), output_fd_(output_fd) {}

    enum class Field { Missing, NotString, String };
    Field data_field = Field::Missing;
    bool data_valid = false;
    bool name_given = false;  // the last "filename" was a string

    void scan() {
        skip_space();
        value(1);
        skip_space();
        if (in_.peek() >= 0) fail("unexpected text after the value");
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw SyntaxError{"syntax error at byte " + std::to_string(in_.offset()) + ": " + what};
    }

    void skip_space() {
        for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.get();
    }

    void expect(char wanted) {
        if (in_.get() != wanted) fail(std::string("expected '") + wanted + "'");
    }

    void value(int depth) {
        if (depth > MAX_DEPTH) fail("nested more than " + std::to_string(MAX_DEPTH) + " deep");
        int c = in_.peek();
        switch (c) {
            case '{': object(depth); return;
            case '[': array(depth); return;
            case '"': string(nullptr); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                fail(c < 0 ? "unexpected end of input" : "unexpected character");
        }
    }

    void literal(const char* word) {
        for (const char* p = word; *p; ++p)
            if (in_.get() != *p) fail("invalid literal");
    }

    void digits() {
        int c = in_.peek();
        if (c < '0' || c > '9') fail("invalid number");
        while (c >= '0' && c <= '9') {
            in_.get();
            c = in_.peek();
        }
    }

    void number() {
        if (in_.peek() == '-') in_.get();
        if (in_.peek() == '0') in_.get();
        else digits();
        if (in_.peek() == '.') {
            in_.get();
            digits();
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            in_.get();
            if (in_.peek() == '+' || in_.peek() == '-') in_.get();
            digits();
        }
    }

    void array(int depth) {
        expect('[');
        skip_space();
        if (in_.peek() == ']') {
            in_.get();
            return;
        }
        for (;;) {
            skip_space();
            value(depth + 1);
            skip_space();
            int c = in_.get();
            if (c == ']') return;
            if (c != ',') fail("expected ',' or ']'");
        }
    }

    void object(int depth) {
        expect('{');
        skip_space();
        if (in_.peek() == '}') {
            in_.get();
            return;
        }
        for (;;) {
            skip_space();
            if (in_.peek() != '"') fail("expected a string as the key");
            KeySink key;
            string(&key);
            skip_space();
            expect(':');
            skip_space();
            if (depth == 1 && key.text_ == "dataBase64") data_member(depth);
            else if (depth == 1 && key.text_ == "filename") name_member(depth);
            else value(depth + 1);
            skip_space();
            int c = in_.get();
            if (c == '}') return;
            if (c != ',') fail("expected ',' or '}'");
        }
    }

    // The last of equal keys counts, as in the parsed object.
    void data_member(int depth) {
        if (in_.peek() != '"') {
            data_field = Field::NotString;
            value(depth + 1);
            return;
        }
        data_.restart(output_fd_);
        string(&data_);
        data_valid = data_.finish();
        data_field = data_.chars() == 0 ? Field::Missing : Field::String;
    }

    void name_member(int depth) {
        name_.restart();
        if (in_.peek() != '"') {
            name_given = false;
            value(depth + 1);
            return;
        }
        string(&name_);
        name_given = true;
    }

    int hex4() {
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            int c = in_.get();
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) fail("invalid \\u escape");
            value = value * 16 + d;
        }
        return value;
    }

    char32_t escape() {
        int c = in_.get();
        switch (c) {
            case '"': return '"';
            case '\\': return '\\';
            case '/': return '/';
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'u': {
                int first = hex4();
                if (first >= 0xDC00 && first <= 0xDFFF) fail("a lone low surrogate");
                if (first < 0xD800 || first > 0xDBFF) return static_cast<char32_t>(first);
                if (in_.get() != '\\' || in_.get() != 'u') fail("a high surrogate without its low one");
                int second = hex4();
                if (second < 0xDC00 || second > 0xDFFF) fail("a high surrogate without its low one");
                return static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
            }
            default: fail("invalid escape");
        }
    }

    // One UTF-8 character whose first byte is `lead` (0x80 or more).
    char32_t utf8(int lead) {
        int extra;
        char32_t c;
        if (lead >= 0xC2 && lead <= 0xDF) extra = 1, c = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) extra = 2, c = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, c = lead & 0x07;
        else fail("invalid UTF-8");
        for (int i = 0; i < extra; ++i) {
            int next = in_.get();
            if (next < 0x80 || next > 0xBF) fail("invalid UTF-8");
            c = (c << 6) | static_cast<char32_t>(next & 0x3F);
        }
        bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) fail("invalid UTF-8");
        return c;
    }

    void string(CharSink* sink) {
        expect('"');
        for (;;) {
            std::string_view ahead = in_.buffered();
            std::size_t plain = 0;
            while (plain < ahead.size() && is_plain_string_byte(ahead[plain])) ++plain;
            if (plain > 0) {
                if (sink) sink->take_ascii(ahead.substr(0, plain));
                in_.skip(plain);
                continue;
            }
            int c = in_.get();
            if (c < 0) fail("unexpected end of input in a string");
            if (c == '"') return;
            char32_t character;
            if (c == '\\') character = escape();
            else if (c < 0x20) fail("a control character in a string");
            else if (c >= 0x80) character = utf8(c);
            else character = static_cast<char32_t>(c);
            if (sink) sink->take(character);
        }
    }

    PieceReader& in_;
    Base64Sink& data_;
    NameSink& name_;
    int output_fd_;
};

// Closes and, unless kept, removes a temporary file.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) error_ = errno;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        if (!kept_ && error_ != EEXIST) fs::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }
    // Flushed to disk, closed and given its name: 0, or the error.
    int keep_as(const fs::path& target) {
        if (::fsync(fd_) != 0) return errno;
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return errno;
        std::error_code ec;
        fs::rename(path_, target, ec);
        if (ec) return ec.value();
        kept_ = true;
        return 0;
    }

private:
    fs::path path_;
    int fd_ = -1;
    int error_ = 0;
    bool kept_ = false;
};

Response syntax_refusal(const fs::path& spool, const std::string& what) {
    // A small body is read whole once more, so the answer carries the JSON reader's own words.
    std::error_code ec;
    auto size = fs::file_size(spool, ec);
    if (!ec && size <= EXACT_MESSAGE_LIMIT) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::read(fd, bytes.data(), bytes.size());
            ::close(fd);
            if (n == static_cast<ssize_t>(bytes.size())) {
                auto parsed = http::parse_typed_json_body(bytes);
                if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
            }
        }
    }
    return http::text_reply(Status::bad_request, "Failed to parse the request body as JSON: " + what);
}

}  // namespace

int write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        ssize_t n = ::write(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

fs::path upload_temp_path(const fs::path& folder, std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return folder / (".upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
                     std::to_string(random() % 1'000'000'000) + std::string(suffix));
}

void remove_stale_upload_files(const fs::path& folder) {
    constexpr std::string_view prefix = ".upload-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !(name.ends_with(".body") || name.ends_with(".part"))) continue;
        std::string_view pid = std::string_view(name).substr(prefix.size());
        pid = pid.substr(0, pid.find('-'));
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        if (temp_file_owner_gone(*it, std::stoi(std::string(pid)))) ::unlink(it->path().c_str());
    }
}

Response store_spooled_upload(const fs::path& spool, const UploadTarget& target) {
    int spool_fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (spool_fd < 0) return http::json_error(Status::internal_server_error, os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{spool_fd};

    // Two readings: the first checks everything and writes nothing, so a bad upload leaves the
    // folders as they were; the second decodes into the file.
    Base64Sink data;
    NameSink name;
    {
        PieceReader reader(spool_fd);
        UploadScanner check(reader, data, name, -1);
        try {
            check.scan();
        } catch (const SyntaxError& error) {
            return syntax_refusal(spool, error.what);
        }
        if (check.data_field != UploadScanner::Field::String)
            return http::json_error(Status::bad_request, "No file data received");
        if (!check.data_valid) return http::json_error(Status::bad_request, "The file data isn't base64");
    }

    std::error_code ec;
    if (!target.folder.empty() && !fs::create_directories(target.folder, ec) && ec)
        return http::json_error(Status::bad_request, os_error_text(ec.value()));
    TempFile output(upload_temp_path(target.folder, ".part"));
    if (output.error() != 0) return http::json_error(Status::bad_request, os_error_text(output.error()));
    if (::lseek(spool_fd, 0, SEEK_SET) < 0) return http::json_error(Status::internal_server_error, os_error_text(errno));
    PieceReader reader(spool_fd);
    UploadScanner decode(reader, data, name, output.fd());
    try {
        decode.scan();
    } catch (const SyntaxError& error) {
        return syntax_refusal(spool, error.what);  // the spool changed between the readings
    }
    if (data.write_error() != 0) return http::json_error(Status::bad_request, os_error_text(data.write_error()));
    if (name.too_long()) return http::json_error(Status::bad_request, os_error_text(ENAMETOOLONG));

    std::string stored = target.name_of(decode.name_given ? std::string_view(name.kept()) : std::string_view());
    if (int error = output.keep_as(target.folder / stored))
        return http::json_error(Status::bad_request, os_error_text(error));
    Json reply = Json::object();
    reply["ok"] = true;
    reply["url"] = "/" + target.word + "/" + stored;
    return http::json_reply(Status::ok, reply);
}

}  // namespace vorn
