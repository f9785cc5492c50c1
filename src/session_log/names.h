#pragma once
// Session names: the tmux name (unique among a machine's open rows, what tmux
// commands target) and the display name (a short label of plain words, unique
// within a project by its spoken key), with who chose it.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_log {

enum class NameSource { Agent = 0, Manager = 1, Delegate = 2 };
std::string_view name_source_text(NameSource source);

// "agent", "manager", "delegate" or "project": somebody chose the name.
bool is_chosen_name_source(const std::optional<std::string>& source);

// What tmux reports of a live session: its own id ("$" and digits) and creation time.
struct SessionIdentity {
    std::string native_id;
    int64_t created = 0;
    bool operator==(const SessionIdentity&) const = default;
};
using IdentityProbe = std::function<std::optional<SessionIdentity>(const std::string& tmux_name)>;

// The tmux name for a new session that would like `base`; reserves nothing.
Result<std::string> next_tmux_name(const std::string& machine_id, const std::string& base);

// Makes sure a row about to be resumed holds a tmux name nobody else holds.
Result<std::string> claim_resume_name(int64_t id, const IdentityProbe& probe);

// Reopens a (normally closed) row under a name it may hold; gives the name.
Result<std::string> revive_tmux_session(int64_t id);

// Lower-cased, '-' and '_' as blanks, words joined by single blanks.
std::string spoken_name_key(std::string_view name);

// The cleaned name, or the message that rejects it.
Result<std::string> validate_agent_session_name(std::string_view name);
Result<std::string> validate_delegate_session_name(std::string_view name);

struct NamingResult {
    std::string display_name;  // the name now in force
    bool changed = false;
};
Result<NamingResult> set_session_name(int64_t id, std::string_view name, NameSource source);
Result<NamingResult> set_agent_session_name(int64_t id, std::string_view name);
Result<void> may_rename_session(int64_t caller, int64_t target);

Result<void> rename_tmux_session(int64_t id, const std::string& display_name);
// The application's automatic naming: never replaces a chosen name. True when the row changed.
Result<bool> auto_rename_tmux_session(int64_t id, const std::string& display_name);

}  // namespace brek::session_log
