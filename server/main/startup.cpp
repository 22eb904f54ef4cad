#include "server/main/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "common/env_path.hpp"
#include "common/port.hpp"
#include "common/store_temp_files.hpp"
#include "common/utf8.hpp"
#include "runtime/lib/driver_runtime.hpp"
#include "runtime/ssh/ssh_known_hosts.hpp"
#include "server/auth/auth_state.hpp"
#include "server/cameras/camera_store.hpp"
#include "server/comm/comm_state.hpp"
#include "server/content/content_seed.hpp"
#include "server/data/driver_seed.hpp"
#include "server/http/http_server.hpp"
#include "server/main/build_router.hpp"
#include "server/push/push_state.hpp"
#include "server/service/service_command.hpp"

namespace vorn {

namespace fs = std::filesystem;

void enter_program_folder() {
    // Started by the service: its working folder is the data folder.
    if (const char* child = std::getenv("VORN_SERVICE_CHILD"); child && *child) return;
    // A failure along the way leaves the working folder as it was; only a failed change is
    // reported, and the program goes on.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    exe = fs::absolute(exe, ec);
    if (ec) return;
    fs::path folder = exe.parent_path();
    // A build at /src/target/release/vornix has the folder /src/target/release, whose parent is
    // named "target", so the folder it was launched from stays in use.
    if (folder.parent_path().filename() == "target") return;
    fs::current_path(folder, ec);
    if (ec) std::cerr << "Cannot work in " << folder.string() << ": " << ec.message() << "\n";
}

// The first "--port" decides. When parse_port refuses its value the answer is 8090 even with PORT
// set; only a "--port" with no word after it falls through to the environment.
std::uint16_t resolve_port(const std::vector<std::string>& args) {
    constexpr std::uint16_t fallback = 8090;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--port") continue;
        if (i + 1 < args.size()) return parse_port(args[i + 1]).value_or(fallback);
        break;
    }
    const char* env = std::getenv("PORT");
    if (env && is_valid_utf8(env)) return parse_port(env).value_or(fallback);
    return fallback;
}

fs::path resolve_config_path() {
    return path_from_env("VORN_CONFIG", "config.json");
}

namespace {

std::vector<std::string> from(const std::vector<std::string>& args, std::size_t index) {
    // An index past the end gives an empty list, since an iterator beyond end() would be
    // undefined.
    return index < args.size() ? std::vector<std::string>(args.begin() + static_cast<long>(index), args.end())
                               : std::vector<std::string>{};
}

// Returns true when a command ran.
bool dispatch_command(const std::vector<std::string>& args) {
    if (args.size() < 2) return false;
    // args[0] is the program itself. "vornix totp x" passes on only {"x"}, while the three service
    // words go along with their arguments, because one function serves them all and has to tell
    // them apart.
    const std::string& word = args[1];
    if (word == "totp") run_totp_command(from(args, 2), true);
    else if (word == "no-totp") run_totp_command(from(args, 2), false);
    else if (word == "set-login") run_set_login(from(args, 2));
    else if (word == "list-logins") run_list_logins();
    else if (word == "remove-login") run_remove_login(from(args, 2));
    else if (word == "install" || word == "uninstall" || word == "service-run") run_service_command(from(args, 1));
    else return false;
    return true;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

[[noreturn]] void fatal(const std::string& text) {
    std::cerr << text << std::endl;
    // exit doesn't unwind the stack, so the destructors of locals in async_main and main don't
    // run.
    std::exit(1);
}

}  // namespace

void async_main(AsyncRuntime& runtime, const std::vector<std::string>& args) {
    enter_program_folder();
    if (dispatch_command(args)) return;

    run_first_login_prompt();
    set_allowed_programs(allowed_programs_from_env());
    std::uint16_t port = resolve_port(args);
    fs::path config_path = resolve_config_path();
    // For the plain "config.json" the parent path is empty, so this is "ssh_known_hosts" in the
    // working folder.
    set_ssh_known_hosts_path(config_path.parent_path() / "ssh_known_hosts");
    remove_stale_temp_files(config_path.parent_path() / "ssh_known_hosts");

    seed_models_and_images();
    DriverSeedReport seed = seed_drivers_folder();
    if (seed.written > 0)
        std::cout << "Wrote " << seed.written << " built-in drivers into " << folder_display(seed.folder) << "\n";
    if (!seed.updated.empty())
        std::cout << "Brought " << seed.updated.size() << " built-in drivers up to this version: " << join(seed.updated, ", ") << "\n";
    if (!seed.kept.empty())
        std::cout << "Kept as they are (changed here, or from an Vorn before it kept track): " << join(seed.kept, ", ")
                  << " - this version has others; delete one's folder to take this version's\n";

    auto automation_events = std::make_shared<AutomationEventQueue>();
    auto started_at = std::chrono::steady_clock::now();
    LiveHub live = live_hub_new();

    auto automations = load_automation_state();
    auto cameras = load_camera_store();
    std::shared_ptr<PushState> push;
    auto push_result = init_push();
    // A failed start of push is not fatal: the pointer stays null and goes on to comm_state_load
    // like that.
    if (auto* err = std::get_if<std::string>(&push_result)) std::cout << "[push] " << *err << ": no notifications\n";
    else {
        push = std::get<std::shared_ptr<PushState>>(push_result);
        push->executor = runtime.io().get_executor();
    }
    auto comm = comm_state_load(push);
    run_comm_ring_task(runtime.io(), comm);

    auto instances = std::make_shared<Instances>(Instances::Setup{config_path, seed.folder, live, automation_events},
                                                 runtime.blocking_pool());
    auto state = std::shared_ptr<AppState>(
        new AppState{runtime, started_at, live, instances, automations, automation_events, cameras, comm});
    spawn_event_loop(state, automation_events);
    spawn_schedule_loop(state);

    // The port opens only once every saved instance has been started or has failed.
    asio::co_spawn(runtime.io(), instances->boot(), asio::use_future).get();

    namespace ip = asio::ip;
    auto acceptor = std::make_shared<ip::tcp::acceptor>(runtime.io());
    boost::system::error_code ec;
    ip::tcp::endpoint endpoint(ip::address_v4::any(), port);
    if (acceptor->open(endpoint.protocol(), ec); ec) fatal("bind: " + ec.message());
    // Set before bind, which is when it counts; on Linux it lets a restarted server take the port
    // while old connections are still in TIME_WAIT.
    acceptor->set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) fatal("bind: " + ec.message());
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) fatal("bind: " + ec.message());

    std::string cwd;
    if (auto here = fs::current_path(ec); !ec) cwd = here.string();
    // The bound port, which differs from the one asked for when that was 0 (any free port).
    std::uint16_t bound = acceptor->local_endpoint(ec).port();
    // Falls back to the requested port for the message only; the socket is already listening.
    if (ec) bound = port;
    std::cout << "Vorn orchestrator listening on :" << bound << "\n"
              << "  folder:  " << cwd << "\n"
              << "  drivers: " << folder_display(state->instances->drivers()) << "\n"
              << "  ui:      " << folder_display(resolve_folder("VORN_PUBLIC_DIR", "public", EMBEDDED_PUBLIC)) << "\n"
              << std::flush;

    auto router = build_router(state);
    std::promise<void> ended;
    http::ServeOptions serve_options;
    serve_options.connection_executor = [&runtime] { return runtime.next_connection_executor(); };
    // The handler holds the promise by reference, which stays valid because this function waits
    // below and then exits the process without leaving its frame.
    asio::co_spawn(runtime.io(), http::serve(acceptor, router, std::move(serve_options)), [&](std::exception_ptr e) {
        if (e) {
            try { std::rethrow_exception(e); } catch (const std::exception& ex) { fatal(std::string("server: ") + ex.what()); }
        }
        // Reached when serving ends without an exception; that counts as a failure too, so the
        // process exits with 1.
        ended.set_value();
    });
    ended.get_future().wait();
    fatal("server: stopped serving");
}

}  // namespace vorn
