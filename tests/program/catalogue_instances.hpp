// The built-in drivers (drivers/*/manifest.json) and the body the admin page's "Add instance" form
// sends for one of them: the first connection option's transport, every connection field and every
// text, password and number setting filled in as a user would, with the device at a loopback port.
// Each instance's texts carry a token of its own ("zq<n>q"), so a request seen by a shared peer
// (the cloud proxy) tells which instance sent it.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vorn::program_test {

struct CatalogueDriver {
    std::string id;
    Json manifest;
};

inline std::vector<CatalogueDriver> built_in_drivers(const std::filesystem::path& source_dir) {
    std::vector<CatalogueDriver> out;
    for (auto& entry : std::filesystem::directory_iterator(source_dir / "drivers")) {
        auto file = entry.path() / "manifest.json";
        if (!std::filesystem::exists(file)) continue;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        Json manifest = Json::parse(text.str());
        out.push_back({manifest.at("id").get<std::string>(), std::move(manifest)});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
}

// The connection option the form offers: the first of a choice, else the connection itself.
inline const Json& offered_option(const Json& manifest) {
    static const Json none = Json::object();
    auto it = manifest.find("connection");
    if (it == manifest.end() || !it->is_object()) return none;
    if (auto options = it->find("options"); options != it->end() && options->is_array() && !options->empty()) return (*options)[0];
    return *it;
}

inline std::string offered_transport(const Json& manifest) {
    const Json& option = offered_option(manifest);
    for (const char* key : {"transport", "kind"})
        if (auto it = option.find(key); it != option.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// The token that marks instance number `n`'s texts.
inline std::string instance_token(std::size_t n) { return "zq" + std::to_string(n) + "q"; }

inline bool key_mentions(const std::string& key, std::initializer_list<const char*> words) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// What a user types into one field, for a device at 127.0.0.1:`port`; null leaves the field empty.
inline Json typed_value(const Json& field, const std::string& token, unsigned short port, bool has_port_field) {
    const std::string key = field.value("key", "");
    const std::string type = field.value("type", "string");
    const std::string address = "127.0.0.1";
    if (type == "number") {
        if (key == "port") return port;
        auto it = field.find("default");
        return it != field.end() && it->is_number() ? *it : Json();
    }
    if (type == "password") return "pw-" + token;
    if (type != "string") return Json();  // key-value lists and switches stay as they come
    if (key_mentions(key, {"url", "endpoint"})) return "http://" + address + ":" + std::to_string(port);
    if (key == "host") return has_port_field ? address : address + ":" + std::to_string(port);
    if (key_mentions(key, {"host", "address"}) && !key_mentions(key, {"mail"})) return address;
    if (key_mentions(key, {"mail", "user", "login", "account"})) return token + "@example.com";
    return token;
}

// The body of POST "/api/instances" for one instance of `driver`.
inline Json add_instance_body(const CatalogueDriver& driver, const std::string& instance_id, std::size_t n, unsigned short port) {
    const std::string token = instance_token(n);
    const Json& option = offered_option(driver.manifest);
    Json connection = Json::object();
    if (auto transport = offered_transport(driver.manifest); !transport.empty()) connection["transport"] = transport;
    const Json fields = option.value("fields", Json::array());
    bool has_port = std::any_of(fields.begin(), fields.end(), [](const Json& f) { return f.value("key", "") == "port"; });
    for (auto& field : fields) {
        Json value = typed_value(field, token, port, has_port);
        if (!value.is_null()) connection[field.value("key", "")] = value;
    }
    Json settings = Json::object();
    for (auto& field : driver.manifest.value("settings", Json::array())) {
        Json value = typed_value(field, token, port, false);
        if (!value.is_null()) settings[field.value("key", "")] = value;
    }
    return {{"id", instance_id}, {"driver", driver.id}, {"connection", connection}, {"settings", settings}};
}

}  // namespace vorn::program_test
