#pragma once
// Why closing a session now would destroy work: facts about the session from
// sessions.db (the user's last input, voice, turns in flight, inbox traffic,
// who started it for whom) and from its live pane, turned into plain reasons.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::close_guard {

struct Row {
    std::string tmux_name;
    std::string machine_id;
    double created_at = 0;
    std::optional<int64_t> delegated_by;
};

struct CloseFacts {
    std::optional<double> last_user_input;
    std::optional<double> voice_at;
    bool started_for_user = false;
    int64_t delegated_by = 0;
    std::optional<double> pane_activity;
    std::optional<double> last_input_event;
    std::optional<double> last_turn_end;
    std::optional<double> last_event;
    std::optional<double> inbox_at;
    double created_at = 0;
    bool running_command = false;
    bool voice_floor_held = false;
};

// Inbox kinds that only the user's own channels (typing in the app, voice)
// write. The user's yes is read from them, so the inbox must refuse them from
// any tool.
inline constexpr std::string_view kUserInputKinds[] = {"user_typed", "voice_transcript", "voice-in"};
bool is_user_input_kind(std::string_view kind);

// Conditions for max_event.
namespace condition {
inline constexpr std::string_view kUserInput =
    "(e.kind = 'submit' OR (e.kind = 'mesh_in' AND e.source = 'voice' AND e.content LIKE '[voice:transcript]%'))";
inline constexpr std::string_view kVoice =
    "(e.kind = 'mesh_in' AND e.source = 'voice' AND (e.content LIKE '[voice:granted]%' OR "
    "e.content LIKE '[voice:transcript]%' OR e.content LIKE '[voice:floor-lost]%'))";
inline constexpr std::string_view kAny = "1";
inline constexpr std::string_view kInput = "e.kind IN ('submit', 'mesh_in')";
inline constexpr std::string_view kTurnEnd = "e.kind = 'turn_end'";
}  // namespace condition

Result<std::optional<Row>> row(sql::Connection& conn, int64_t session_id);
// The newest conversation event of the row's machine and tmux name since the
// row was created and after `lower`, matching one of the conditions above.
Result<std::optional<double>> max_event(sql::Connection& conn, const Row& row, std::string_view condition,
                                        double lower);
// The newest input the user typed or spoke into the session after `lower`.
Result<std::optional<double>> last_user_input(sql::Connection& conn, int64_t session_id, double lower);
// Everything the database knows; nothing when the session has no row.
Result<std::optional<CloseFacts>> facts_from_db(sql::Connection& conn, int64_t session_id);

// The reasons against closing, in their fixed order.
std::vector<std::string> refusals(const CloseFacts& facts, double now);
// "it is mid-turn" dropped for an idle prompt, or given the screen's problem.
std::vector<std::string> screen_refusals(std::vector<std::string> reasons, bool screen_idle,
                                         const std::optional<std::string>& problem);
bool remote_screen_is_idle(std::string_view captured);

// Only the reasons that say the session works right now.
std::vector<std::string> activity_only(std::vector<std::string> reasons);
// Without the idle-time and started-for-the-user reasons.
std::vector<std::string> waive_for_owning_manager(std::vector<std::string> reasons);

// "just now", "{n} min ago" or "{h.h} h ago".
std::string ago(double now, double then);

}  // namespace brek::close_guard
