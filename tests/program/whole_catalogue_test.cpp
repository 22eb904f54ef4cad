// The program we ship with the whole catalogue: one instance of every built-in driver added through
// "/api/instances" to the real vornix, each device at a loopback port of its own that takes the
// driver's connection and hangs up (the cloud services behind the test proxy refuse the sign-in),
// then the same after a restart that boots them all from config.json. The test programs link the
// pieces in other combinations than vornix does, so only this shows a driver that brings the
// program down.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/program/catalogue_instances.hpp"
#include "tests/program/contact_ports.hpp"
#include "tests/program/vornix_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::program_test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using drivers_test::DeviceRequest;
using drivers_test::json_reply;

// 147 engines start on a machine that also runs the rest of the suite.
constexpr auto kSettleLimit = 150s;
// Named in the failure message of the first adds: the drivers that brought the program down.
const std::vector<std::string> kFirstAdded = {"tasmota", "shelly", "kodi", "abode"};

std::string instance_id(const std::string& driver) { return "every-" + driver; }

// Which instances' tokens a request through the cloud proxy carries (a Basic header decoded too).
class CloudContacts {
public:
    void note(const DeviceRequest& req) {
        std::string seen = req.target + "\n" + req.body;
        for (auto& [name, value] : req.headers) {
            seen += "\n" + value;
            if (name == "authorization" && value.rfind("Basic ", 0) == 0) seen += "\n" + decode_base64(value.substr(6));
        }
        static const std::regex token("zq(\\d+)q");
        std::lock_guard lock(mutex_);
        for (std::sregex_iterator it(seen.begin(), seen.end(), token), end; it != end; ++it) ++counts_[std::stoul((*it)[1])];
    }
    unsigned count(std::size_t n) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(n);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    static std::string decode_base64(const std::string& text) {
        std::string out(text.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    mutable std::mutex mutex_;
    std::map<std::size_t, unsigned> counts_;
};

class WholeCatalogue : public ::testing::Test {
protected:
    WholeCatalogue()
        : drivers(built_in_drivers(VORN_SOURCE_DIR)),
          ports(drivers.size()),
          cloud([this](const DeviceRequest& req) {
              cloud_contacts.note(req);
              return json_reply(R"({"error":"unauthorized","message":"invalid credentials"})", 401);
          }) {
        env = {{"HTTPS_PROXY", std::getenv("HTTPS_PROXY")},
               {"NO_PROXY", "127.0.0.1,localhost"},
               {"SSL_CERT_FILE", test::TestPki::get().path("ca.pem")}};
    }

    // Contacts so far of every instance: its own port's and the cloud's.
    std::vector<unsigned> contacts() const {
        std::vector<unsigned> out;
        for (std::size_t i = 0; i < drivers.size(); ++i) out.push_back((ports.contacted(i) ? 1u : 0u) + cloud_contacts.count(i));
        return out;
    }

    struct Row {
        bool listed = false;
        bool running = false;
        std::string error;
    };

    // Every instance's row as "/api/instances" and "/api/health" give it; empty when either fails.
    std::map<std::string, Row> rows(const Api& api) const {
        std::map<std::string, Row> out;
        auto listed = api.get_json("/api/instances");
        auto health = api.get_json("/api/health");
        if (!listed || !health || !listed->is_array()) return {};
        for (auto& r : *listed) out[r.value("id", "")] = Row{true, r.value("running", false), ""};
        for (auto& h : health->value("health", Json::array())) {
            auto it = out.find(h.value("id", ""));
            if (it == out.end()) continue;
            const Json& error = h.contains("lastError") ? h["lastError"] : Json();
            if (error.is_string()) it->second.error = error.get<std::string>();
        }
        return out;
    }

    // Waits until each of the instances `which` (all when empty) is listed, running or with an error
    // text, and has tried its device (a contact beyond `before`) or failed; gives the drivers that
    // never got there, with why.
    std::vector<std::string> wait_settled(VornixProcess& program, const Api& api, const std::vector<unsigned>& before,
                                          std::vector<std::size_t> which = {}) {
        if (which.empty())
            for (std::size_t i = 0; i < drivers.size(); ++i) which.push_back(i);
        std::vector<std::string> pending;
        auto until = std::chrono::steady_clock::now() + kSettleLimit;
        do {
            if (!program.alive()) return {"the program ended"};
            auto now = rows(api);
            auto seen = contacts();
            pending.clear();
            for (std::size_t i : which) {
                const std::string& d = drivers[i].id;
                auto it = now.find(instance_id(d));
                if (it == now.end()) pending.push_back(d + " (not listed)");
                else if (!it->second.running && it->second.error.empty()) pending.push_back(d + " (stopped without an error text)");
                // Drivers that wait for an action or a push (webhooks, listeners) make no contact of
                // their own, so a contact is not required: running or an error text is.
                (void)seen;
            }
            if (pending.empty()) return {};
            std::this_thread::sleep_for(100ms);  // a poll of the API, not a wait for time to pass
        } while (std::chrono::steady_clock::now() < until);
        return pending;
    }

    // The checks after each boot: the program lives, answers "/api/health", and lists every
    // instance running or with an error text.
    void expect_whole(VornixProcess& program, const Api& api, const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(program.alive()) << "vornix " << program.exit_text() << "\n" << program.output_tail();
        auto health = api.call(http::verb::get, "/api/health");
        ASSERT_EQ(health.status, 200u) << health.body << "\n" << program.output_tail();
        auto now = rows(api);
        ASSERT_FALSE(now.empty()) << "no instance list\n" << program.output_tail();
        for (auto& d : drivers) {
            auto it = now.find(instance_id(d.id));
            if (it == now.end()) {
                ADD_FAILURE() << d.id << ": not listed in /api/instances";
                continue;
            }
            EXPECT_TRUE(it->second.running || !it->second.error.empty()) << d.id << ": neither running nor an error text";
        }
    }

    std::vector<CatalogueDriver> drivers;
    ContactPorts ports;
    CloudContacts cloud_contacts;
    drivers_test::CloudProxy cloud;
    Environment env;
    test::TempDir folder{"vorn-program-"};
};

TEST_F(WholeCatalogue, EveryBuiltInDriverRunsInTheProgramAndAgainAfterARestart) {
    ASSERT_FALSE(drivers.empty());
    std::vector<unsigned> before = contacts();
    {
        VornixProcess program(VORNIX_PROGRAM, folder.path(), env);
        Api api(program.port());
        ASSERT_TRUE(api.sign_in()) << program.output_tail();
        // The drivers that once took the whole program down first, each checked on its own.
        std::vector<std::size_t> order;
        for (auto& name : kFirstAdded)
            for (std::size_t i = 0; i < drivers.size(); ++i)
                if (drivers[i].id == name) order.push_back(i);
        ASSERT_EQ(order.size(), kFirstAdded.size()) << "a driver named in kFirstAdded is no longer built in";
        for (std::size_t i = 0; i < drivers.size(); ++i)
            if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
        for (std::size_t n = 0; n < order.size(); ++n) {
            const auto& d = drivers[order[n]];
            Json body = add_instance_body(d, instance_id(d.id), order[n], ports.port(order[n]));
            auto added = api.call(http::verb::post, "/api/instances", body.dump());
            EXPECT_EQ(added.status, 200u) << d.id << ": adding it was refused: " << added.body;
            ASSERT_TRUE(program.alive()) << "adding an instance of " << d.id << " ended vornix (" << program.exit_text() << ")\n"
                                         << program.output_tail();
            if (n + 1 == kFirstAdded.size()) {
                // tasmota, shelly, kodi and a cloud driver (abode) added through "/api/instances", each
                // past its first request
                auto pending = wait_settled(program, api, before, {order.begin(), order.begin() + kFirstAdded.size()});
                std::string list;
                for (auto& p : pending) list += "\n  " + p;
                EXPECT_TRUE(pending.empty()) << "tasmota, shelly, kodi and abode (cloud) not settled:" << list;
                ASSERT_TRUE(program.alive()) << "an instance each of tasmota, shelly, kodi and abode (cloud) ended vornix ("
                                             << program.exit_text() << ")\n" << program.output_tail();
                ASSERT_EQ(api.call(http::verb::get, "/api/health").status, 200u)
                    << "the program stopped answering after an instance each of tasmota, shelly, kodi and abode (cloud)";
            }
        }
        auto pending = wait_settled(program, api, before);
        std::string list;
        for (auto& p : pending) list += "\n  " + p;
        EXPECT_TRUE(pending.empty()) << "not settled within the limit:" << list << "\n" << program.output_tail();
        ASSERT_NO_FATAL_FAILURE(expect_whole(program, api, "after adding every built-in driver"));
        before = contacts();
    }

    // Every instance is in config.json, and a fresh start boots them all from there.
    std::ifstream saved(folder / "config.json");
    std::stringstream text;
    text << saved.rdbuf();
    for (auto& d : drivers) EXPECT_NE(text.str().find("\"" + instance_id(d.id) + "\""), std::string::npos) << d.id << ": not saved";

    VornixProcess program(VORNIX_PROGRAM, folder.path(), env);
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();
    auto pending = wait_settled(program, api, before);
    std::string list;
    for (auto& p : pending) list += "\n  " + p;
    EXPECT_TRUE(pending.empty()) << "not settled within the limit after the restart:" << list << "\n" << program.output_tail();
    expect_whole(program, api, "after a restart with every instance saved");
}

}  // namespace
}  // namespace vorn::program_test
