// Placeholder until sign-in lands: no logins, every request passes the gate.
#include <cstdlib>
#include <iostream>

#include "server/auth/auth_state.hpp"

namespace vorn {

std::shared_ptr<AuthState> load_auth_state() { return std::make_shared<AuthState>(); }

// An unset variable and one set to empty text both count as no login; the pointer is tested first
// because reading a character through null would crash.
bool login_configured() {
    const char* pw = std::getenv("ADMIN_PASSWORD");
    return pw && *pw;
}

namespace {
// Ends the process with exit code 1, so a script calling one of these commands sees a failure
// rather than a silent success.
[[noreturn]] void not_yet(const char* what) {
    std::cerr << what << " is not available yet\n";
    std::exit(1);
}
}  // namespace

void run_set_login(const std::vector<std::string>&) { not_yet("set-login"); }
void run_totp_command(const std::vector<std::string>&, bool enable) { not_yet(enable ? "totp" : "no-totp"); }
void run_list_logins() {}
void run_remove_login(const std::vector<std::string>&) { not_yet("remove-login"); }

void add_sign_in_routes(http::Router&, std::shared_ptr<AuthState>) {}

http::Gate require_session(std::shared_ptr<AuthState>) {
    return [](const http::RequestContext&) -> boost::asio::awaitable<std::optional<http::Response>> {
        // No response from the gate means the request goes on to its handler.
        co_return std::nullopt;
    };
}

}  // namespace vorn
