// The logins file ("admin.json"): administrator logins with salted scrypt hashes.
// Read again at every use, so the login commands (another process) take effect at once.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

struct Login {
    std::string username;
    std::string salt;                 // 32 lowercase hex digits
    std::string hash;                 // 128 lowercase hex digits: scrypt of the password and the salt text
    std::optional<std::string> totp;  // base32 two-step secret; absent means two-step login is off
};

// What the logins file holds. A file that exists but can't be read or understood is not
// "no logins": `unusable` says why, and first-login setup must stay closed over it.
struct LoginsFile {
    std::vector<Login> logins;
    std::optional<std::string> unusable;
};

// `VORN_ADMIN_FILE` as given, else "admin.json" beside the configuration file.
std::filesystem::path resolve_logins_path();

LoginsFile read_logins_file();
LoginsFile parse_logins(std::string_view text);

// The stored logins; none when the file is missing or unusable.
std::vector<Login> load_logins();

// Writes the file (one login bare, else {"logins": [...]}) through the store writer, owner-only.
// Returns the path written, or "Couldn't write {path}: {error}".
std::variant<std::filesystem::path, std::string> save_logins(const std::vector<Login>& logins);
std::string logins_document(const std::vector<Login>& logins);

Login make_login(std::string_view username, std::string_view password);

constexpr std::size_t PASSWORD_HASH_BYTES = 64;
std::array<unsigned char, PASSWORD_HASH_BYTES> hash_password(std::string_view password, std::string_view salt);

// scrypt (RFC 7914) with the given cost; hash_password fixes N = 2^14, r = 8, p = 1.
std::string scrypt_bytes(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                         std::uint32_t p, std::size_t length);

// Equal when the SHA-256 digests of the two texts are: given secrets are never compared directly.
bool digest_equal(std::string_view a, std::string_view b);

// The first login whose name and password both match; scrypt runs for every login, whatever the name.
std::optional<Login> check_login(const std::vector<Login>& logins, std::string_view username, std::string_view password);

struct CredentialCheck {
    std::optional<Login> login;  // the login that signs in, if any
    // The logins file exists but can't be used, and there is no environment login: nothing signs in.
    std::optional<std::string> unusable;
};

// True when `ADMIN_PASSWORD` is set and not empty: the fallback login of the environment is on.
bool environment_login_set();

// Stored logins first; with none, or with a logins file that can't be used, the fallback login of
// `ADMIN_USER`/`ADMIN_PASSWORD`, so an administrator can still sign in over a damaged file.
CredentialCheck verify_credentials(std::string_view username, std::string_view password);

// Unusable: the logins file is there but can't be used. Setup stays closed over it, whatever the
// environment says; only the environment's login signs in (verify_credentials).
enum class LoginSetup { None, Configured, Unusable };
struct LoginSetupState {
    LoginSetup setup = LoginSetup::None;
    std::string reason;  // why the file is unusable
};
LoginSetupState login_setup_state();

// True when a login is set up, or the logins file is there but unusable (never offer setup over it).
bool login_configured();

// What the console says about an unusable logins file: which file, why, whether the environment's
// login signs in meanwhile, and how to fix it ("vornix set-login" sets the file aside).
std::string unusable_logins_notice(const std::string& reason);

// The value of an environment variable, nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace vorn
