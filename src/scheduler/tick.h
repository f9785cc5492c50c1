#pragma once
// The scheduler thread: every 15 s it claims the due tasks (moving each one's
// next run before anything is sent, so a run happens once), builds each
// reminder, runs its script, and puts the message in a live agent's inbox.
// A scheduled task never starts an agent.

#include "base/error.h"
#include "base/hook.h"
#include "base/sqlite.h"
#include "scheduler/tasks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {
struct TmuxSessionRecord;
}

namespace brek::scheduler {

inline constexpr std::chrono::seconds kTickPeriod{15};
inline constexpr std::chrono::seconds kScriptLimit{120};

// What the tick uses of the layers above, filled when the core starts. An
// empty slot: the step does without (a session counts as live by its row alone,
// no delivery worker is started, no app pass or helper is asked).
struct TickServices {
    std::function<bool(const session_log::TmuxSessionRecord&)> has_live_agent;
    std::function<void(int64_t session_id, const std::string& tmux_name, const std::string& machine)> ensure_delivery;
    // An app pass's brief: the text, nothing when the app has nothing new, an error when its pass is over.
    std::function<Result<std::optional<std::string>>(const std::string& app_id)> app_pass_brief;
    // The helper owning a folder: its name and its started session's id (or why it did not start).
    std::function<std::optional<std::pair<std::string, Result<int64_t>>>(const std::string& target_kind,
                                                                          const std::string& folder)>
        helper_session;
};
Hook<TickServices>& tick_services();

// Starts the "scheduler" thread once per process.
void start();
// One pass; never fails.
void tick();
// Claims the due tasks in one transaction; they come back as they were before the claim.
Result<std::vector<Scheduled>> claim_due_into(sql::Connection& conn, double now);
// Runs one claimed task to its result line (already written to last_result).
std::string fire(const Scheduled& task);

std::optional<std::string> mail_note(std::string_view task_text);
// The app id of a text that begins "[app-pass:<id>]".
std::optional<std::string> pass_marker(std::string_view task_text);

}  // namespace brek::scheduler
