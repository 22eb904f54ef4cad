#include "common/json_parse.hpp"

#include <unordered_map>
#include <vector>

namespace vorn {

namespace {

// Objects up to this size find a repeated key by a scan; larger ones through an index.
constexpr std::size_t SCAN_MEMBERS = 16;

// Builds the value from the reader's events, checking each limit as the text reaches it.
// A repeated key keeps its first place and takes the last value, as the library's own parse does.
class GuardedBuilder {
public:
    explicit GuardedBuilder(const JsonLimits& limits) : limits_(limits) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)) != nullptr; }
    bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t& value) {  // never called for JSON text
        Json bytes = Json::binary({});
        bytes.get_binary() = std::move(value);
        return place(std::move(bytes)) != nullptr;
    }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        Open& top = stack_.back();
        if (++top.count > limits_.members)
            return refuse("an object has more than " + std::to_string(limits_.members) + " members");
        auto& members = top.value->get_ref<Json::object_t&>();
        slot_ = find_member(top, members, name);
        if (!slot_) {
            if (!top.index.empty()) top.index.emplace(name, members.size());
            members.emplace_back(std::move(name), nullptr);
            slot_ = &members.back().second;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    Json& result() { return root_; }
    std::string& error() { return error_; }

private:
    struct Open {
        Json* value;
        std::size_t count = 0;  // members or elements read so far
        std::unordered_map<std::string, std::size_t> index;  // key to position, for wide objects only
    };

    // The value of a key the object already has, or nullptr.
    static Json* find_member(Open& open, Json::object_t& members, const std::string& name) {
        if (members.size() < SCAN_MEMBERS) {
            for (auto& member : members)
                if (member.first == name) return &member.second;
            return nullptr;
        }
        if (open.index.empty())
            for (std::size_t i = 0; i < members.size(); ++i) open.index.emplace(members.begin()[i].first, i);
        auto found = open.index.find(name);
        return found == open.index.end() ? nullptr : &members.begin()[found->second].second;
    }

    // Puts a value where the text has it; nullptr when a limit refuses it. A container stays where it
    // is put while it is open: its parent gets nothing new until it closes.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& top = stack_.back();
        if (top.value->is_array()) {
            if (++top.count > limits_.elements) {
                refuse("an array has more than " + std::to_string(limits_.elements) + " elements");
                return nullptr;
            }
            auto& elements = top.value->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(Json::value_t kind) {
        if (stack_.size() >= limits_.depth) return refuse("nested more than " + std::to_string(limits_.depth) + " deep");
        Json* value = place(Json(kind));
        if (!value) return false;
        stack_.push_back(Open{value, 0, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool refuse(const std::string& why) {
        error_ = "Invalid JSON: " + why;
        return false;
    }

    const JsonLimits& limits_;
    Json root_;
    std::vector<Open> stack_;
    Json* slot_ = nullptr;  // where the value after an object's key goes
    std::string error_;
};

}  // namespace

std::variant<Json, std::string> parse_json_guarded(std::string_view text, const JsonLimits& limits) {
    GuardedBuilder builder(limits);
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::move(builder.error());
    return std::move(builder.result());
}

}  // namespace vorn
