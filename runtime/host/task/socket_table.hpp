// The host side of the tasks in host_task.hpp: the sockets (or sessions) of one module by id,
// as its `__host` functions and message handlers reach them on the driver thread.
//
// What a module gets:
// - SocketTable<Socket>: the live sockets by id. find() gives nullptr for an id that is gone, and
//   a call for such an id is dropped without a word; send() hands a socket a command; close()
//   removes a socket and then aborts it (the module's close/destroy functions); forget() removes
//   it after its final event; abort_all() empties the table at teardown.
// - CommandedSocket<Command>: the table entry of a CommandedTask: the only sender of its command
//   channel, and the task. Dropping the entry closes the channel, which ends a task still waiting.
//   add(id, channel, task) makes one.
// - post_as<Msg>(sender, id): a task's post function, delivering each event as Msg{id, event}
//   on the driver thread's channel (dropped once the thread has ended).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "common/async_queue.hpp"
#include "runtime/host/host_msg.hpp"
#include "runtime/host/task/host_task.hpp"

namespace vorn {

template <class Command>
class CommandedSocket final : public HostObject {
public:
    using Channel = AsyncQueue<Command>;

    CommandedSocket(std::shared_ptr<Channel> commands, std::shared_ptr<HostObject> task)
        : commands_(std::move(commands)), task_(std::move(task)) {}
    ~CommandedSocket() override { commands_->close(); }
    void abort() override { task_->abort(); }
    bool finished() const override { return task_->finished(); }
    // Queued in call order; dropped once the task has ended.
    void send(Command command) { commands_->push(std::move(command)); }

private:
    std::shared_ptr<Channel> commands_;
    std::shared_ptr<HostObject> task_;
};

template <class Socket>
class SocketTable {
public:
    void add(std::uint32_t id, std::shared_ptr<Socket> socket) { sockets_[id] = std::move(socket); }
    template <class Channel>
    void add(std::uint32_t id, std::shared_ptr<Channel> commands, std::shared_ptr<HostObject> task) {
        add(id, std::make_shared<Socket>(std::move(commands), std::move(task)));
    }

    Socket* find(std::uint32_t id) const {
        auto it = sockets_.find(id);
        return it == sockets_.end() ? nullptr : it->second.get();
    }

    template <class Command>
    void send(std::uint32_t id, Command command) const {
        if (auto* socket = find(id)) socket->send(std::move(command));
    }

    void close(std::uint32_t id) {
        auto it = sockets_.find(id);
        if (it == sockets_.end()) return;
        auto socket = std::move(it->second);
        sockets_.erase(it);
        socket->abort();
    }

    void forget(std::uint32_t id) { sockets_.erase(id); }

    void abort_all() {
        auto taken = std::move(sockets_);
        sockets_.clear();
        for (auto& [id, socket] : taken)
            if (socket) socket->abort();
    }

private:
    std::map<std::uint32_t, std::shared_ptr<Socket>> sockets_;
};

template <class Command>
using CommandTable = SocketTable<CommandedSocket<Command>>;

template <class Msg>
auto post_as(HostSender sender, std::uint32_t id) {
    return [sender = std::move(sender), id](auto event) { sender.send(Msg{id, std::move(event)}); };
}

}  // namespace vorn
