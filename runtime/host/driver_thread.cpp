#include "runtime/host/driver_thread.hpp"

#include <boost/asio/io_context.hpp>

#include <utility>

namespace vorn {

namespace {

void report_boot(DriverThreadArgs& args, std::optional<std::string> failure) {
    if (auto boot = std::exchange(args.boot, nullptr)) boot(std::move(failure));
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

    auto setup = DriverHost::setup(args, *io);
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
    channel.attach(*io, [&] {
        auto msg = channel.take();
        if (!msg) return;
        if (!host->handle(std::move(*msg))) return;
        channel.close();  // messages queued behind Stop are dropped unhandled
        host->teardown();
        work.reset();
        io->stop();
    });
    io->run();
    channel.close();
    host->teardown();
    host.reset();  // frees the JavaScript context before the io_context goes
}

}  // namespace vorn
