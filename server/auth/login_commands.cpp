// The login commands of the command line (set-login, list-logins, remove-login, totp, no-totp)
// and the first-login prompt at start. They change the logins file directly; a running server
// reads it at every sign-in, so a change applies at once.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/auth_text.hpp"

namespace vorn {

namespace {

// Standard output is flushed first, so what the command already said appears before the error when
// both go to one terminal. The message must bring its own newline. Because this never returns,
// callers can use the value they tested right after the call.
[[noreturn]] void fail(const std::string& message) {
    std::cout << std::flush;
    std::cerr << message << std::flush;
    std::exit(1);
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The argument after the first `flag`, if there is one.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
    // The first match decides. A flag that is the last argument has no value and gives nullopt,
    // just as if it were absent: with "--user ann --password", the user is "ann" and the password
    // is asked for.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == flag) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

// Reads the logins for a change; a file that is there but unusable stops the command.
std::vector<Login> logins_to_change() {
    // A missing file isn't a failure here: it gives an empty list, and each command words its own
    // answer to that.
    LoginsFile file = read_logins_file();
    if (file.unusable) fail("Couldn't read " + resolve_logins_path().string() + ": " + *file.unusable + "\n");
    return std::move(file.logins);
}

// Comes back only after the file has been written, so a caller that prints its success message
// afterwards never announces a change that wasn't saved.
std::filesystem::path save_or_fail(const std::vector<Login>& logins) {
    auto saved = save_logins(logins);
    if (auto* error = std::get_if<std::string>(&saved)) fail(*error + "\n");
    return std::get<std::filesystem::path>(saved);
}

// Names match exactly, including case, and the first of any duplicates wins. The iterator points
// into the caller's list: edits through it are what gets saved, and it must not be used after that
// list grows or shrinks.
std::vector<Login>::iterator find_login(std::vector<Login>& logins, const std::string& name) {
    return std::find_if(logins.begin(), logins.end(), [&](const Login& l) { return l.username == name; });
}

// One line from the controlling terminal with echo off. Errors come back as the OS's text.
std::optional<std::string> read_hidden_line(const char* prompt, std::string& error) {
    // The terminal is opened directly rather than read through standard input, so the prompt still
    // reaches a person when input or output is redirected. It fails when the process has no
    // controlling terminal.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        error = os_error_text(errno);
        ::close(fd);
        return std::nullopt;
    }
    // The change is made on a copy, as the untouched settings are needed at the end to turn echo
    // back on.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline alone is still echoed, so the next output starts on a line of its own after
    // Enter.
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it can appear on screen.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto written = ::write(fd, prompt, std::strlen(prompt));
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        // A signal can interrupt the read before a character arrives; that is no end of input, so
        // it is tried again.
        if (n < 0 && errno == EINTR) continue;
        // The count is tested before the character, which holds nothing new when nothing was read.
        // End of input finishes the line as Enter does, keeping what came before it.
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    // Drops one carriage return, so a line ended by CR LF gives the same password as one ended by
    // LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Only a terminal that can't be opened or queried stops the command here; an empty line is a valid
// answer and is left to the caller to judge.
std::string ask_password_line(const char* prompt) {
    std::string error;
    auto line = read_hidden_line(prompt, error);
    if (!line) fail("Cannot ask for the password here (" + error + ") - give it with --password.\n");
    return *line;
}

// Asked twice because the typing can't be seen. An empty first answer or a mismatch starts again
// from the first prompt, so the result is never empty.
std::string ask_new_password() {
    for (;;) {
        std::string first = ask_password_line("Vorn password: ");
        if (first.empty()) {
            std::cout << "The password can't be empty - try again.\n" << std::flush;
            continue;
        }
        std::string again = ask_password_line("Again, to confirm: ");
        if (first == again) return first;
        std::cout << "Those didn't match - try again.\n" << std::flush;
    }
}

// Blank input and end of input both give "admin". Only a typed name is trimmed; one given with
// --user is taken as it stands.
std::string ask_username() {
    std::cout << "Vorn username [admin]: " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) line.clear();
    std::string name(trim_white_space(line));
    return name.empty() ? "admin" : name;
}

std::string count_text(std::size_t count) { return std::to_string(count) + " login(s)"; }

}  // namespace

// Gathers the name and password, then reads the file, changes the list in memory and saves it
// whole. Asking comes first, so the file is read only once the answers are in and the gap between
// reading and saving stays short.
void run_set_login(const std::vector<std::string>& args) {
    for (auto& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::cout << "vornix set-login [--user NAME] [--password PW]   add a login, or change its password (asks for what isn't given)\n"
                         "vornix remove-login NAME                         remove one (never the last)\n"
                         "vornix list-logins                               the usernames\n"
                         "vornix totp NAME | no-totp NAME                  two-step login on (a key for an authenticator app) or off\n"
                      << std::flush;
            return;
        }
    }
    auto user_arg = flag_value(args, "--user");
    std::string username = user_arg ? *user_arg : ask_username();
    auto password_arg = flag_value(args, "--password");
    std::string password = password_arg ? *password_arg : ask_new_password();
    // Only values given as arguments can be empty here, since both prompts return something.
    if (username.empty() || password.empty()) fail("Both a username and a password are needed.\n");

    // An unusable file is kept aside rather than overwritten: it may hold logins worth saving.
    LoginsFile file = read_logins_file();
    // If the file can't be moved aside the command stops before writing, so the damaged file stays
    // where it is.
    if (file.unusable) {
        auto path = resolve_logins_path();
        std::string error;
        auto aside = set_aside_file(path, &error);
        if (!aside)
            fail("Couldn't read " + path.string() + ": " + *file.unusable + " - and couldn't move it aside (" + error +
                 ")\n");
        std::cout << "Couldn't read " << path.string() << " (" << *file.unusable << "): moved it to " << aside->string()
                  << "\n";
    }
    // After a move aside this list is empty, and the new login becomes the only one in a new file.
    std::vector<Login> logins = std::move(file.logins);
    Login fresh = make_login(username, password);
    std::string result;
    if (auto it = find_login(logins, username); it != logins.end()) {
        // Salt and hash must change together, as the hash was made with this salt. The two-step
        // secret is left alone, so a password change doesn't turn two-step login off.
        it->salt = fresh.salt;
        it->hash = fresh.hash;
        result = "Password changed";
    } else {
        logins.push_back(fresh);
        result = "Login added";
    }
    auto path = save_or_fail(logins);
    std::cout << result << " for " << quoted(username) << " (" << path.string() << ", " << count_text(logins.size())
              << "). It works at once - no restart needed.\n"
              << std::flush;
}

void run_list_logins() {
    std::vector<Login> logins = logins_to_change();
    if (logins.empty()) {
        std::cout << "No logins yet (vornix set-login adds one).\n" << std::flush;
        return;
    }
    for (auto& login : logins) std::cout << login.username << (login.totp ? "  (two-step login on)" : "") << "\n";
    std::cout << std::flush;
}

void run_remove_login(const std::vector<std::string>& args) {
    if (args.empty()) fail("usage: vornix remove-login NAME\n");
    // Refers to the argument, not to the stored login, so it can still be printed after the login
    // is erased.
    const std::string& name = args.front();
    std::vector<Login> logins = logins_to_change();
    auto it = find_login(logins, name);
    if (it == logins.end()) fail("There is no login " + quoted(name) + " (vornix list-logins shows them).\n");
    // Without a stored login, sign-in would depend on the environment's login alone, and with none
    // there either, setup would open again.
    if (logins.size() == 1)
        fail(quoted(name) + " is the only login, and there must be one: add another first (vornix set-login), or "
                            "give this one a new password.\n");
    logins.erase(it);
    auto path = save_or_fail(logins);
    std::cout << "Removed " << quoted(name) << " (" << path.string() << ", " << logins.size() << " login(s) left).\n"
              << std::flush;
}

void run_totp_command(const std::vector<std::string>& args, bool enable) {
    if (args.empty()) fail(std::string("usage: vornix ") + (enable ? "totp" : "no-totp") + " NAME\n");
    const std::string& name = args.front();
    std::vector<Login> logins = logins_to_change();
    auto it = find_login(logins, name);
    if (it == logins.end()) fail("There is no login " + quoted(name) + " (vornix list-logins shows them).\n");
    if (!enable) {
        // Turning it off when it is already off is no error; the file is simply written again.
        it->totp.reset();
        save_or_fail(logins);
        std::cout << "Two-step login off for " << quoted(name) << ".\n" << std::flush;
        return;
    }
    // A new secret is made even when one exists, so an app holding the earlier key stops giving
    // valid codes. It is saved before it is shown, so a failed write never hands out a key that
    // isn't stored.
    std::string secret = new_totp_secret();
    it->totp = secret;
    save_or_fail(logins);
    std::string grouped;
    // Spaces every four characters make the key easier to type: "ABCDEFGHIJ" is shown as "ABCD
    // EFGH IJ", the last group being whatever is left.
    for (std::size_t i = 0; i < secret.size(); i += 4) {
        if (i) grouped += ' ';
        grouped += secret.substr(i, 4);
    }
    std::cout << "Two-step login on for " << quoted(name)
              << ". In an authenticator app (Google Authenticator, Microsoft Authenticator, 1Password...), add this key:\n\n    "
              << grouped << "\n\n"
              << "or open this link on the phone (or make a QR code of it):\n\n    " << build_otpauth_url(name, secret)
              << "\n\n"
              << "Signing in now asks for the 6-digit code it shows.\n"
              << std::flush;
}

void run_first_login_prompt() {
    // Without a terminal on standard input nobody could answer, so the start goes on without
    // asking. An unusable logins file counts as configured, so the prompt stays away from it too.
    if (login_configured() || !::isatty(STDIN_FILENO)) return;
    std::cout << "No login is set up yet - choose a username and password for the admin page.\n" << std::flush;
    // With no arguments, set-login asks for both the name and the password; a failure there ends
    // the process.
    run_set_login({});
}

}  // namespace vorn
