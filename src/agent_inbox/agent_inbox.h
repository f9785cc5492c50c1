#pragma once
// What the registry needs of the agent inbox: storing a message and re-sending
// a closed Manager's unread messages to its successor. The inbox installs its
// backend when it starts; until then sends fail with a clear message and
// nothing is re-sent.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::agent_inbox {

struct Message {
    std::string topic;  // empty for a plain message
    std::string from_session;
    std::string from_machine;
    std::string to_session;
    std::string to_machine;
    std::string body;
    std::string kind;
    std::optional<int64_t> reply_to;
    std::optional<std::string> meta;
    std::optional<int64_t> from_session_id;
    std::optional<int64_t> to_session_id;
};

struct Backend {
    // Inserts one agent_inbox row; gives its id.
    std::function<Result<int64_t>(const Message&)> send;
    // Re-sends the unread messages of a just-closed Manager row to the project's current Manager.
    std::function<Result<int64_t>(int64_t closed_manager_id)> resend_to_successor;
};

void set_backend(Backend backend);

Result<int64_t> send(const Message& message);

Result<int64_t> send_with_topic_key(const std::string& topic, const std::string& from_session,
                                    const std::string& from_machine, const std::string& to_session,
                                    const std::string& to_machine, const std::string& body, const std::string& kind,
                                    std::optional<int64_t> reply_to = std::nullopt,
                                    std::optional<std::string> meta = std::nullopt,
                                    std::optional<int64_t> from_session_id = std::nullopt,
                                    std::optional<int64_t> to_session_id = std::nullopt);

Result<int64_t> resend_to_successor(int64_t closed_manager_id);

}  // namespace brek::agent_inbox
