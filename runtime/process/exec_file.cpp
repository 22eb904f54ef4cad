// The task behind one started program: reads both outputs at once, watches the time-out and the
// process's exit through its pidfd, and posts one ExecResult.
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "common/pidfd.hpp"
#include "runtime/lib/driver_runtime.hpp"
#include "runtime/process/child_reaper.hpp"
#include "runtime/process/exec_file.hpp"

namespace vorn {

namespace asio = boost::asio;

namespace {

// Both outputs embed a buffer of this size, so a task carries 128 KiB of buffers for its whole
// life.
constexpr std::size_t kReadChunk = 65536;

// The platform's "end the process with exit code 1": a SIGKILL through the pidfd; the result
// then reports code 1 for it.
bool terminate_through_pidfd(int pidfd) { return signal_pidfd(pidfd, SIGKILL); }

ExecResult spawn_failure_result(std::string code, int errno_value) {
    ExecResult result;
    result.spawn_error = std::move(code);
    result.spawn_errno = errno_value;
    return result;
}

}  // namespace

// Runs on callbacks that each hold a shared_ptr to the task. The result needs three events, in
// whatever order they come: the exit and the end of each output.
class ExecTask : public std::enable_shared_from_this<ExecTask> {
public:
    // Takes ownership of the descriptors in `process`. Nothing is awaited until start(), because
    // shared_from_this() needs the shared_ptr that exists only after construction.
    ExecTask(asio::io_context& io, const SpawnedProcess& process, const ExecRequest& request, ExecPost post)
        : pidfd_(io, process.pidfd),
          stdout_{asio::posix::stream_descriptor(io, process.stdout_fd), "stdout", {}},
          stderr_{asio::posix::stream_descriptor(io, process.stderr_fd), "stderr", {}},
          timer_(io),
          timeout_ms_(request.timeout_ms),
          max_buffer_(request.max_buffer),
          post_(std::move(post)) {}

    ~ExecTask() { end_and_reap(); }

    void start() {
        do_read(stdout_);
        do_read(stderr_);
        do_wait_exit();
        if (timeout_ms_ > 0) {
            // A time-out past the clock's range never fires.
            using namespace std::chrono;
            // The milliseconds the clock can still count. Without the check, a time-out of 2^64-1
            // would turn into -1 ms and fire at once.
            auto limit = duration_cast<milliseconds>(steady_clock::duration::max() - steady_clock::now().time_since_epoch());
            if (timeout_ms_ < static_cast<std::uint64_t>(limit.count())) {
                timer_.expires_after(milliseconds(timeout_ms_));
                timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timeout(ec); });
            }
        }
    }

    // Only sends the kill; the result still comes through on_exit, where terminated_ turns the
    // exit code into 1.
    bool terminate() {
        if (exited_ || finished_) return false;
        bool ok = terminate_through_pidfd(pidfd_.native_handle());
        if (ok) terminated_ = true;
        return ok;
    }

    // The driver let go of the process before its result: end it and post nothing.
    void abort() {
        // Set first, so handlers already queued return without posting.
        finished_ = true;
        timer_.cancel();
        stop_reading();
        end_and_reap();
        boost::system::error_code ignored;
        // After a reap on the spot the exit wait is still pending and holds the task; cancelling
        // lets it go. If the pidfd was handed over instead, this merely yields an ignored error.
        pidfd_.cancel(ignored);
    }

private:
    struct Output {
        asio::posix::stream_descriptor pipe;
        const char* name;
        std::string bytes;
        std::array<char, kReadChunk> buffer{};
        bool done = false;
    };

    void do_read(Output& out) {
        // `out` is a member of the task, so the captured `self` keeps it and its buffer valid
        // until the read completes.
        out.pipe.async_read_some(asio::buffer(out.buffer),
                                 [self = shared_from_this(), &out](boost::system::error_code ec, std::size_t n) {
                                     self->on_read(out, ec, n);
                                 });
    }

    void on_read(Output& out, boost::system::error_code ec, std::size_t n) {
        // Reads cut off by stop_reading still complete, and end here.
        if (finished_ || out.done) return;
        // A read failure ends that output with what was read so far.
        if (ec) {
            // End of file arrives as an error code too, so this is also the normal end of an
            // output.
            out.done = true;
            maybe_finish();
            return;
        }
        out.bytes.append(out.buffer.data(), n);
        // With a limit of 10, 8 bytes held and 5 more read make 13, which is cut to 10; exactly 10
        // is still within the limit.
        if (out.bytes.size() > max_buffer_) {
            // Hold no more than the limit: stop reading and end the program.
            out.bytes.resize(max_buffer_);
            if (!over_limit_) over_limit_ = out.name;
            stop_reading();
            terminate();
            // Finishes here only if the exit was already seen, as when a descendant kept the pipe
            // open; otherwise on_exit does.
            maybe_finish();
            return;
        }
        do_read(out);
    }

    void do_wait_exit() {
        pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) { self->on_exit(ec); });
    }

    void on_exit(boost::system::error_code ec) {
        if (finished_) return;
        if (ec == asio::error::operation_aborted) return;
        auto ended = reap_pidfd_now(pidfd_.native_handle());
        if (!ended) {
            do_wait_exit();  // woken without an exit yet
            return;
        }
        exited_ = true;
        // A failed wait still counts as an exit, so the result is posted, but without a code.
        reaped_ = ended->error == 0;
        // Exit status 3 gives code 3; death by a signal not sent from here leaves the code empty.
        if (terminated_) code_ = 1;
        else if (ended->error == 0 && ended->info.si_code == CLD_EXITED) code_ = ended->info.si_status;
        maybe_finish();
    }

    void on_timeout(boost::system::error_code ec) {
        // Cancelling can't recall a handler already queued, hence the check of finished_ as well.
        if (ec || finished_) return;
        timed_out_ = true;
        stop_reading();
        terminate();
        maybe_finish();
    }

    // Closing the pipes means a descendant that still holds a write end can't delay the result.
    void stop_reading() {
        for (Output* out : {&stdout_, &stderr_}) {
            out->done = true;
            boost::system::error_code ignored;
            out->pipe.close(ignored);
        }
    }

    void maybe_finish() {
        if (finished_ || !exited_ || !stdout_.done || !stderr_.done) return;
        finished_ = true;
        // Otherwise the pending timer would keep the task alive until the time-out.
        timer_.cancel();
        ExecResult result;
        // A timed-out result carries no output, not even what was read.
        if (!timed_out_) {
            result.stdout_bytes = std::move(stdout_.bytes);
            result.stderr_bytes = std::move(stderr_.bytes);
        }
        result.code = code_;
        result.timed_out = timed_out_;
        if (over_limit_) result.max_buffer = over_limit_;
        auto post = std::move(post_);
        post(std::move(result));
    }

    // A child still running is killed and handed to the background reaper: one slow to die
    // (uninterruptible sleep, a tracer holding its exit) must not hold up this thread.
    void end_and_reap() {
        // Reached from both abort() and the destructor; reaped_ makes the second call do nothing.
        if (reaped_ || !pidfd_.is_open()) return;
        reaped_ = true;
        int fd = pidfd_.native_handle();
        if (auto ended = reap_pidfd_now(fd); ended && ended->error == 0) return;
        terminate_through_pidfd(fd);
        // release() gives up ownership, so the reaper alone closes the descriptor.
        reap_in_background(pidfd_.release());
    }

    asio::posix::stream_descriptor pidfd_;
    Output stdout_;
    Output stderr_;
    asio::steady_timer timer_;
    std::uint64_t timeout_ms_;
    std::uint64_t max_buffer_;
    ExecPost post_;
    std::optional<std::int32_t> code_;
    const char* over_limit_ = nullptr;
    bool terminated_ = false;
    bool timed_out_ = false;
    // Separate from reaped_: a failed wait sets this one only.
    bool exited_ = false;
    bool reaped_ = false;
    bool finished_ = false;
};

ExecHandle::ExecHandle(std::shared_ptr<ExecTask> task) : task_(std::move(task)) {}
ExecHandle::ExecHandle(ExecHandle&&) noexcept = default;
ExecHandle& ExecHandle::operator=(ExecHandle&& other) noexcept {
    if (this != &other) {
        // Assigning over a handle ends the process it held.
        if (task_) task_->abort();
        task_ = std::move(other.task_);
    }
    return *this;
}
ExecHandle::~ExecHandle() {
    if (task_) task_->abort();
}

void ExecHandle::abort() {
    if (task_) task_->abort();
    task_.reset();
}

bool ExecHandle::kill(std::string_view signal) {
    return is_known_signal(signal) && task_ && task_->terminate();
}

bool is_known_signal(std::string_view name) {
    return name == "SIGHUP" || name == "SIGINT" || name == "SIGKILL" || name == "SIGTERM" || name == "SIGUSR1" ||
           name == "SIGUSR2";
}

std::optional<StartedExec> run_exec_file(asio::io_context& io, const ExecRequest& request, ExecPost post) {
    auto allowed = allowed_programs();
    // Compared as whole text: a listed "ping" doesn't admit "/bin/ping".
    if (std::find(allowed.begin(), allowed.end(), request.file) == allowed.end()) {
        // Runs inside this call, so the caller gets the result before the empty return value.
        post(spawn_failure_result("EACCES", -13));
        return std::nullopt;
    }
    auto spawned = spawn_program(request);
    if (auto* failure = std::get_if<SpawnFailure>(&spawned)) {
        post(spawn_failure_result(failure->code, failure->errno_value));
        return std::nullopt;
    }
    auto& process = std::get<SpawnedProcess>(spawned);
    auto task = std::make_shared<ExecTask>(io, process, request, std::move(post));
    task->start();
    return StartedExec{static_cast<std::uint32_t>(process.pid), ExecHandle(std::move(task))};
}

}  // namespace vorn
