#pragma once
// Ready-made JSON feeds of the overview screens: the open goals and the most
// recent messages between agents, with the names their cards show.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::dashboard_feeds {

// Open goals (neither accepted nor dropped): reported done, blocked, in
// progress, then the rest, newest change first within each; at most 200.
Result<std::vector<nlohmann::json>> open_goals();

// The owner first (when above 0), then the other ids above 0 that are neither
// owner nor creator, ascending and without repeats.
std::vector<int64_t> goal_sessions(std::optional<int64_t> owner, std::optional<int64_t> created_by,
                                   const std::vector<int64_t>& others);

// The newest agent messages, newest first; a limit below 1 counts as 1.
Result<std::vector<nlohmann::json>> recent_messages(uint32_t limit);

// How a session is named on a message card: the full alias of a chosen name,
// else a short alias of display name, project and tmux name.
std::string card_name(const std::string& display, const std::string& project, const std::string& tmux_name,
                      const std::optional<std::string>& name_source);

// The list as a JSON array in a newly allocated C string ("[]" when it cannot
// be serialised; null when the text would hold a NUL byte), freed with the
// flat interface's string release.
char* to_c(const std::vector<nlohmann::json>& values);

}  // namespace brek::dashboard_feeds
