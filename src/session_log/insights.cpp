#include "session_log/insights.h"

#include "session_log/db.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <map>

namespace brek::session_log {
namespace {

using nlohmann::json;

double round1(double x) { return std::round(x * 10.0) / 10.0; }

// A single figure: the first column of the first row, or the fallback on any failure.
template <typename... Args>
int64_t int_or_zero(sql::Connection& conn, std::string_view statement, const Args&... args) {
    auto v = conn.query_int(statement, args...);
    return v && *v ? **v : 0;
}

template <typename... Args>
double real_or_zero(sql::Connection& conn, std::string_view statement, const Args&... args) {
    auto stmt = conn.prepare(statement);
    if (!stmt || !stmt->bind_all(args...)) return 0.0;
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return 0.0;
    return stmt->real(0);
}

template <typename... Args>
std::string text_or_empty(sql::Connection& conn, std::string_view statement, const Args&... args) {
    auto v = conn.query_text(statement, args...);
    return v && *v ? **v : std::string();
}

// Sessions per slot from a (slot, count) statement; slots outside [0, N) are ignored.
template <size_t N>
Result<std::array<int64_t, N>> slots(sql::Connection& conn, std::string_view statement) {
    std::array<int64_t, N> out{};
    auto stmt = BREK_TRY(conn.prepare(statement));
    while (BREK_TRY(stmt.step())) {
        if (stmt.is_null(0)) continue;
        const int64_t slot = stmt.int64(0);
        if (slot >= 0 && slot < static_cast<int64_t>(N)) out[static_cast<size_t>(slot)] = stmt.int64(1);
    }
    return out;
}

// Index of the largest slot, the last among equals.
template <size_t N>
size_t last_max(const std::array<int64_t, N>& a) {
    size_t best = 0;
    for (size_t i = 1; i < N; ++i)
        if (a[i] >= a[best]) best = i;
    return best;
}

bool consecutive(sql::Connection& conn, std::string_view statement, const std::string& a, const std::string& b) {
    auto v = conn.query_int(statement, a, b);
    return v && *v && **v != 0;
}

}  // namespace

Result<std::string> developer_insights() {
    auto conn = BREK_TRY(shared_ro());
    json out = json::object();

    // 1. Totals of ended sessions.
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT COUNT(*), COALESCE(AVG(ended_at - started_at), 0), COALESCE(MAX(ended_at - started_at), 0), "
            "COALESCE(SUM(ended_at - started_at) / 3600.0, 0) FROM sessions WHERE ended_at IS NOT NULL AND ended_at > 0"));
        if (!BREK_TRY(stmt.step())) return fail("session totals returned no row");
        out["total_sessions"] = stmt.int64(0);
        out["avg_duration_mins"] = round1(stmt.real(1) / 60.0);
        out["max_duration_mins"] = round1(stmt.real(2) / 60.0);
        out["total_hours"] = round1(stmt.real(3));
    }

    // 2, 3. Hours and weekdays of session starts.
    const auto hours = BREK_TRY(slots<24>(
        conn, "SELECT CAST(strftime('%H', started_at, 'unixepoch', 'localtime') AS INTEGER) AS hour, COUNT(*) AS cnt "
              "FROM sessions GROUP BY hour ORDER BY hour"));
    out["hourly_activity"] = hours;
    out["peak_hour"] = static_cast<int64_t>(last_max(hours));
    const auto days = BREK_TRY(slots<7>(
        conn, "SELECT CAST(strftime('%w', started_at, 'unixepoch', 'localtime') AS INTEGER) AS dow, COUNT(*) AS cnt "
              "FROM sessions GROUP BY dow ORDER BY dow"));
    static constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    out["daily_activity"] = days;
    out["busiest_day"] = kDayNames[last_max(days)];

    // 4. Top projects by ended sessions.
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT COALESCE(NULLIF(TRIM(p.project_name), ''), p.project_path, '(no name)'), COUNT(*) AS cnt, "
            "COALESCE(SUM(s.ended_at - s.started_at) / 3600.0, 0) AS hours FROM sessions s JOIN projects p ON "
            "s.project_id = p.id WHERE s.ended_at IS NOT NULL AND s.ended_at > 0 GROUP BY p.id ORDER BY cnt DESC LIMIT 5"));
        json top = json::array();
        while (BREK_TRY(stmt.step()))
            top.push_back(json{{"name", BREK_TRY(text_lossy(stmt, 0))},
                               {"sessions", stmt.int64(1)},
                               {"hours", round1(stmt.real(2))}});
        out["top_projects"] = std::move(top);
    }
    out["total_activities"] = 0;

    // 5. This month (from midnight UTC of its first day).
    {
        const std::string start_text = text_or_empty(conn, "SELECT strftime('%s', date('now', 'start of month'))");
        double month_start = 0;
        try {
            month_start = start_text.empty() ? 0 : std::stod(start_text);
        } catch (const std::exception&) {
            month_start = 0;
        }
        int64_t month_sessions = 0;
        double month_hours = 0;
        auto stmt = conn.prepare("SELECT COUNT(*), COALESCE(SUM(ended_at - started_at) / 3600.0, 0) FROM sessions "
                                 "WHERE started_at >= ?1 AND ended_at IS NOT NULL AND ended_at > 0");
        if (stmt && stmt->bind(1, month_start)) {
            auto row = stmt->step();
            if (row && *row) {
                month_sessions = stmt->int64(0);
                month_hours = stmt->real(1);
            }
        }
        out["month_sessions"] = month_sessions;
        out["month_hours"] = round1(month_hours);
    }

    // 6. Streaks of days with a session start.
    {
        std::vector<std::string> dates;  // newest first
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT DISTINCT date(started_at, 'unixepoch', 'localtime') AS d FROM sessions ORDER BY d DESC"));
        while (BREK_TRY(stmt.step())) dates.push_back(stmt.text(0));
        const std::string today = text_or_empty(conn, "SELECT date('now', 'localtime')");
        const std::string yesterday = text_or_empty(conn, "SELECT date('now', '-1 day', 'localtime')");
        int64_t current = 0;
        if (!dates.empty() && ((!today.empty() && dates[0] == today) || (!yesterday.empty() && dates[0] == yesterday))) {
            current = 1;
            for (size_t i = 1; i < dates.size(); ++i) {
                if (!consecutive(conn, "SELECT date(?1, '-1 day') = ?2", dates[i - 1], dates[i])) break;
                ++current;
            }
        }
        int64_t longest = dates.empty() ? 0 : 1;
        int64_t run = 1;
        for (size_t i = dates.size(); i-- > 1;) {  // oldest first: dates[i] then dates[i-1]
            if (consecutive(conn, "SELECT date(?1, '+1 day') = ?2", dates[i], dates[i - 1])) {
                longest = std::max(longest, ++run);
            } else {
                run = 1;
            }
        }
        out["current_streak"] = current;
        out["longest_streak"] = longest;
    }

    // 7. Machines.
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT COALESCE(p.machine_id, 'local'), COUNT(*) FROM sessions s LEFT JOIN "
                                          "projects p ON s.project_id = p.id GROUP BY 1 ORDER BY 2 DESC"));
        json machines = json::array();
        while (BREK_TRY(stmt.step()))
            machines.push_back(json{{"machine", BREK_TRY(text_lossy(stmt, 0))}, {"sessions", stmt.int64(1)}});
        out["machines"] = std::move(machines);
    }

    // 8, 9. Inputs by source and by hour.
    {
        const int64_t total = int_or_zero(conn, "SELECT COUNT(*) FROM conversation_events WHERE kind = 'submit'");
        json sources = json::array();
        if (total > 0) {
            auto stmt = BREK_TRY(conn.prepare("SELECT source, COUNT(*) AS cnt FROM conversation_events WHERE kind = "
                                              "'submit' GROUP BY source ORDER BY cnt DESC"));
            while (BREK_TRY(stmt.step())) {
                const int64_t count = stmt.int64(1);
                sources.push_back(json{{"source", BREK_TRY(text_lossy(stmt, 0))},
                                       {"count", count},
                                       {"percent", std::round(static_cast<double>(count) / total * 100.0)}});
            }
        }
        out["input_sources"] = std::move(sources);
        out["total_heartbeats"] = total;
        out["input_hourly"] = BREK_TRY(slots<24>(
            conn, "SELECT CAST(strftime('%H', timestamp, 'unixepoch', 'localtime') AS INTEGER) AS hour, COUNT(*) AS "
                  "cnt FROM conversation_events WHERE kind = 'submit' GROUP BY hour ORDER BY hour"));
    }

    // 10, 11. Single figures and the week's change.
    out["active_hours"] = int_or_zero(conn, "SELECT COUNT(DISTINCT strftime('%Y-%m-%d %H', timestamp, 'unixepoch', "
                                            "'localtime')) FROM conversation_events WHERE kind = 'submit'");
    out["sessions_today"] = int_or_zero(conn, "SELECT COUNT(*) FROM sessions WHERE date(started_at, 'unixepoch', "
                                              "'localtime') = date('now', 'localtime')");
    out["hours_today"] = round1(real_or_zero(
        conn, "SELECT COALESCE(SUM(ended_at - started_at) / 3600.0, 0) FROM sessions WHERE date(started_at, "
              "'unixepoch', 'localtime') = date('now', 'localtime') AND ended_at IS NOT NULL AND ended_at > 0"));
    out["projects_week"] = int_or_zero(conn, "SELECT COUNT(DISTINCT project_id) FROM sessions WHERE date(started_at, "
                                             "'unixepoch', 'localtime') >= date('now', 'localtime', '-7 days') AND "
                                             "project_id IS NOT NULL");
    const int64_t this_week = int_or_zero(conn, "SELECT COUNT(*) FROM sessions WHERE date(started_at, 'unixepoch', "
                                                "'localtime') >= date('now', 'localtime', '-7 days')");
    const int64_t prev_week = int_or_zero(
        conn, "SELECT COUNT(*) FROM sessions WHERE date(started_at, 'unixepoch', 'localtime') >= date('now', "
              "'localtime', '-14 days') AND date(started_at, 'unixepoch', 'localtime') < date('now', 'localtime', "
              "'-7 days')");
    out["sessions_this_week"] = this_week;
    out["sessions_prev_week"] = prev_week;
    out["week_delta_pct"] =
        prev_week < 1 ? (this_week >= 1 ? 100.0 : 0.0)
                      : round1(static_cast<double>(this_week - prev_week) / static_cast<double>(prev_week) * 100.0);

    // 12. Sessions on each of the last 14 local dates, oldest first.
    {
        std::map<std::string, int64_t> per_date;
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT date(started_at, 'unixepoch', 'localtime') AS d, COUNT(*) AS n FROM sessions WHERE "
            "date(started_at, 'unixepoch', 'localtime') >= date('now', 'localtime', '-13 days') GROUP BY d"));
        while (BREK_TRY(stmt.step())) per_date[stmt.text(0)] = stmt.int64(1);
        json spark = json::array();
        for (int k = 13; k >= 0; --k) {
            const std::string date =
                text_or_empty(conn, "SELECT date('now', 'localtime', ?1)", fmt::format("-{} day", k));
            const auto it = per_date.find(date);
            spark.push_back(date.empty() || it == per_date.end() ? 0 : it->second);
        }
        out["sparkline_14d"] = std::move(spark);
    }

    // 13. Research cache size (no table: 0).
    out["research_count"] = int_or_zero(conn, "SELECT COUNT(*) FROM research_cache");

    return out.dump();
}

}  // namespace brek::session_log
