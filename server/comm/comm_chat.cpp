/*
 * Stores chat messages, delivers them and answers history requests. comm_chat_message checks a
 * request, builds the message, has comm_add_chat_message store it, then sends it to open pages and
 * pushes to people with no visible page. The history lives in comm.chat under chat_mutex, and each
 * change is saved while that lock is held, so saves follow the order of the changes. A message
 * whose "to" is null is for everyone; otherwise its sender and recipient alone may read it.
 */
#include "server/comm/comm_chat.hpp"

#include "server/comm/comm_dispatch.hpp"
#include "server/comm/comm_files.hpp"
#include "server/comm/comm_presence.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

// A missing field or one that isn't a string matches nothing, not even an empty value.
bool is_string_equal(const Json& message, std::string_view key, const std::string& value) {
    const Json* field = member(message, key);
    return field && field->is_string() && field->get_ref<const std::string&>() == value;
}

}  // namespace

bool is_chat_message_visible_to(const Json& message, const std::optional<std::string>& viewer) {
    const Json* to = member(message, "to");
    // Messages to everyone are also shown to a viewer who has no name yet.
    if (!to || to->is_null()) return true;
    if (!viewer) return false;
    return is_string_equal(message, "from", *viewer) || is_string_equal(message, "to", *viewer);
}

// Compares exactly, so "IMAGE/PNG" doesn't match. The download route uses the same list to decide
// what a browser may show in place, so an addition here changes that as well.
bool is_inline_image_type(std::string_view type) {
    for (std::string_view inline_type : {"image/png", "image/gif", "image/jpeg", "image/webp", "image/heic", "image/heif"})
        if (type == inline_type) return true;
    return false;
}

std::string chat_push_body(const std::string& text, const Json* file) {
    if (!file) return text;
    const Json& type = member_or_null(*file, "type");
    const Json& name = member_or_null(*file, "name");
    std::string label;
    if (type.is_string() && is_inline_image_type(type.get_ref<const std::string&>())) label = "📷 Photo";
    else label = "📎 " + (name.is_string() ? name.get<std::string>() : std::string("File"));
    // The trimmed copy only tells whether there is text; the text itself is added untrimmed. A
    // picture with "hi" gives "📷 Photo hi", one with only spaces gives "📷 Photo".
    std::string trimmed = trim_unicode_white_space(text);
    return trimmed.empty() ? label : label + " " + text;
}

void comm_add_chat_message(CommState& comm, const Json& message) {
    std::lock_guard lock(comm.chat_mutex);
    comm.chat.push_back(message);
    if (comm.chat.size() > COMM_CHAT_KEEP) {
        // With 500 kept, the 501st message drops one. Attachments are removed before the erase,
        // while their ids can still be read from the messages.
        auto dropped = comm.chat.size() - COMM_CHAT_KEEP;
        for (std::size_t i = 0; i < dropped; ++i) {
            const Json& id = member_or_null(member_or_null(comm.chat[i], "file"), "id");
            if (id.is_string()) remove_comm_file(comm.paths.files, id.get_ref<const std::string&>());
        }
        comm.chat.erase(comm.chat.begin(), comm.chat.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    save_comm_chat(comm, comm.chat);
}

void rename_in_chat_history(CommState& comm, const std::string& from, const std::string& to) {
    std::lock_guard lock(comm.chat_mutex);
    for (auto& message : comm.chat) {
        if (is_string_equal(message, "from", from)) {
            message["from"] = to;
            message["fromName"] = to;
        }
        // Checked apart from "from", since a message someone sent to themselves needs both fields
        // changed.
        if (is_string_equal(message, "to", from)) message["to"] = to;
    }
    save_comm_chat(comm, comm.chat);
}

Json comm_chat_message(CommState& comm, const std::optional<std::string>& sender, const Json& request) {
    if (!sender) return comm_error("Choose a name first");
    std::optional<std::string> to = get_string_field_truncated(request, "to", COMM_TO_CHARS);
    // An empty "to" means everyone, the same as a missing one.
    if (to && to->empty()) to.reset();
    std::string text = get_string_field_truncated(request, "text", COMM_TEXT_CHARS).value_or("");
    std::optional<Json> file;
    // Only the id is taken from the request. Name, type and size come from the stored meta, so a
    // page can't describe a file differently from its upload.
    if (const Json& id = member_or_null(member_or_null(request, "file"), "id"); id.is_string()) {
        file = read_comm_file_meta(comm.paths.files, id.get_ref<const std::string&>());
        if (!file) return comm_error("no such file");
    }
    // Text of nothing but white space is refused unless a file comes with it.
    if (!file && trim_unicode_white_space(text).empty()) return comm_error("empty");
    if (to) {
        std::lock_guard lock(comm.people_mutex);
        if (!comm.people.count(*to)) return comm_error("unknown");
    }

    std::string id = make_random_id();
    Json message = {{"type", "commChatMessage"},
                    {"id", id},
                    {"from", *sender},
                    {"fromName", *sender},
                    {"to", to ? Json(*to) : Json(nullptr)},
                    {"text", text},
                    {"timestamp", comm.clock.unix_ms()}};
    if (file) message["file"] = *file;
    std::string body = chat_push_body(text, file ? &*file : nullptr);
    // Stored before it is sent, so a page that receives the message and then asks for the history
    // finds it there.
    comm_add_chat_message(comm, message);

    if (!to) {
        send_to_all_comm_connections(comm, message);
        // The names are copied so that the people lock is free again before the visibility checks
        // and pushes.
        std::vector<std::string> others;
        {
            std::lock_guard lock(comm.people_mutex);
            for (auto& [name, person] : comm.people)
                if (name != *sender) others.push_back(name);
        }
        for (auto& name : others)
            if (!is_comm_name_visible(comm, name)) notify_push_person(comm, name, *sender, body, "chat");
    } else {
        send_to_comm_name(comm, *to, message);
        // The sender's own pages show the message as well; the check avoids delivering a note to
        // oneself twice.
        if (*to != *sender) send_to_comm_name(comm, *sender, message);
        if (!is_comm_name_visible(comm, *to)) notify_push_person(comm, *to, *sender, body, "chat");
    }
    return Json{{"ok", true}, {"id", id}};
}

Json comm_chat_history(CommState& comm, const std::optional<std::string>& viewer) {
    // Points into comm.chat, so the lock below is held until the messages are copied.
    std::vector<const Json*> shown;
    Json messages = Json::array();
    std::lock_guard lock(comm.chat_mutex);
    // Walks from the newest back and counts only visible messages, so up to 300 are found even
    // among many private ones of others. The second loop turns them round to oldest first.
    for (auto it = comm.chat.rbegin(); it != comm.chat.rend() && shown.size() < COMM_CHAT_HISTORY_SHOWN; ++it)
        if (is_chat_message_visible_to(*it, viewer)) shown.push_back(&*it);
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) messages.push_back(**it);
    return Json{{"ok", true}, {"messages", std::move(messages)}};
}

}  // namespace vorn
