// The transport task posting straight into the driver thread's HostMsg channel.
#include "runtime/tcp/tcp_transport.hpp"

#include "runtime/host/host_state.hpp"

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

class TransportObject final : public HostObject {
public:
    explicit TransportObject(std::shared_ptr<TcpTransportTask> task) : task_(std::move(task)) {}
    void abort() override { task_->abort(); }
    bool finished() const override { return task_->finished(); }

private:
    std::shared_ptr<TcpTransportTask> task_;
};

}  // namespace

std::shared_ptr<HostObject> start_tcp_transport(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                HostSender sender, std::shared_ptr<TcpWriteSlot> write_slot,
                                                std::shared_ptr<std::atomic<bool>> stop) {
    // A closed channel means the driver thread is ending; its teardown aborts the task.
    auto post = [sender = std::move(sender)](TcpTransportEvent event) { sender.send(to_host_msg(std::move(event))); };
    auto task = start_tcp_transport_task(io, std::move(host), port, std::move(post), std::move(write_slot), std::move(stop));
    return std::make_shared<TransportObject>(std::move(task));
}

}  // namespace vorn
