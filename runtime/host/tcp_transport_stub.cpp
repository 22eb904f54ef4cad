// Placeholder transport until the TCP transport lands: every Connect reports one failed attempt.
#include <boost/asio/post.hpp>

#include "runtime/host/host_state.hpp"
#include "runtime/host/tcp_transport.hpp"

namespace vorn {

namespace {
class NoTransport final : public HostObject {
public:
    void abort() override {}
    bool finished() const override { return true; }
};
}  // namespace

std::shared_ptr<HostObject> start_tcp_transport(boost::asio::io_context& io, std::string, std::uint16_t,
                                                HostSender sender, std::shared_ptr<TcpWriteSlot>,
                                                std::shared_ptr<std::atomic<bool>>) {
    boost::asio::post(io, [sender] {
        sender.send(TcpErrorMsg{"tcp transport not available yet"});
        sender.send(TcpCloseMsg{});
    });
    return std::make_shared<NoTransport>();
}

}  // namespace vorn
