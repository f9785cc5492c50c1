#pragma once
// The Manager watch: a project's Manager hears once when an agent starts in
// its project, when the agent reports done or blocked, and when the agent's
// session ends. Watched agents are rows of cs_manager_watch; each notice is a
// system message in the Manager's inbox.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_log/record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::session_log::manager_watch {

inline constexpr double kSameReportWindowSeconds = 300;
inline constexpr size_t kQuoteChars = 600;

// Seconds since 1970 as a float; 0 when the clock reads earlier.
double now();

// The goal ledger lives above the registry: its start installs this reader of
// a goal's one-line form (nothing for a missing goal). Without it the start
// notice lists no goals.
using GoalLineReader = std::function<Result<std::optional<std::string>>(int64_t goal_id)>;
void set_goal_line_reader(GoalLineReader reader);

// "#12 name" (display name, else tmux name), or "#12" when the row cannot be read.
std::string label(int64_t session_id);
std::string quote_task(std::string_view task);
std::optional<std::string> starter_label(std::optional<int64_t> starter, bool by_user);
std::string start_text(const std::string& kind, const std::string& agent_label, const std::string& project_label,
                       const std::string& starter, const std::string& quoted_task,
                       const std::vector<std::string>& goal_lines);

// Posts one system notice to the Manager's inbox; false (and a warning) when it fails.
bool send(const TmuxSessionRecord& manager, const std::string& text);

bool on_agent_started(int64_t session_id, std::optional<int64_t> started_by, bool by_user, const std::string& kind,
                      const std::string& task, const std::vector<int64_t>& goal_ids);
bool on_agent_reported_to(int64_t session_id, const std::string& event, const std::string& text,
                          std::optional<int64_t> addressed_to);
bool on_agent_reported(int64_t session_id, const std::string& event, const std::string& text);

// The Manager to tell, when the report is new (same event within 300 s is not).
std::optional<int64_t> claim_event_into(sql::Connection& conn, int64_t session_id, const std::string& event,
                                        double at);
// Watch rows whose session is gone or closed: (session, Manager).
Result<std::vector<std::pair<int64_t, int64_t>>> ended_into(sql::Connection& conn);
// Tells Managers of their ended agents once each; gives how many were told.
size_t sweep_ended();

Result<void> create_tables(sql::Connection& conn);

}  // namespace brek::session_log::manager_watch
