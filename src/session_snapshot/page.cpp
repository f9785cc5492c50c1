#include "session_snapshot/page.h"

#include "central_stream/central_stream.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_snapshot/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace brek::session_snapshot {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct LegacyRead {
    std::vector<TranscriptEntry> entries;  // events, then snapshots
    int64_t event_rows = 0;
    int64_t snapshot_rows = 0;
};

Result<LegacyRead> read_legacy(sql::Connection& conn, const std::string& name, const std::string& machine, double bound,
                               bool newer, int64_t limit) {
    LegacyRead out;
    const std::string cmp = newer ? ">" : "<";
    const std::string dir = newer ? "ASC" : "DESC";
    {
        auto stmt =
            BREK_TRY(conn.prepare("SELECT kind, content, timestamp FROM conversation_events WHERE tmux_name = ?1 "
                                  "AND machine_id = ?2 AND timestamp " +
                                  cmp + " ?3 ORDER BY timestamp " + dir + " LIMIT ?4"));
        BREK_TRY_VOID(stmt.bind_all(name, machine, bound, limit));
        while (BREK_TRY(stmt.step())) {
            ++out.event_rows;
            std::string text = strip_ansi(stmt.text(1));
            if (is_blank(text)) continue;
            out.entries.push_back({legacy_event_source(stmt.text(0)), stmt.real(2), std::move(text), std::nullopt});
        }
    }
    auto stmt =
        BREK_TRY(conn.prepare("SELECT content, captured_at, kind FROM session_snapshots WHERE "
                              "tmux_session_name = ?1 AND machine_id = ?2 AND captured_at " +
                              cmp + " ?3 ORDER BY captured_at " + dir + " LIMIT ?4"));
    BREK_TRY_VOID(stmt.bind_all(name, machine, bound, limit));
    while (BREK_TRY(stmt.step())) {
        if (stmt.text(2) == "user_query") continue;
        ++out.snapshot_rows;
        std::string text = tail_screen(denoise(strip_ansi(stmt.text(0))));
        if (is_blank(text)) continue;
        out.entries.push_back({"snapshot", stmt.real(1), std::move(text), std::nullopt});
    }
    return out;
}

void sort_cut(std::vector<TranscriptEntry>& entries, bool newest_first, int64_t limit) {
    std::stable_sort(entries.begin(), entries.end(),
                     [newest_first](const TranscriptEntry& a, const TranscriptEntry& b) {
                         return newest_first ? a.timestamp > b.timestamp : a.timestamp < b.timestamp;
                     });
    if (entries.size() > static_cast<size_t>(limit)) entries.resize(static_cast<size_t>(limit));
}

// Ends an older walk: the entries are newest first; the cursor is the oldest.
void finish_older(SessionTranscriptPage& page) {
    if (!page.entries.empty()) page.next_before_ts = page.entries.back().timestamp;
    std::reverse(page.entries.begin(), page.entries.end());
}

std::optional<TranscriptEntry> handover_marker(sql::Connection& conn, int64_t session_id) {
    auto stmt = conn.prepare(
        "SELECT COALESCE(role, ''), project_id, created_at, delegated_by FROM tmux_sessions WHERE id = ?1");
    if (!stmt || !stmt->bind_all(session_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    const std::string role = stmt->text(0);
    const auto project = stmt->int64_opt(1);
    const double created_at = stmt->real(2);
    const auto delegator = stmt->int64_opt(3);
    if (!delegator) return std::nullopt;
    auto theirs = conn.prepare("SELECT project_id FROM tmux_sessions WHERE id = ?1");
    if (!theirs || !theirs->bind_all(*delegator)) return std::nullopt;
    auto their_row = theirs->step();
    if (!their_row || !*their_row) return std::nullopt;
    const auto their_project = theirs->int64_opt(0);
    if ((role != "pm" && role != "manager") || !project || !their_project || *project != *their_project)
        return std::nullopt;
    std::string actor = "The Manager";
    if (auto brek = session_log::brek_project_id(); brek && *brek && **brek == *project) actor = "Brek";
    return TranscriptEntry{"submit", created_at,
                           fmt::format("[brek-handover] {} handed over at {}, new session (from #{})", actor,
                                       format_local_minute(created_at), *delegator),
                           std::nullopt};
}

}  // namespace

std::string format_local_minute(double unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm)) {
        std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                      tm.tm_hour, tm.tm_min, tm.tm_zone ? tm.tm_zone : "");
        out.erase(out.find_last_not_of(' ') + 1);
        return out;
    }
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

Result<SessionTranscriptPage> fetch_transcript_page(const std::string& tmux_name, const std::string& machine_id,
                                                    std::optional<int64_t> session_id, std::optional<double> before,
                                                    std::optional<double> after, int64_t limit) {
    auto conn = BREK_TRY(session_log::shared_ro());
    limit = std::clamp<int64_t>(limit, 1, kPageLimitMax);
    SessionTranscriptPage page;
    page.tmux_session_name = tmux_name;
    page.machine_id = machine_id;
    const auto cs = session_id ? central_stream::cs_session_for_legacy(conn, *session_id)
                               : central_stream::session_with_turns(conn, tmux_name, machine_id);
    if (cs) {
        if (after) {
            page.entries = cs_entries(conn, *cs, limit, Order::OldestFirst, *after, kInf).entries;
            sort_cut(page.entries, false, limit);
            return page;
        }
        auto got = cs_entries(conn, *cs, limit, Order::NewestFirst, -kInf, before.value_or(kInf));
        page.entries = std::move(got.entries);
        sort_cut(page.entries, true, limit);
        page.has_more = got.turn_rows >= limit || got.event_rows >= limit;
        finish_older(page);
        if (!page.has_more && session_id)
            if (auto marker = handover_marker(conn, *session_id)) page.entries.insert(page.entries.begin(), *marker);
        return page;
    }
    if (after) {
        auto got = BREK_TRY(read_legacy(conn, tmux_name, machine_id, *after, true, limit));
        page.entries = std::move(got.entries);
        sort_cut(page.entries, false, limit);
        return page;
    }
    auto got = BREK_TRY(read_legacy(conn, tmux_name, machine_id, before.value_or(kInf), false, limit));
    page.entries = std::move(got.entries);
    sort_cut(page.entries, true, limit);
    page.has_more = got.event_rows >= limit || got.snapshot_rows >= limit;
    finish_older(page);
    return page;
}

}  // namespace brek::session_snapshot
