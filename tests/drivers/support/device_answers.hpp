// An HttpDevice's answers kept in a table that the test changes as it goes: a standing answer per
// "METHOD /path" (the target without its query) and answers for the next request of one.
// Anything else gets a 404.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tests/drivers/support/http_device.hpp"

namespace vorn::drivers_test {

class DeviceAnswers {
public:
    // From now on, requests for "METHOD /path" get `reply`.
    void answer(const std::string& method_path, DeviceReply reply) {
        std::lock_guard lock(table_->mutex);
        table_->standing[method_path] = std::move(reply);
    }
    // The next request for "METHOD /path" gets `reply`, before any standing one (queued in order).
    void answer_once(const std::string& method_path, DeviceReply reply) {
        std::lock_guard lock(table_->mutex);
        table_->once[method_path].push_back(std::move(reply));
    }
    // The device's responder; it shares the table, so later changes reach it.
    HttpDevice::Responder responder() const {
        return [table = table_](const DeviceRequest& req) { return table->reply_to(req.method + " " + req.path); };
    }

private:
    struct Table {
        std::mutex mutex;
        std::map<std::string, DeviceReply> standing;
        std::map<std::string, std::deque<DeviceReply>> once;

        DeviceReply reply_to(const std::string& key) {
            std::lock_guard lock(mutex);
            if (auto queued = once.find(key); queued != once.end() && !queued->second.empty()) {
                DeviceReply reply = std::move(queued->second.front());
                queued->second.pop_front();
                return reply;
            }
            if (auto found = standing.find(key); found != standing.end()) return found->second;
            return text_reply(404, "not found");
        }
    };
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vorn::drivers_test
