// Sign-in and sessions: what the server core takes from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/router.hpp"

namespace vorn {

struct AuthState {};

std::shared_ptr<AuthState> load_auth_state();
bool login_configured();

// Login commands of the command line; each ends the process with exit code 1 on failure.
void run_set_login(const std::vector<std::string>& args);
void run_totp_command(const std::vector<std::string>& args, bool enable);
void run_list_logins();
void run_remove_login(const std::vector<std::string>& args);

// The public sign-in routes and the session gate wrapped around everything else.
void add_sign_in_routes(http::Router& router, std::shared_ptr<AuthState> auth);
http::Gate require_session(std::shared_ptr<AuthState> auth);

// The value of the first "vorn_session" cookie, if any.
std::optional<std::string> session_cookie_value(const http::Request& request);

// The "/ws" socket's identity: hex SHA-256 of a fixed prefix and the session token.
std::optional<std::string> comm_identity(const http::Request& request);

}  // namespace vorn
