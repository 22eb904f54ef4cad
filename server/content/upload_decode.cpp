#include "server/content/upload_decode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <random>

#include "common/base64.hpp"
#include "common/json_limits.hpp"
#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "common/store_temp_files.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "server/content/uploads.hpp"
#include "server/http/json_body.hpp"
#include "server/http/reply.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using http::Response;
using http::Status;

constexpr std::size_t READ_PIECE = 64 * 1024;
constexpr std::size_t WRITE_PIECE = 64 * 1024;
// A body this small is read whole once more when it isn't JSON, for the guarded parse's own message.
constexpr std::uintmax_t EXACT_MESSAGE_LIMIT = http::DEFAULT_BODY_LIMIT;
// No file system takes a longer name; past it the name is not kept, only known to be too long.
constexpr std::size_t NAME_KEEP_LIMIT = 4096;
// The guarded parse skips a byte-order mark at the start of a text; so does the upload.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The characters of "dataBase64" as they are read: white space at the front and at the end is
// dropped, as the whole text would be trimmed, and the rest decoded as strict standard base64 and
// written to `fd` (when open) a piece at a time.
class DataSink {
public:
    void restart(int fd) {
        fd_ = fd;
        decoder_ = Base64Decoder(Base64Alphabet::Standard, Base64Padding::Required);
        phase_ = Phase::Leading;
        any_ = false;
        invalid_ = false;
        partial_.clear();
        out_.clear();
        write_error_ = 0;
        if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)) write_error_ = errno;
    }

    // A piece of the string's UTF-8, unescaped.
    void take(std::string_view bytes) {
        any_ = any_ || !bytes.empty();
        std::size_t i = 0;
        while (i < bytes.size() && !invalid_) {
            auto c = static_cast<unsigned char>(bytes[i]);
            if (!partial_.empty() || c >= 0x80) {
                i += take_non_ascii(bytes.substr(i));
                continue;
            }
            if (c == '=' || base64_digit(bytes[i], Base64Alphabet::Standard) >= 0) {
                std::size_t n = 1;
                while (i + n < bytes.size() &&
                       (bytes[i + n] == '=' || base64_digit(bytes[i + n], Base64Alphabet::Standard) >= 0))
                    ++n;
                digits(bytes.substr(i, n));
                i += n;
                continue;
            }
            if (is_unicode_white_space(c)) white_space();
            else invalid_ = true;
            ++i;
        }
    }

    // After the closing quote: whether the whole text was base64, and the last bytes written.
    bool finish() {
        if (!partial_.empty()) invalid_ = true;
        if (!invalid_ && phase_ != Phase::Leading && decoder_.finish(out_)) invalid_ = true;
        if (!invalid_) flush();
        return !invalid_;
    }
    bool empty() const { return !any_; }
    int write_error() const { return write_error_; }

private:
    enum class Phase { Leading, Body, Trailing };

    void white_space() {
        if (phase_ == Phase::Body) phase_ = Phase::Trailing;
    }

    void digits(std::string_view run) {
        if (phase_ == Phase::Trailing) {
            invalid_ = true;  // white space inside the text
            return;
        }
        phase_ = Phase::Body;
        decoder_.feed(run, out_);
        if (decoder_.refusal()) invalid_ = true;
        if (out_.size() >= WRITE_PIECE) flush();
    }

    // A character of two bytes or more, which may have begun in the piece before: white space
    // or a character no base64 holds. The bytes of `rest` it took.
    std::size_t take_non_ascii(std::string_view rest) {
        std::size_t taken = 0;
        if (partial_.empty()) {
            partial_ += rest[0];
            taken = 1;
        }
        auto lead = static_cast<unsigned char>(partial_[0]);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::size_t more = std::min(length - partial_.size(), rest.size() - taken);
        partial_.append(rest.substr(taken, more));
        taken += more;
        if (partial_.size() < length) return taken;
        Utf8Step step = read_utf8_char(partial_, 0);
        partial_.clear();
        if (step.valid && is_unicode_white_space(step.code_point)) white_space();
        else invalid_ = true;
        return taken;
    }

    void flush() {
        if (fd_ >= 0 && write_error_ == 0) write_error_ = write_all(fd_, out_.data(), out_.size());
        out_.clear();
    }

    int fd_ = -1;
    Base64Decoder decoder_{Base64Alphabet::Standard, Base64Padding::Required};
    Phase phase_ = Phase::Leading;
    bool any_ = false;
    bool invalid_ = false;
    std::string partial_;  // the first bytes of a character the next piece ends
    std::string out_;
    int write_error_ = 0;
};

// The raw file name cleaned as it comes, as sanitize_upload_name cleans it whole. Byte by byte:
// every byte of a character past ASCII is 0x80 or more, and none of those is kept.
class NameSink {
public:
    void restart() {
        kept_.clear();
        spaces_ = 0;
        too_long_ = false;
    }
    void take(std::string_view bytes) {
        for (char c : bytes) {
            if (!is_upload_name_char(c)) continue;
            if (c == ' ') {
                if (!kept_.empty()) ++spaces_;
                continue;
            }
            if (kept_.size() + spaces_ + 1 > NAME_KEEP_LIMIT) {
                too_long_ = true;
                continue;
            }
            kept_.append(spaces_, ' ');
            spaces_ = 0;
            kept_ += c;
        }
    }
    const std::string& kept() const { return kept_; }
    bool too_long() const { return too_long_; }

private:
    std::string kept_;
    std::size_t spaces_ = 0;
    bool too_long_ = false;
};

// What the reading found of the members the upload takes.
struct UploadFields {
    enum class Data { Missing, NotString, String };
    Data data = Data::Missing;
    bool data_valid = false;
    bool name_given = false;  // the last "filename" was a string
    std::string refusal;      // why a value was refused beyond the reader's own rules
};

// The events of the JSON reader: every value is only checked, within the guarded parse's limits,
// except the strings of the top-level object's "dataBase64" and "filename", which go to their sinks
// a piece at a time. The last of equal keys counts, as in the parsed object.
class UploadHandler {
public:
    static constexpr std::size_t max_object_size = INPUT_JSON_LIMITS.members;
    static constexpr std::size_t max_array_size = INPUT_JSON_LIMITS.elements;
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    UploadHandler(DataSink& data, NameSink& name, int output_fd, UploadFields& fields)
        : data_(data), name_(name), output_fd_(output_fd), fields_(fields) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return open(); }
    bool on_object_end(std::size_t, json::error_code&) { return close(); }
    bool on_array_begin(json::error_code&) { return open(); }
    bool on_array_end(std::size_t, json::error_code&) { return close(); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key_part(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        key_part(s);
        if (depth_ == 1) next_ = key_ == "dataBase64" ? Member::Data : key_ == "filename" ? Member::Name : Member::Other;
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        string_part(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        string_part(s);
        if (current_ == Member::Data) {
            fields_.data_valid = data_.finish();
            fields_.data = data_.empty() ? UploadFields::Data::Missing : UploadFields::Data::String;
        } else if (current_ == Member::Name) {
            fields_.name_given = true;
        }
        in_string_ = false;
        current_ = Member::Other;
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        number_part(s);
        return true;
    }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double value, json::string_view s, json::error_code& ec) {
        number_part(s);
        bool finite = is_finite_number(value);
        number_.clear();
        number_cut_ = false;
        if (!finite) {
            fields_.refusal = "number overflow";
            ec = json::error::exception;
            return false;
        }
        return scalar();
    }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    // Comments are not allowed, so these never come.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Member { Other, Data, Name };
    // Keys are compared against two short names; nothing longer needs keeping.
    static constexpr std::size_t KEY_KEEP = 16;
    // The text of a number longer than this isn't kept; its reader's value decides alone.
    static constexpr std::size_t NUMBER_KEEP = 1024;

    bool open() {
        value_begins(false);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool scalar() {
        number_.clear();
        number_cut_ = false;
        value_begins(false);
        return true;
    }

    void key_part(json::string_view s) {
        if (depth_ != 1) return;
        if (key_.size() + s.size() <= KEY_KEEP) key_.append(s.data(), s.size());
        else key_.assign(1, '\0');  // matches no name
    }

    // A value starts: a member of the top-level object that the upload reads is set anew.
    void value_begins(bool string) {
        Member member = depth_ == 1 ? next_ : Member::Other;
        next_ = Member::Other;
        if (member == Member::Data) {
            if (string) data_.restart(output_fd_);
            else fields_.data = UploadFields::Data::NotString;
        } else if (member == Member::Name) {
            name_.restart();
            fields_.name_given = false;
        }
        current_ = string ? member : Member::Other;
    }

    void string_part(json::string_view s) {
        if (!in_string_) {
            in_string_ = true;
            value_begins(true);
        }
        if (current_ == Member::Data) data_.take(std::string_view(s.data(), s.size()));
        else if (current_ == Member::Name) name_.take(std::string_view(s.data(), s.size()));
    }

    void number_part(json::string_view s) {
        if (number_.size() + s.size() <= NUMBER_KEEP) number_.append(s.data(), s.size());
        else number_cut_ = true;
    }

    // The guarded parse refuses a number too large for a double. The reader's own value is rounded
    // less carefully near the largest double, so there the kept text decides.
    bool is_finite_number(double value) const {
        if (std::isfinite(value) && std::fabs(value) < 1e308) return true;
        if (number_cut_) return std::isfinite(value);
        double exact = 0;
        auto [end, error] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        return error != std::errc::result_out_of_range;
    }

    DataSink& data_;
    NameSink& name_;
    int output_fd_;
    UploadFields& fields_;
    std::size_t depth_ = 0;
    Member next_ = Member::Other;     // which member the value after the last key is
    Member current_ = Member::Other;  // where the parts of the current string go
    bool in_string_ = false;
    std::string key_;
    std::string number_;
    bool number_cut_ = false;
};

// The guarded parse reads a number's exponent of any length (1e-9999999999 is 0, 1e9999999999 too
// large), the streaming reader refuses one past 32 bits outright. Outside strings, an exponent of
// more than nine digits (leading zeros aside) is passed on as 999999999: no body within the upload
// limits has enough digits before it to make that exponent's value differ, so the number is 0 or
// too large just as it was.
class ExponentClamp {
public:
    // `piece` as the reader should see it; digits of an exponent may wait for the next piece.
    const std::string& pass(std::string_view piece) {
        out_.clear();
        for (std::size_t i = 0; i < piece.size();) {
            // Runs that change no state are passed on whole: the data string is most of a body.
            std::size_t end = i;
            if (state_ == State::InString)
                while (end < piece.size() && piece[end] != '"' && piece[end] != '\\') ++end;
            else if (state_ == State::Outside)
                while (end < piece.size() && piece[end] != '"' && piece[end] != 'e' && piece[end] != 'E') ++end;
            out_.append(piece.substr(i, end - i));
            i = end;
            if (i < piece.size()) take(piece[i++]);
        }
        return out_;
    }
    // The digits still waiting when the body ends.
    const std::string& finish() {
        out_.clear();
        if (state_ == State::Digits) out_ = digits_;
        state_ = State::Outside;
        return out_;
    }

private:
    static constexpr std::size_t KEPT_DIGITS = 9;
    enum class State { Outside, InString, Escape, AfterE, Digits };

    void take(char c) {
        switch (state_) {
            case State::InString:
                if (c == '\\') state_ = State::Escape;
                else if (c == '"') state_ = State::Outside;
                break;
            case State::Escape: state_ = State::InString; break;
            case State::AfterE:
                if (c == '+' || c == '-') break;
                if (c >= '0' && c <= '9') {
                    state_ = State::Digits;
                    digits_.clear();
                    digit(c);
                    return;
                }
                outside(c);
                break;
            case State::Digits:
                if (c >= '0' && c <= '9') {
                    digit(c);
                    return;
                }
                out_ += digits_;
                outside(c);
                break;
            case State::Outside: outside(c); break;
        }
        out_ += c;
    }
    void outside(char c) {
        state_ = c == '"' ? State::InString : (c == 'e' || c == 'E') ? State::AfterE : State::Outside;
    }
    void digit(char c) {
        if (digits_.empty() && c == '0') {
            out_ += c;  // a leading zero adds nothing to the exponent
            return;
        }
        if (digits_.size() < KEPT_DIGITS) digits_ += c;
        else digits_.assign(KEPT_DIGITS, '9');
    }

    State state_ = State::Outside;
    std::string digits_;  // the exponent's digits after its leading zeros, not yet passed on
    std::string out_;
};

// Reads the spooled body from the start of `fd` through the JSON reader a piece at a time, the
// data decoded into `output_fd` when that is open: nothing when it is JSON, else why it isn't.
std::optional<std::string> read_upload_json(int fd, DataSink& data, NameSink& name, int output_fd, UploadFields& fields) {
    json::parse_options options;
    options.max_depth = INPUT_JSON_LIMITS.depth;
    json::basic_parser<UploadHandler> parser(options, data, name, output_fd, fields);
    auto piece = std::make_unique<char[]>(READ_PIECE);
    ExponentClamp clamp;
    json::error_code ec;
    auto refused = [&fields](const json::error_code& error) {
        return fields.refusal.empty() ? error.message() : fields.refusal;
    };
    for (bool first = true;; first = false) {
        ssize_t n;
        do {
            n = ::read(fd, piece.get(), READ_PIECE);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) break;
        std::string_view text(piece.get(), static_cast<std::size_t>(n));
        if (first && text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
        const std::string& passed = clamp.pass(text);
        std::size_t used = parser.write_some(true, passed.data(), passed.size(), ec);
        if (ec) return refused(ec);
        if (used < passed.size()) return "unexpected text after the value";
    }
    const std::string& rest = clamp.finish();
    parser.write_some(false, rest.data(), rest.size(), ec);
    if (ec) return refused(ec);
    return std::nullopt;
}

// A temporary file, closed and (unless kept) removed when dropped.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd_) error_ = errno;
    }
    ~TempFile() {
        fd_.reset();
        std::error_code ignored;
        if (!kept_ && error_ != EEXIST) fs::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_.get(); }
    int error() const { return error_; }
    // Flushed to disk, closed and given its name: 0, or the error.
    int keep_as(const fs::path& target) {
        if (::fsync(fd_.get()) != 0) return errno;
        if (int error = fd_.close()) return error;
        std::error_code ec;
        fs::rename(path_, target, ec);
        if (ec) return ec.value();
        kept_ = true;
        return 0;
    }

private:
    fs::path path_;
    UniqueFd fd_;
    int error_ = 0;
    bool kept_ = false;
};

Response syntax_refusal(const fs::path& spool, const std::string& what) {
    // A small body is read whole once more, so the answer carries the guarded parse's own words.
    std::error_code ec;
    auto size = fs::file_size(spool, ec);
    if (!ec && size <= EXACT_MESSAGE_LIMIT) {
        if (auto bytes = read_file_bytes(spool)) {
            auto parsed = http::parse_typed_json_body(*bytes);
            if (auto* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
        }
    }
    return http::text_reply(Status::bad_request, "Failed to parse the request body as JSON: " + what);
}

// The process id of an upload's temporary file, ".upload-PID-N-R.body" or ".part", else 0.
int upload_file_owner(std::string_view name) {
    constexpr std::string_view prefix = ".upload-";
    if (!name.starts_with(prefix) || !(name.ends_with(".body") || name.ends_with(".part"))) return 0;
    std::string_view pid = name.substr(prefix.size());
    return process_id_from_text(pid.substr(0, pid.find('-')));
}

}  // namespace

fs::path upload_temp_path(const fs::path& folder, std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return folder / (".upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
                     std::to_string(random() % 1'000'000'000) + std::string(suffix));
}

void remove_stale_upload_files(const fs::path& folder) { remove_stale_temp_files_in(folder, upload_file_owner); }

Response store_spooled_upload(const fs::path& spool, const UploadTarget& target) {
    UniqueFd spool_fd(::open(spool.c_str(), O_RDONLY | O_CLOEXEC));
    if (!spool_fd) return http::json_error(Status::internal_server_error, os_error_text(errno));

    // Two readings: the first checks everything and writes nothing, so a bad upload leaves the
    // folders as they were; the second decodes into the file.
    DataSink data;
    NameSink name;
    {
        UploadFields check;
        if (auto refused = read_upload_json(spool_fd.get(), data, name, -1, check)) return syntax_refusal(spool, *refused);
        if (check.data != UploadFields::Data::String) return http::json_error(Status::bad_request, "No file data received");
        if (!check.data_valid) return http::json_error(Status::bad_request, "The file data isn't base64");
    }

    std::error_code ec;
    if (!target.folder.empty() && !fs::create_directories(target.folder, ec) && ec)
        return http::json_error(Status::bad_request, os_error_text(ec.value()));
    TempFile output(upload_temp_path(target.folder, ".part"));
    if (output.error() != 0) return http::json_error(Status::bad_request, os_error_text(output.error()));
    if (::lseek(spool_fd.get(), 0, SEEK_SET) < 0) return http::json_error(Status::internal_server_error, os_error_text(errno));
    UploadFields decode;
    if (auto refused = read_upload_json(spool_fd.get(), data, name, output.fd(), decode))
        return syntax_refusal(spool, *refused);  // the spool changed between the readings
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
