/*
 * Owns the list of device instances and carries out its changes. The operations share a pattern:
 * look at or change the record under the list's lock, release it, await the driver or the disk,
 * and take the lock again to store a result. Since the list can change during an await, adding and
 * starting look the record up a second time before they store a handle. Successful changes of the
 * list or of a running state end with a save, which copies the saved forms and writes the file on
 * a blocking worker.
 */
#include "server/main/instances.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "common/async_queue.hpp"
#include "common/store_file.hpp"
#include "server/main/event_sink.hpp"
#include "server/main/instance_lifecycle.hpp"
#include "server/main/saved_instances.hpp"

namespace vorn {

namespace {

const char* NOT_STARTABLE = "Instance already running, or doesn't exist";
const char* NOT_STOPPABLE = "Instance not running, or doesn't exist";

std::string exists_text(const std::string& id) { return "Instance \"" + id + "\" already exists"; }

}  // namespace

Json states_object(const std::vector<std::pair<std::string, Json>>& entries) {
    Json out = Json::object();
    for (auto& [k, v] : entries) out[k] = v;
    return out;
}

// Reads through the record's handle, so call it while the record can't change, as the detail
// request does under the list's lock.
Json current_states(const InstanceRecord& r) { return r.handle ? states_object(driver_state_snapshot(*r.handle)) : r.last_states; }

InstanceRecord* Instances::find_locked(std::string_view id) {
    for (auto& r : records_)
        if (r.saved.id == id) return &r;
    return nullptr;
}

// Shares the search of the non-const overload; the result is const again, so the cast gives
// callers no way to change a record.
const InstanceRecord* Instances::find_locked(std::string_view id) const {
    return const_cast<Instances*>(this)->find_locked(id);
}

void Instances::adopt(InstanceRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

// The sink gets the record's own event and error holders by shared pointer, so it keeps reaching
// them after the record is moved or erased.
EventSink Instances::sink_for(const InstanceRecord& record) const {
    return make_event_sink(record.saved.id, setup_.live, record.recent_events, setup_.automation_events,
                           record.last_error);
}

asio::awaitable<void> Instances::boot() {
    // Keeps this object alive until the coroutine ends, even if the caller drops its pointer
    // during an await; the other operations do the same.
    auto self = shared_from_this();
    auto job = [path = setup_.config_path] { return read_saved_instances_file(path); };
    std::vector<SavedInstance> saved_list;
    try {
        saved_list = co_await run_blocking(blocking_, std::move(job));
    } catch (const std::exception& e) {
        std::cerr << "Cannot read " << setup_.config_path.string() << ": " << e.what() << "\n";
    }
    // Instances start side by side, a core's worth at a time: reading a driver's files and building
    // its engine is most of a start, and more starts at once than cores only contend for the
    // process's memory map. They are listed in their saved order.
    std::size_t count = saved_list.size();
    // Sized once and not resized while launches run: a launch writes to its own index, so the
    // slots need no lock.
    std::vector<InstanceRecord> records(count);
    std::vector<Launch> launches(count);
    // `next` hands out indexes and `remaining` counts unfinished launches; the two differ because
    // several launches are under way together.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> remaining{count};
    // Shared with the launches: the last one's notify may still be inside the signal when this
    // coroutine, woken by it, has already ended.
    auto all_done = std::make_shared<WakeSignal>();
    auto executor = co_await asio::this_coro::executor;
    std::function<void()> launch_next = [&] {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        // Nothing left to start. `remaining` isn't touched here, since no launch was taken.
        if (i >= count) return;
        // Must come before the launch below, because the sink is built from this record's saved
        // id.
        records[i].saved = saved_list[i];
        // Captures the locals by reference but the signal by value. The locals are good until
        // `remaining` reaches zero; the signal must outlast that point.
        auto done = [&, i, all_done](std::exception_ptr failure, Launch launched) {
            launches[i] = std::move(launched);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    launches[i].error = e.what();
                } catch (...) {
                    launches[i].error = "unknown failure";
                }
            }
            // Comes before the count goes down: this call uses the coroutine's locals, which may
            // be gone once the last launch has been counted.
            launch_next();
            // fetch_sub returns the value before the subtraction, so the launch that sees 1 is the
            // last and wakes the waiting boot.
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) all_done->notify();
        };
        asio::co_spawn(executor, launch_instance(blocking_, setup_.drivers, saved_list[i], sink_for(records[i])), done);
    };
    // hardware_concurrency may return 0 when unknown, so at least two lanes are used. With five
    // instances and a width of four, four launches start here and the fifth starts when one of
    // them finishes.
    std::size_t width = std::max(2u, std::thread::hardware_concurrency());
    for (std::size_t k = 0; k < std::min(count, width); ++k) launch_next();
    // With nothing to launch nobody would notify, and this wait would not end.
    if (count > 0) co_await all_done->wait();
    // Runs after the last launch has finished, so the slots can be moved from, and it keeps the
    // file's order whichever driver was ready first.
    for (std::size_t i = 0; i < count; ++i) {
        InstanceRecord& record = records[i];
        Launch& launched = launches[i];
        const SavedInstance& saved = record.saved;
        if (launched.manifest) record.manifest = std::move(*launched.manifest);
        if (launched.handle) {
            record.handle = std::move(launched.handle);
            std::cout << "Started instance \"" << saved.id << "\" (" << saved.driver << ")\n" << std::flush;
        } else {
            std::cerr << "Failed to start instance \"" << saved.id << "\" (" << saved.driver
                      << ") at boot: " << launched.error << "\n";
            // The page shows why it is stopped.
            std::lock_guard lock(record.last_error->mutex);
            record.last_error->text = "load: " + launched.error;
        }
        adopt(std::move(record));
    }
}

asio::awaitable<std::optional<std::string>> Instances::add(SavedInstance saved) {
    auto self = shared_from_this();
    // An early answer that saves a pointless launch. The check that decides is the one under the
    // lock after the launch.
    if (find(saved.id, [](const InstanceRecord* r) { return r != nullptr; })) co_return exists_text(saved.id);

    InstanceRecord record;
    record.saved = saved;
    auto launching = launch_instance(blocking_, setup_.drivers, saved, sink_for(record));
    Launch launched = co_await std::move(launching);
    // Without a readable manifest the instance isn't listed at all; with one it is listed even if
    // the start failed.
    if (!launched.manifest) co_return launched.error;
    bool running = launched.handle.has_value();
    record.manifest = std::move(*launched.manifest);
    record.handle = std::move(launched.handle);

    // Another add of the same id may have finished meanwhile: its record wins, this driver stops
    // (dropping its handle asks it to).
    {
        std::lock_guard lock(mutex_);
        if (find_locked(saved.id)) co_return exists_text(saved.id);
        records_.push_back(std::move(record));
    }
    // The record is already in the list, stopped; the caller gets the failure text and no save is
    // made here.
    if (!running) co_return launched.error;
    co_await save();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Instances::start(std::string id) {
    auto self = shared_from_this();
    SavedInstance saved;
    EventSink sink;
    {
        // Copies what the launch needs, since the record may move or vanish once the lock is
        // released.
        std::lock_guard lock(mutex_);
        InstanceRecord* r = find_locked(id);
        if (!r || r->handle) co_return NOT_STARTABLE;
        saved = r->saved;
        sink = sink_for(*r);
    }
    auto launching = launch_instance(blocking_, setup_.drivers, saved, std::move(sink));
    Launch launched = co_await std::move(launching);
    if (!launched.handle) co_return launched.error;

    // A remove or another start may have won meanwhile: then this driver must not stay behind.
    {
        std::lock_guard lock(mutex_);
        InstanceRecord* r = find_locked(id);
        if (!r || r->handle) co_return NOT_STARTABLE;  // the dropped handle stops the driver
        r->handle = std::move(launched.handle);
    }
    co_await save();
    co_return std::nullopt;
}

asio::awaitable<void> Instances::stop_driver_of(std::optional<DriverHandle> handle) {
    // Nothing to wait for when the instance wasn't running, so callers can pass on whatever they
    // took from the record.
    if (!handle) co_return;
    auto stopping = async_stop_driver(std::move(*handle), asio::use_awaitable);
    co_await std::move(stopping);
}

asio::awaitable<std::optional<std::string>> Instances::stop(std::string id) {
    auto self = shared_from_this();
    std::optional<DriverHandle> handle;
    {
        std::lock_guard lock(mutex_);
        InstanceRecord* r = find_locked(id);
        if (!r || !r->handle) co_return NOT_STOPPABLE;
        handle = std::move(r->handle);
        // A moved-from optional still counts as holding a value, so without the reset the record
        // would go on looking like a running one.
        r->handle.reset();
        // Taken from the handle before the driver is stopped, and stored in the same lock hold, so
        // readers go straight from live states to the remembered ones.
        r->last_states = states_object(driver_state_snapshot(*handle));
    }
    co_await stop_driver_of(std::move(handle));
    co_await save();
    co_return std::nullopt;
}

asio::awaitable<bool> Instances::remove(std::string id) {
    auto self = shared_from_this();
    std::optional<DriverHandle> handle;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(records_.begin(), records_.end(), [&](const InstanceRecord& r) { return r.saved.id == id; });
        if (it == records_.end()) co_return false;
        // The handle is taken out before the record is erased, so the driver's end can be awaited
        // without the lock.
        handle = std::move(it->handle);
        records_.erase(it);
    }
    co_await stop_driver_of(std::move(handle));
    co_await save();
    co_return true;
}

asio::awaitable<CallOutcome> Instances::call(std::string id, std::string action, Json params) {
    // The awaitable's type is worked out from the call itself, so it can be declared here, made
    // under the lock and awaited after it.
    auto self = shared_from_this();
    using Reply = decltype(call_driver_action(std::declval<const DriverHandle&>(), std::string(), Json(),
                                              asio::as_tuple(asio::use_awaitable)));
    std::optional<Reply> reply;
    CallOutcome out;
    {
        std::lock_guard lock(mutex_);
        InstanceRecord* r = find_locked(id);
        if (!r) co_return out;
        out.found = true;
        if (!r->handle) {
            out.reply.stopped = true;
            co_return out;
        }
        // Queued when awaited, below: the operation holds the driver thread, not the record.
        reply.emplace(call_driver_action(*r->handle, std::move(action), std::move(params),
                                         asio::as_tuple(asio::use_awaitable)));
    }
    // as_tuple delivers a failure as an error code rather than an exception, so it can be turned
    // into an outcome.
    auto [ec, answer] = co_await std::move(*reply);
    out.reply = std::move(answer);
    if (ec) out.reply.stopped = true;  // cancelled: the caller is going away
    co_return out;
}

void Instances::write_file() {
    // Held from the copy to the end of the write. Otherwise a save with an older copy could finish
    // after a newer one and put the old list back in the file.
    std::lock_guard order(save_mutex_);
    std::vector<SavedInstance> copies = read([](const std::vector<InstanceRecord>& records) {
        return collect_saved_instances(records);
    });
    std::string text = config_file_text(copies);
    if (auto err = write_file_atomic(setup_.config_path, text); !err.empty())
        std::cerr << "Failed to write " << setup_.config_path.string() << ": " << err << "\n";
}

asio::awaitable<void> Instances::save() {
    auto self = shared_from_this();
    // The job holds its own pointer to the instances, so they exist for as long as the worker is
    // writing.
    auto job = [self] { self->write_file(); };
    // A failed save is logged and not passed on: the change in memory stands and the operation
    // still reports success.
    try {
        co_await run_blocking(blocking_, std::move(job));
    } catch (const std::exception& e) {
        std::cerr << "Failed to write " << setup_.config_path.string() << ": " << e.what() << "\n";
    }
}

asio::awaitable<void> Instances::stop_all() {
    auto self = shared_from_this();
    // The handles are moved out under the lock and waited for without it, so the list stays
    // readable during the shutdown.
    std::vector<DriverHandle> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& r : records_) {
            if (!r.handle) continue;
            r.last_states = states_object(driver_state_snapshot(*r.handle));
            running.push_back(std::move(*r.handle));
            r.handle.reset();
        }
    }
    for (auto& handle : running) signal_driver_stop(handle);  // all stop at once, then each is awaited
    for (auto& handle : running) {
        auto stopping = stop_driver_of(std::move(handle));
        co_await std::move(stopping);
    }
}

}  // namespace vorn
