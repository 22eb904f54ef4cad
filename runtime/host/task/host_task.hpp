// The shape of every task a host module runs (a socket, a session, the driver's connection), and
// what a module gets from it. A task runs on the driver thread's io_context and posts its events
// back through the function it was given; the driver thread keeps it as a HostObject.
//
// - HostObject: the handle an id map keeps. abort() ends the task at once; finished() tells
//   whether it ended by itself.
// - HostTask<Derived, Event...>: the skeleton of a task (Derived is the task's own class).
//   spawn(run()) runs a coroutine of the task on its executor and keeps the task alive meanwhile;
//   once that coroutine returns or throws, the task counts as finished and on_end() sees the fault.
//   abort() is idempotent: it sets aborted(), calls on_abort() (close the sockets, resolvers and
//   timers the task waits on), then cancels whatever the coroutine awaits. emit() posts an event
//   unless the task was aborted, so nothing is posted after abort(). mark_finished() says the task
//   ended by itself before its coroutine is done. A task driven by callbacks rather than a
//   coroutine (ssh) uses the same pieces without spawn().
// - CommandedTask<Derived, Command, Event...>: a HostTask taking commands from its own channel
//   (next_command(), in the order they were given). The channel closes on abort(), when the
//   spawned coroutine ends, or at end_commands() (the task ended by itself); a command sent
//   after that is dropped.
//
// The host side of a commanded task (the id table, sending a command, closing by id) is in
// socket_table.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/async_queue.hpp"

namespace vorn {

// One object a host function created (timer, request, socket, session, child process), owned by
// its id map. Its task runs on the driver thread's io_context and posts HostMsg results back.
class HostObject {
public:
    virtual ~HostObject() = default;
    // Ends the object's task at once; no message is posted afterwards. A child process kills its
    // operating-system process (exit code 1) here. Called by closing functions and at teardown.
    virtual void abort() = 0;
    // True once the task has ended by itself (a one-shot timer that fired, a socket whose loop ended).
    virtual bool finished() const { return false; }
};

template <class Derived, class... Event>
class HostTask : public HostObject, public std::enable_shared_from_this<Derived> {
public:
    using Post = std::function<void(Event...)>;

    // Driver thread only.
    void abort() final {
        if (aborted_) return;
        aborted_ = true;
        close_inputs();
        on_abort();
        cancel_.emit(boost::asio::cancellation_type::terminal);
    }
    bool finished() const final { return finished_; }

protected:
    HostTask(boost::asio::any_io_executor executor, Post post)
        : executor_(std::move(executor)), post_(std::move(post)) {}

    // Runs `body` on the task's executor; the task lives at least as long as it runs.
    void spawn(boost::asio::awaitable<void> body) {
        auto self = this->shared_from_this();
        boost::asio::co_spawn(
            executor_, held(self, std::move(body)),
            boost::asio::bind_cancellation_slot(cancel_.slot(),
                                                [self](std::exception_ptr fault) { self->body_ended(fault); }));
    }

    // Closes what the task waits on so that its coroutines wake up and end.
    virtual void on_abort() {}
    // The spawned coroutine has ended (`fault`: it threw); the task is finished by now.
    virtual void on_end(std::exception_ptr fault) {}

    void emit(Event... event) {
        if (!aborted_) post_(std::move(event)...);
    }
    void mark_finished() { finished_ = true; }
    bool aborted() const { return aborted_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    // What feeds the task from outside (a command channel), shut on abort and at the end.
    virtual void close_inputs() {}

    static boost::asio::awaitable<void> held(std::shared_ptr<Derived> self, boost::asio::awaitable<void> body) {
        co_await std::move(body);
    }
    void body_ended(std::exception_ptr fault) {
        finished_ = true;
        close_inputs();
        on_end(fault);
    }

    boost::asio::any_io_executor executor_;
    Post post_;
    boost::asio::cancellation_signal cancel_;  // bound to the spawned coroutine
    bool aborted_ = false;
    bool finished_ = false;
};

template <class Derived, class Command, class... Event>
class CommandedTask : public HostTask<Derived, Event...> {
public:
    // Unbounded; the host side holds the only sender. Closing it (the sender is gone) wakes a
    // task waiting for its next command.
    using Commands = AsyncQueue<Command>;

protected:
    CommandedTask(boost::asio::any_io_executor executor, std::shared_ptr<Commands> commands,
                  typename HostTask<Derived, Event...>::Post post)
        : HostTask<Derived, Event...>(std::move(executor), std::move(post)), commands_(std::move(commands)) {}

    // The next command; nullopt once the channel is closed and empty.
    boost::asio::awaitable<std::optional<Command>> next_command() { return commands_->pop(); }
    // The task ended by itself: it counts as finished, and later commands are dropped.
    void end_commands() {
        this->mark_finished();
        commands_->close();
    }
    Commands& commands() { return *commands_; }

private:
    void close_inputs() final { commands_->close(); }

    std::shared_ptr<Commands> commands_;
};

}  // namespace vorn
