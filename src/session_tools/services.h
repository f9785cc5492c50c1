#pragma once
// What the session tools need from modules above them or not built yet, as
// replaceable slots. Each has a default fit for this computer alone; the
// module that owns the real service installs it when it starts.

#include "base/error.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::session_tools {

// One message from a session to a session, as the hub's send request carries it.
struct SendRequest {
    std::string from;
    std::string from_machine;
    std::optional<int64_t> from_id;
    std::string to;
    std::string to_machine;
    int64_t to_id = 0;
    std::string message;
    std::optional<std::string> message_id;
};

// The hub's answer to a send.
struct SendReply {
    enum class Kind { Delivered, Accepted, Error, Other };
    Kind kind = Kind::Other;
    std::string to;               // the recipient's name as the hub reports it
    int64_t inbox_id = 0;         // Accepted
    std::optional<int64_t> job_id;
    std::string state;            // Accepted: the delivery receipt's state
    std::string error;            // Error
};

struct Services {
    // Makes sure a session has its worker that delivers inbox messages into its pane.
    std::function<void(int64_t id, const std::string& tmux_name, const std::string& machine)> ensure_delivery;
    // Stops that worker.
    std::function<void(int64_t id)> stop_delivery;
    // Tells the project's Manager that a session started (nothing when the starter is the Manager).
    std::function<void(int64_t id, std::optional<int64_t> starter, bool by_user, const std::string& kind,
                       const std::string& task)>
        on_agent_started;
    // Releases the session's voice hold; the report goes into the close answer.
    std::function<nlohmann::json(int64_t id)> release_voice_hold;
    // Writes the message into the recipient's inbox and waits for its pane to
    // confirm the paste (up to the confirmation limit).
    std::function<SendReply(const SendRequest&)> send;
    // The brek-agent program for kind "openai".
    std::function<Result<std::string>()> resolve_agent_binary;
};

// The installed services, each missing one replaced by its default.
Services services();
void set_services(Services services);

// Seconds the send waits for a paste to be confirmed: BREK_MESH_DELIVERY_CONFIRM_SECS
// when it is a whole number from 1 to 9, else 6.
int confirm_seconds();

namespace detail {
void reset_services();
}

}  // namespace brek::session_tools
