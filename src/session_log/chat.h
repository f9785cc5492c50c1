#pragma once
// Messages of outside chats (WhatsApp conversations and chats agents log),
// with direction, routing target and reason.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

struct ChatMessageRecord {
    int64_t id = 0;
    std::string chat_id;
    std::optional<std::string> chat_name;
    std::string direction;  // "in" or "out"
    std::optional<std::string> sender;
    std::string text;
    std::optional<int64_t> quoted_msg_id;
    double ts = 0;
    std::optional<std::string> routed_to;
    std::optional<std::string> route_reason;
};

struct NewChatMessage {
    std::string chat_id;
    std::optional<std::string> chat_name;
    std::string direction;
    std::optional<std::string> sender;
    std::string text;
    std::optional<int64_t> quoted_msg_id;
    std::optional<double> ts;  // now when absent
    std::optional<std::string> routed_to;
    std::optional<std::string> route_reason;
};

Result<int64_t> insert_chat_message(const NewChatMessage& message);
// The chat's latest messages, newest first.
Result<std::vector<ChatMessageRecord>> chat_messages_recent(const std::string& chat_id, int64_t limit);
// Where the chat's latest routed message went.
Result<std::optional<std::string>> chat_current_project(const std::string& chat_id);

}  // namespace brek::session_log
