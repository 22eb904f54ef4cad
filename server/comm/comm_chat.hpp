// Chat: the bounded history in "comm_chat.json", who sees which message, and the two chat requests.
#pragma once

#include <optional>
#include <string>

#include "server/comm/comm_state.hpp"

namespace vorn {

// Messages kept; the oldest beyond go, with their attachments.
inline constexpr std::size_t COMM_CHAT_KEEP = 500;
// Messages a history request answers, at most.
inline constexpr std::size_t COMM_CHAT_HISTORY_SHOWN = 300;

bool is_chat_message_visible_to(const Json& message, const std::optional<std::string>& viewer);
bool is_inline_image_type(std::string_view type);
// What a push says of a message: the text, or a label for its file with the text after it.
std::string chat_push_body(const std::string& text, const Json* file);

// Appends a message, trims the history and rewrites the file.
void comm_add_chat_message(CommState& comm, const Json& message);
// Messages from `from` now come from `to`; messages to it go to `to`. Rewrites the file.
void rename_in_chat_history(CommState& comm, const std::string& from, const std::string& to);

// "commChatMessage" and "commGetChatHistory"; each returns the whole reply.
Json comm_chat_message(CommState& comm, const std::optional<std::string>& sender, const Json& request);
Json comm_chat_history(CommState& comm, const std::optional<std::string>& viewer);

}  // namespace vorn
