#include "close_guard/reasons.h"

#include "close_guard/screen.h"
#include "resting/resting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brek::close_guard {
namespace {

constexpr double kUserWindow = 10800;     // 3 h
constexpr double kMidTurnWindow = 43200;  // 12 h
constexpr double kOutputWindow = 120;
constexpr double kIdleNeeded = 7200;  // 2 h
constexpr double kStartedForUserLead = 600;

constexpr std::string_view kMidTurn = "it is mid-turn";

std::optional<double> later(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

template <class... Args>
Result<std::optional<double>> max_real(sql::Connection& conn, std::string_view query, const Args&... args) {
    auto stmt = BREK_TRY(conn.prepare(query));
    BREK_TRY_VOID(stmt.bind_all(args...));
    if (!BREK_TRY(stmt.step())) return std::optional<double>{};
    return stmt.real_opt(0);
}

bool starts_with_any(std::string_view reason, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return reason.starts_with(p); });
}

}  // namespace

bool is_user_input_kind(std::string_view kind) {
    return std::find(std::begin(kUserInputKinds), std::end(kUserInputKinds), kind) != std::end(kUserInputKinds);
}

Result<std::optional<Row>> row(sql::Connection& conn, int64_t session_id) {
    auto stmt = BREK_TRY(
        conn.prepare("SELECT tmux_name, machine_id, created_at, delegated_by FROM tmux_sessions WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, session_id));
    if (!BREK_TRY(stmt.step())) return std::optional<Row>{};
    return std::optional<Row>(Row{stmt.text(0), stmt.text(1), stmt.real(2), stmt.int64_opt(3)});
}

Result<std::optional<double>> max_event(sql::Connection& conn, const Row& r, std::string_view cond, double lower) {
    // The condition is one of the fixed texts of this module, never outside input.
    const std::string query =
        "SELECT MAX(e.timestamp) FROM conversation_events e WHERE e.machine_id = ?1 AND e.tmux_name = ?2 "
        "AND e.timestamp >= ?3 AND e.timestamp > ?4 AND " +
        std::string(cond);
    return max_real(conn, query, r.machine_id, r.tmux_name, r.created_at, lower);
}

Result<std::optional<double>> last_user_input(sql::Connection& conn, int64_t session_id, double lower) {
    const auto r = BREK_TRY(row(conn, session_id));
    if (!r) return std::optional<double>{};
    const auto typed = BREK_TRY(max_event(conn, *r, condition::kUserInput, lower));
    const auto inbox =
        BREK_TRY(max_real(conn,
                          "SELECT MAX(CAST(created_at AS REAL)) FROM agent_inbox WHERE to_session_id = ?1 "
                          "AND kind IN ('user_typed', 'voice_transcript', 'voice-in') AND created_at > ?2",
                          session_id, lower));
    return later(typed, inbox);
}

Result<std::optional<CloseFacts>> facts_from_db(sql::Connection& conn, int64_t session_id) {
    const auto r = BREK_TRY(row(conn, session_id));
    if (!r) return std::optional<CloseFacts>{};
    CloseFacts f;
    f.last_user_input = BREK_TRY(last_user_input(conn, session_id, 0));
    const auto voice_event = BREK_TRY(max_event(conn, *r, condition::kVoice, 0));
    const auto voice_inbox = BREK_TRY(max_real(
        conn,
        "SELECT MAX(CAST(created_at AS REAL)) FROM agent_inbox WHERE to_session_id = ?1 AND kind = 'voice_transcript'",
        session_id));
    f.voice_at = later(voice_event, voice_inbox);
    if (r->delegated_by && *r->delegated_by > 0 && *r->delegated_by != session_id) {
        const auto asked = BREK_TRY(last_user_input(conn, *r->delegated_by, r->created_at - kStartedForUserLead));
        f.started_for_user = asked && *asked <= r->created_at;
        f.delegated_by = *r->delegated_by;
    }
    f.last_event = BREK_TRY(max_event(conn, *r, condition::kAny, 0));
    f.last_input_event = BREK_TRY(max_event(conn, *r, condition::kInput, 0));
    f.last_turn_end = BREK_TRY(max_event(conn, *r, condition::kTurnEnd, 0));
    f.inbox_at = BREK_TRY(max_real(conn,
                                   "SELECT MAX(MAX(CAST(created_at AS REAL), CAST(COALESCE(delivered_at, 0) AS REAL))) "
                                   "FROM agent_inbox WHERE to_session_id = ?1",
                                   session_id));
    f.created_at = r->created_at;
    return std::optional<CloseFacts>(f);
}

std::string ago(double now, double then) {
    const double minutes = std::round(std::max(0.0, now - then) / 60.0);
    if (minutes < 1) return "just now";
    if (minutes < 120) return std::to_string(static_cast<int64_t>(minutes)) + " min ago";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f h ago", minutes / 60.0);
    return buf;
}

std::vector<std::string> refusals(const CloseFacts& f, double now) {
    std::vector<std::string> out;
    if (f.last_user_input && now - *f.last_user_input < kUserWindow)
        out.push_back("the user typed or spoke to it " + ago(now, *f.last_user_input));
    if (f.voice_floor_held)
        out.emplace_back("it holds the voice floor now");
    else if (f.voice_at && now - *f.voice_at < kUserWindow)
        out.push_back("it had the voice floor " + ago(now, *f.voice_at));
    if (f.started_for_user && now - f.created_at < kUserWindow)
        out.push_back("it was started " + ago(now, f.created_at) + " for the user's own request (through session " +
                      std::to_string(f.delegated_by) + ")");
    const bool mid_turn = f.last_input_event && now - *f.last_input_event < kMidTurnWindow &&
                          (!f.last_turn_end || *f.last_input_event > *f.last_turn_end);
    if (mid_turn) out.emplace_back(kMidTurn);
    if (f.running_command) out.emplace_back("it is running a command");
    if ((f.pane_activity && now - *f.pane_activity < kOutputWindow) ||
        (f.last_input_event && now - *f.last_input_event < kOutputWindow))
        out.emplace_back("output is still arriving");
    // A window that redraws while no turn runs is not work.
    double worked = f.created_at;
    for (const auto& t : {f.last_input_event, f.last_turn_end, f.last_event, f.inbox_at})
        if (t) worked = std::max(worked, *t);
    if (f.pane_activity && mid_turn) worked = std::max(worked, *f.pane_activity);
    if (std::max(0.0, now - worked) < kIdleNeeded)
        out.push_back("it is not idle: it last worked " + ago(now, worked) + " (an idle close needs 2 h with nothing)");
    return out;
}

std::vector<std::string> screen_refusals(std::vector<std::string> reasons, bool screen_idle,
                                         const std::optional<std::string>& problem) {
    if (screen_idle) {
        std::erase(reasons, std::string(kMidTurn));
    } else if (problem) {
        for (auto& r : reasons)
            if (r == kMidTurn) r = std::string(kMidTurn) + ": " + *problem;
    }
    return reasons;
}

bool remote_screen_is_idle(std::string_view captured) {
    const std::string plain = resting::screen_text(captured, true);
    if (plain.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    return resting::pane_shows_idle_agent(captured);
}

std::vector<std::string> activity_only(std::vector<std::string> reasons) {
    std::erase_if(reasons, [](const std::string& r) {
        return !starts_with_any(r, {"it is mid-turn", "it is running a command", "output is still arriving"});
    });
    return reasons;
}

std::vector<std::string> waive_for_owning_manager(std::vector<std::string> reasons) {
    std::erase_if(reasons, [](const std::string& r) {
        return r.starts_with("it is not idle") ||
               (r.starts_with("it was started ") && r.find("for the user's own request") != std::string::npos);
    });
    return reasons;
}

}  // namespace brek::close_guard
