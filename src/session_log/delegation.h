#pragma once
// Delegation and reply addresses: who delegated a session's work, the live
// delegator, and where replies to a session go (itself, or whoever is its
// project's Manager when the reply is sent).

#include "base/error.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brek::session_log {

struct ReplyTo {
    struct Session {
        int64_t id = 0;
        bool operator==(const Session&) const = default;
    };
    struct Project {
        int64_t id = 0;
        bool operator==(const Project&) const = default;
    };
    std::variant<Session, Project> target;

    bool operator==(const ReplyTo&) const = default;

    // The conversation tool's argument that reaches the target: "to_session_id=7" or "to_project_id=3".
    std::string arg() const;
    // How the target is named in text: "session 7", or the project's Manager label.
    std::string label() const;
};

Result<void> set_delegated_by(int64_t id, std::optional<int64_t> delegator);
Result<std::optional<TmuxSessionRecord>> live_delegator(int64_t id);
// The project's Manager address when the row is its project's current Manager.
std::optional<int64_t> manager_address_of_row(const TmuxSessionRecord& row);
// Never fail: any error falls back to the session itself.
ReplyTo reply_to(int64_t id);
int64_t reply_id(int64_t id);

}  // namespace brek::session_log
