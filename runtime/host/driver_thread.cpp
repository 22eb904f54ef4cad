#include "runtime/host/driver_thread.hpp"

#include <boost/asio/io_context.hpp>

#include <utility>

namespace vorn {

namespace {

void report_boot(DriverThreadArgs& args, std::optional<std::string> failure) {
    if (auto boot = std::exchange(args.boot, nullptr)) boot(std::move(failure));
}

// The text of the exception being handled; call inside a catch block only.
std::string caught_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void run_driver_thread(DriverThreadArgs args) {
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);  // one thread: every task of this driver runs here
    } catch (const std::exception& error) {
        args.channel->close();
        return report_boot(args, std::string("driver async runtime: ") + error.what());
    }

    std::variant<std::unique_ptr<DriverHost>, std::string> setup;
    try {
        setup = DriverHost::setup(args, *io);
    } catch (...) {
        setup = "driver setup: " + caught_text();
    }
    if (auto* failure = std::get_if<std::string>(&setup)) {
        args.channel->close();
        // Tasks the boot started (timers, sockets) end with the io_context, never run.
        return report_boot(args, *failure);
    }
    auto host = std::move(std::get<std::unique_ptr<DriverHost>>(setup));
    report_boot(args, std::nullopt);

    // The event loop: the channel posts a wake-up whenever messages wait; each wake-up handles
    // one message, so the driver's own socket and timer completions run in between.
    auto work = boost::asio::make_work_guard(*io);
    auto& channel = *args.channel;
    bool stopping = false;
    channel.attach(*io, [&] {
        auto msg = channel.take();
        if (!msg) return;
        if (!host->handle(std::move(*msg))) return;
        stopping = true;
        channel.close();  // messages queued behind Stop are dropped unhandled
        host->teardown();
        work.reset();
        io->stop();
    });
    // No exception from a handler may end the process: it becomes this instance's error and the
    // loop goes on, or ends when it came from the stop sequence.
    for (;;) {
        try {
            io->run();
            break;
        } catch (...) {
            host->report_escaped(caught_text());
            if (stopping) break;
        }
    }
    channel.close();
    try {
        host->teardown();
    } catch (...) {
        host->report_escaped(caught_text());
    }
    host.reset();  // frees the JavaScript context before the io_context goes
}

}  // namespace vorn
