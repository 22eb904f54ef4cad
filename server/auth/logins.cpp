/*
 * Turns the logins file into a list of logins and back, and decides whether a name and password
 * may sign in. Reading finds the path, loads the bytes and parses them into a LoginsFile, where a
 * missing file is an empty list and a damaged one carries a reason. Sign-in and the setup state
 * both start from that result and turn to the environment's login when it offers no stored ones.
 * Nothing here locks the file between a read and a later save.
 */
#include "server/auth/logins.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/store_file.hpp"
#include "common/utf8.hpp"
#include "server/auth/auth_text.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// These costs aren't written to the file, so changing any of them makes every stored hash stop
// matching. Working memory is 128 * 8 * 16384 bytes, which is 16 MiB per call.
constexpr std::uint64_t SCRYPT_N = 1u << 14;
constexpr std::uint32_t SCRYPT_R = 8;
constexpr std::uint32_t SCRYPT_P = 1;
constexpr std::size_t SALT_BYTES = 16;

std::optional<Login> login_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // Gives a pointer into the JSON value, or null when the key is absent or not a string, so one
    // test covers both.
    auto text = [&](const char* key) -> const Json* {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    const Json *user = text("username"), *salt = text("salt"), *hash = text("hash");
    if (!user || !salt || !hash) return std::nullopt;
    Login login{user->get<std::string>(), salt->get<std::string>(), hash->get<std::string>(), std::nullopt};
    // A null secret counts as absent, but one of another type rejects the login: ignoring it would
    // quietly turn two-step login off.
    if (auto it = value.find("totp"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        login.totp = it->get<std::string>();
    }
    return login;
}

// One bad entry rejects the whole list, so a later save can't silently drop the logins that
// weren't understood. An empty array is accepted as no logins.
std::optional<std::vector<Login>> many_form(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("logins");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    std::vector<Login> logins;
    for (auto& item : *it) {
        auto login = login_from_json(item);
        if (!login) return std::nullopt;
        logins.push_back(std::move(*login));
    }
    return logins;
}

Json login_to_json(const Login& login) {
    Json out = Json::object();
    out["username"] = login.username;
    out["salt"] = login.salt;
    out["hash"] = login.hash;
    if (login.totp) out["totp"] = *login.totp;
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // A failure must throw: the buffer starts as zeros, and going on could give every login the
    // same salt.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("the random source failed");
    return hex_lower(raw);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

fs::path resolve_logins_path() {
    if (auto file = env_text("VORN_ADMIN_FILE")) return fs::path(*file);
    // With VORN_CONFIG as "/etc/vorn/config.json" this gives "/etc/vorn/admin.json"; with the
    // default the parent is empty, leaving "admin.json" in the working directory.
    fs::path config = env_text("VORN_CONFIG").value_or("config.json");
    return config.parent_path() / "admin.json";
}

LoginsFile parse_logins(std::string_view text) {
    if (auto problem = store_text_problem(text)) return {{}, *problem};
    auto parsed = parse_json_guarded(text, STORE_JSON_LIMITS);
    if (!std::holds_alternative<Json>(parsed)) return {{}, "not valid JSON"};
    Json& doc = std::get<Json>(parsed);
    // The list form is tried first, so a document that fits both forms is read as a list.
    if (auto many = many_form(doc)) return {std::move(*many), std::nullopt};
    if (auto one = login_from_json(doc)) return {{std::move(*one)}, std::nullopt};
    return {{}, "neither a login nor {\"logins\": [...]} of logins with \"username\", \"salt\" and \"hash\""};
}

LoginsFile read_logins_file() {
    StoreRead file = read_store_file(resolve_logins_path());
    switch (file.state) {
        // No logins and no reason: this is what lets first-login setup open, unlike the unreadable
        // case below.
        case StoreRead::State::Missing: return {};
        case StoreRead::State::Unreadable: return {{}, file.error};
        case StoreRead::State::Read: break;
    }
    return parse_logins(file.bytes);
}

// The reason for an unusable file is lost here; callers that must tell it from an empty list need
// read_logins_file.
std::vector<Login> load_logins() { return read_logins_file().logins; }

std::string logins_document(const std::vector<Login>& logins) {
    Json doc;
    // An empty list takes the second form and is written as an empty "logins" array, which
    // parse_logins reads back as no logins.
    if (logins.size() == 1) {
        doc = login_to_json(logins.front());
    } else {
        doc = Json::object();
        doc["logins"] = Json::array();
        for (auto& login : logins) doc["logins"].push_back(login_to_json(login));
    }
    return to_pretty(doc) + "\n";
}

std::variant<fs::path, std::string> save_logins(const std::vector<Login>& logins) {
    fs::path path = resolve_logins_path();
    std::string error = write_file_atomic(path, logins_document(logins), FileAccess::OwnerOnly);
    // The writer reports success as an empty text. The two results differ in type, so callers must
    // check which one they hold.
    if (!error.empty()) return "Couldn't write " + path.string() + ": " + error;
    return path;
}

std::string scrypt_bytes(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                         std::uint32_t p, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr);
    if (!kdf) throw std::runtime_error("scrypt is not available");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can be released at once,
    // before any later failure.
    EVP_KDF_free(kdf);
    if (!ctx) throw std::runtime_error("scrypt is not available");
    // 128 * r * N bytes of working memory, plus room for the larger test vectors.
    std::uint64_t maxmem = 128ull * r * n * (p + 1) + (1u << 20);
    // The entries point at the password, the salt and the local numbers rather than copying them,
    // so all of these must live until the derivation is done. For the stored costs the memory
    // limit comes to 32 MiB plus 1 MiB.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    std::string out(length, '\0');
    int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
    // Freed before the result is tested, so the throw below doesn't leak it.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw std::runtime_error("scrypt failed");
    return out;
}

std::array<unsigned char, PASSWORD_HASH_BYTES> hash_password(std::string_view password, std::string_view salt) {
    std::string bytes = scrypt_bytes(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, PASSWORD_HASH_BYTES);
    std::array<unsigned char, PASSWORD_HASH_BYTES> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Login make_login(std::string_view username, std::string_view password) {
    Login login;
    login.username = std::string(username);
    login.salt = random_hex(SALT_BYTES);
    // The salt goes in as its 32 hex characters, not as the 16 bytes they stand for; check_login
    // does the same, and decoding it in either place would break the match.
    login.hash = hex_lower(hash_password(password, login.salt));
    return login;
}

bool digest_equal(std::string_view a, std::string_view b) {
    // Digests have the same length whatever the texts' lengths, so the comparison covers 32 bytes
    // each time and its duration doesn't show where the texts differ.
    std::string da = sha256_bytes(a), db = sha256_bytes(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<Login> check_login(const std::vector<Login>& logins, std::string_view username, std::string_view password) {
    std::optional<Login> found;
    for (auto& login : logins) {
        // Both tests for every login, so the time taken doesn't tell which names exist.
        bool name_ok = digest_equal(username, login.username);
        // The stored hash is compared as text, so it must be in lowercase hex to match.
        bool password_ok = digest_equal(hex_lower(hash_password(password, login.salt)), login.hash);
        // The first match is kept without leaving the loop, so a match doesn't shorten the work:
        // three logins cost three scrypt runs either way.
        if (name_ok && password_ok && !found) found = login;
    }
    return found;
}

bool environment_login_set() {
    auto admin_password = env_text("ADMIN_PASSWORD");
    return admin_password && !admin_password->empty();
}

CredentialCheck verify_credentials(std::string_view username, std::string_view password) {
    LoginsFile file = read_logins_file();
    if (file.unusable && !environment_login_set()) return {std::nullopt, file.unusable};
    // Once the file holds a login, the environment's login is not consulted, even if this try
    // fails.
    if (!file.unusable && !file.logins.empty()) return {check_login(file.logins, username, password), std::nullopt};

    // No stored logins, or a file that can't be read: the environment's login, so an administrator
    // can still get in to mend things.
    auto admin_user = env_text("ADMIN_USER");
    auto admin_password = env_text("ADMIN_PASSWORD");
    // With ADMIN_USER unset or empty, any username passes and the password alone decides.
    bool name_ok = !admin_user || admin_user->empty() || digest_equal(username, *admin_user);
    bool password_ok = admin_password && !admin_password->empty() && digest_equal(password, *admin_password);
    if (!name_ok || !password_ok) return {};
    // Carries the name as typed and no two-step secret, since the environment's login has no
    // stored record.
    return {Login{std::string(username), "", "", std::nullopt}, std::nullopt};
}

LoginSetupState login_setup_state() {
    LoginsFile file = read_logins_file();
    // Tested before the environment, so a damaged file is reported even when ADMIN_PASSWORD is
    // set.
    if (file.unusable) return {LoginSetup::Unusable, *file.unusable};
    if (!file.logins.empty()) return {LoginSetup::Configured, {}};
    if (environment_login_set()) return {LoginSetup::Configured, {}};
    return {};
}

std::string unusable_logins_notice(const std::string& reason) {
    std::string path = resolve_logins_path().string();
    std::string notice = "[auth] Couldn't read " + path + ": " + reason + ". The first-login setup stays closed over it; ";
    notice += environment_login_set()
                  ? "ADMIN_USER/ADMIN_PASSWORD sign in meanwhile."
                  : "nothing signs in until it is mended (or ADMIN_PASSWORD is set for the server).";
    notice += " To fix it, run \"vornix set-login\": it sets " + path + " aside and makes a new login.";
    return notice;
}

// Compared with None rather than Configured, so an unusable file also answers true.
bool login_configured() { return login_setup_state().setup != LoginSetup::None; }

}  // namespace vorn
