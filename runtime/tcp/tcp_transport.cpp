// The transport task posting straight into the driver thread's HostMsg channel.
#include "runtime/tcp/tcp_transport.hpp"

namespace vorn {

namespace {

HostMsg to_host_msg(TcpTransportEvent event) {
    return std::visit(
        [](auto& e) -> HostMsg {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, TcpOpened>) return TcpOpenMsg{};
            else if constexpr (std::is_same_v<E, TcpReceived>) return TcpDataMsg{std::move(e.bytes)};
            else if constexpr (std::is_same_v<E, TcpClosed>) return TcpCloseMsg{};
            else return TcpErrorMsg{std::move(e.message)};
        },
        event);
}

}  // namespace

std::shared_ptr<HostObject> start_tcp_transport(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                HostSender sender, std::shared_ptr<TcpWriteSlot> write_slot,
                                                std::shared_ptr<std::atomic<bool>> stop) {
    // A closed channel means the driver thread is ending; its teardown aborts the task.
    auto post = [sender = std::move(sender)](TcpTransportEvent event) { sender.send(to_host_msg(std::move(event))); };
    return start_tcp_transport_task(io, std::move(host), port, std::move(post), std::move(write_slot), std::move(stop));
}

}  // namespace vorn
