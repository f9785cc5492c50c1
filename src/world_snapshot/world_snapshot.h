#pragma once
// What hub clients read besides the change events: the sessions they may
// show (with the terminals mirrored for them), the user's presence at this
// computer, and the reports sessions send the user.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::world_snapshot {

// One object per session the hub may show; a session shown in an attached
// mirrored terminal carries `mirror_id` and, when known, `activity`.
std::vector<nlohmann::json> snapshot_sessions();

// The report object with its id "r-{at_ms}-{n}".
nlohmann::json report_payload(uint64_t n, int64_t at_ms, std::optional<int64_t> session_id, const std::string& name,
                              const std::string& tmux_name, const std::string& project, const std::string& title,
                              const std::string& body);

// Records a session's report to the user as sent, announces it ("report") and
// gives its receipt key ("report:" + id).
std::string report(std::optional<int64_t> session_id, const std::string& name, const std::string& tmux_name,
                   const std::string& project, const std::string& title, const std::string& body);

// The user's presence as last reported (null before the first report).
nlohmann::json presence();
// Replaces the presence and announces it ("presence").
void set_presence(nlohmann::json value);

}  // namespace brek::world_snapshot
