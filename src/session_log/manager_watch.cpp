#include "session_log/manager_watch.h"

#include "agent_inbox/agent_inbox.h"
#include "base/hook.h"
#include "base/log.h"
#include "base/text.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace brek::session_log::manager_watch {
namespace {

constexpr std::string_view kTarget = "brek_core::manager_watch";

Hook<Result<std::optional<std::string>>(int64_t)> s_goal_lines;

std::optional<TmuxSessionRecord> load(int64_t id) {
    auto row = load_session(id);
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

std::string project_label(const TmuxSessionRecord& row) {
    if (!row.project_path) return "?";
    const std::string name = std::filesystem::path(*row.project_path).filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return "?";
    return name;
}

bool is_white(char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim_u32(std::u32string s) {
    size_t b = 0, e = s.size();
    while (b < e && is_white(s[b])) ++b;
    while (e > b && is_white(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

double now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration<double>(since).count();
}

void set_goal_line_reader(GoalLineReader reader) { s_goal_lines.set(std::move(reader)); }

std::string label(int64_t id) {
    auto row = load(id);
    if (!row) return fmt::format("#{}", id);
    const std::string& name = row->display_name && !row->display_name->empty() ? *row->display_name : row->tmux_name;
    return fmt::format("#{} {}", id, name);
}

std::string quote_task(std::string_view task) {
    std::u32string t = trim_u32(text::to_utf32(task));
    if (t.size() <= kQuoteChars) return text::from_utf32(t);
    std::u32string head = t.substr(0, kQuoteChars);
    while (!head.empty() && is_white(head.back())) head.pop_back();
    return text::from_utf32(head) + "… (the rest: session_history)";
}

std::optional<std::string> starter_label(std::optional<int64_t> starter, bool by_user) {
    if (by_user) return "the user (a voice or typed command)";
    if (starter) return label(*starter);
    return std::nullopt;
}

std::string start_text(const std::string& kind, const std::string& agent_label, const std::string& project,
                       const std::string& starter, const std::string& quoted_task,
                       const std::vector<std::string>& goal_lines) {
    std::string out = fmt::format("[brek-system] A new {} agent, {}, was started in project \"{}\" by {}.\nTask: {}",
                                  kind, agent_label, project, starter, quoted_task);
    if (goal_lines.empty()) {
        out += "\nGoals: none in the ledger.";
    } else {
        out += "\nGoals:";
        for (const auto& line : goal_lines) out += "\n" + line;
    }
    out += "\nYou will be told when it reports done or blocked, or when its session ends. No reply needed.";
    return out;
}

bool send(const TmuxSessionRecord& manager, const std::string& text) {
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = manager.tmux_name;
    m.to_machine = manager.machine_id;
    m.body = text;
    m.kind = "system_nudge";
    m.to_session_id = manager.id;
    if (auto sent = agent_inbox::send(m); !sent) {
        log::warn(kTarget, "manager_watch: message to Manager #{} failed: {}", manager.id, sent.error().message);
        return false;
    }
    return true;
}

bool on_agent_started(int64_t session_id, std::optional<int64_t> started_by, bool by_user, const std::string& kind,
                      const std::string& task, const std::vector<int64_t>& goal_ids) {
    auto agent = load(session_id);
    if (!agent || !agent->project_id) return false;
    auto rows = sessions_for_project_id(*agent->project_id);
    if (!rows) return false;
    auto manager = current_manager(std::move(*rows), session_id);
    if (!manager) return false;
    // A Manager is not told about agents it started itself.
    if (!by_user && started_by && *started_by == manager->id) return false;

    std::vector<std::string> goal_lines;
    if (auto reader = s_goal_lines.get())
        for (int64_t id : goal_ids)
            if (auto line = (*reader)(id); line && *line) goal_lines.push_back(std::move(**line));

    const std::string text =
        start_text(kind, label(session_id), project_label(*agent),
                   starter_label(started_by, by_user).value_or("an unknown session"), quote_task(task), goal_lines);
    if (!send(*manager, text)) return false;

    if (auto rw = shared_rw()) {
        const std::optional<int64_t> starter = by_user ? std::nullopt : started_by;
        (void)(*rw)->execute(
            "INSERT OR REPLACE INTO cs_manager_watch (session_id, manager_session_id, assigned_by_session_id, "
            "created_at, last_event, last_event_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL)",
            session_id, manager->id, starter, now());
    }
    log::info(kTarget, "manager_watch: told Manager #{} that #{} started", manager->id, session_id);
    return true;
}

std::optional<int64_t> claim_event_into(sql::Connection& conn, int64_t session_id, const std::string& event, double at) {
    auto stmt = conn.prepare(
        "SELECT manager_session_id, last_event, last_event_at FROM cs_manager_watch WHERE session_id = ?1");
    if (!stmt || !stmt->bind(1, session_id)) return std::nullopt;
    auto found = stmt->step();
    if (!found || !*found) return std::nullopt;
    const int64_t manager = stmt->int64(0);
    const auto last_event = stmt->text_opt(1);
    const double last_at = stmt->real_opt(2).value_or(0);
    *stmt = sql::Statement();
    if (last_event && *last_event == event && at - last_at < kSameReportWindowSeconds) return std::nullopt;
    auto updated = conn.execute("UPDATE cs_manager_watch SET last_event = ?2, last_event_at = ?3 WHERE session_id = ?1",
                                session_id, event, at);
    if (!updated) return std::nullopt;
    return manager;
}

bool on_agent_reported_to(int64_t session_id, const std::string& event, const std::string& text,
                          std::optional<int64_t> addressed_to) {
    bool watched = false;
    std::optional<int64_t> claimed;
    {
        auto rw = shared_rw();
        if (!rw) return false;
        auto hit = (*rw)->query_int("SELECT 1 FROM cs_manager_watch WHERE session_id = ?1", session_id);
        watched = hit && *hit;
        claimed = claim_event_into(rw->conn(), session_id, event, now());
    }
    std::optional<TmuxSessionRecord> manager;
    if (watched) {
        if (!claimed) return false;
        manager = load(*claimed);
        if (!manager) return false;
    } else {
        auto agent = load(session_id);
        if (!agent || !agent->project_id) return false;
        auto effective = effective_manager_of_project(*agent->project_id);
        if (!effective || !*effective) return false;
        manager = std::move((*effective)->manager);
    }
    if (manager->status == "closed" || manager->id == session_id) return false;
    // The Manager has the report already.
    if (addressed_to && *addressed_to == manager->id) return false;
    return send(*manager, fmt::format("[brek-system] {} reported {}: {}\nAnswer it: accept the goal, reply with what to "
                                      "change, or unblock it.",
                                      label(session_id), event, quote_task(text)));
}

bool on_agent_reported(int64_t session_id, const std::string& event, const std::string& text) {
    return on_agent_reported_to(session_id, event, text, std::nullopt);
}

Result<std::vector<std::pair<int64_t, int64_t>>> ended_into(sql::Connection& conn) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT w.session_id, w.manager_session_id FROM cs_manager_watch w LEFT JOIN tmux_sessions t "
        "ON t.id = w.session_id WHERE t.id IS NULL OR t.status = 'closed' ORDER BY w.session_id"));
    std::vector<std::pair<int64_t, int64_t>> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(stmt.int64(0), stmt.int64(1));
    return out;
}

size_t sweep_ended() {
    std::vector<std::pair<int64_t, int64_t>> ended;
    {
        auto rw = shared_rw();
        if (!rw) return 0;
        auto found = ended_into(rw->conn());
        if (!found) return 0;
        ended = std::move(*found);
        // Gone before the notice: an ended session is told at most once, even
        // when this process dies between the delete and the post.
        for (const auto& [session, manager] : ended)
            (void)(*rw)->execute("DELETE FROM cs_manager_watch WHERE session_id = ?1", session);
    }
    size_t told = 0;
    for (const auto& [session, manager_id] : ended) {
        auto manager = load(manager_id);
        if (!manager || manager->status == "closed") continue;
        if (send(*manager, fmt::format("[brek-system] {}'s session has ended.\nNo reply needed.", label(session))))
            ++told;
    }
    return told;
}

Result<void> create_tables(sql::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS cs_manager_watch (session_id INTEGER PRIMARY KEY, "
        "manager_session_id INTEGER NOT NULL, assigned_by_session_id INTEGER, created_at REAL NOT NULL, "
        "last_event TEXT, last_event_at REAL)");
}

}  // namespace brek::session_log::manager_watch
