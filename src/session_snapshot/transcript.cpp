#include "session_snapshot/transcript.h"

#include "central_stream/central_stream.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace brek::session_snapshot {
namespace {

std::optional<int64_t> signed_int(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    while (true) {
        const size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

Result<void> read_legacy(sql::Connection& conn, const std::string& name, const std::string& machine, double from,
                         double to, int64_t limit, std::vector<TranscriptEntry>& out) {
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT kind, content, timestamp FROM conversation_events WHERE tmux_name = ?1 AND machine_id = ?2 AND "
            "timestamp BETWEEN ?3 AND ?4 ORDER BY timestamp ASC LIMIT ?5"));
        BREK_TRY_VOID(stmt.bind_all(name, machine, from, to, limit));
        while (BREK_TRY(stmt.step())) {
            std::string content = stmt.text(1);
            if (is_blank(content)) continue;
            out.push_back({legacy_event_source(stmt.text(0)), stmt.real(2), std::move(content), std::nullopt});
        }
    }
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT content, captured_at, kind FROM session_snapshots WHERE tmux_session_name = ?1 AND machine_id = ?2 AND "
        "captured_at BETWEEN ?3 AND ?4 ORDER BY captured_at ASC LIMIT ?5"));
    BREK_TRY_VOID(stmt.bind_all(name, machine, from, to, limit));
    while (BREK_TRY(stmt.step())) {
        if (stmt.text(2) == "user_query") continue;
        out.push_back({"snapshot", stmt.real(1), stmt.text(0), std::nullopt});
    }
    return {};
}

}  // namespace

std::string legacy_event_source(const std::string& kind) {
    if (kind == "mesh_out" || kind == "mesh_in" || kind == "submit") return kind;
    return "event";
}

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

nlohmann::ordered_json to_json(const TranscriptEntry& e) {
    nlohmann::ordered_json j;
    j["source"] = e.source;
    j["timestamp"] = e.timestamp;
    j["content"] = e.content;
    if (e.topic) j["topic"] = *e.topic;
    return j;
}

nlohmann::ordered_json to_json(const SessionTranscript& t) {
    nlohmann::ordered_json j;
    j["tmux_session_name"] = t.tmux_session_name;
    j["machine_id"] = t.machine_id;
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : t.entries) entries.push_back(to_json(e));
    j["entries"] = std::move(entries);
    j["truncated"] = t.truncated;
    return j;
}

std::string_view cs_turn_source(std::string_view role) {
    if (role == "mesh") return "mesh_in";
    if (role == "human") return "submit";
    if (role == "agent") return "snapshot";
    return "event";
}

CsEntries cs_entries(sql::Connection& conn, int64_t cs_session_id, int64_t limit, Order order, double after,
                     double before) {
    CsEntries out;
    const bool has_topic = conn.prepare("SELECT topic_tags FROM cs_turns LIMIT 0").has_value();
    const std::string direction = order == Order::NewestFirst ? "DESC" : "ASC";
    auto turns = conn.prepare("SELECT role, content, started_at, " + std::string(has_topic ? "topic_tags" : "NULL") +
                              " FROM cs_turns WHERE session_id = ?1 AND started_at > ?2 AND started_at < ?3 ORDER BY "
                              "started_at " +
                              direction + " LIMIT ?4");
    if (turns && turns->bind_all(cs_session_id, after, before, limit)) {
        while (true) {
            auto row = turns->step();
            if (!row || !*row) break;
            ++out.turn_rows;
            std::string content = turns->text(1);
            if (is_blank(content)) continue;
            auto topic = turns->text_opt(3);
            if (topic && topic->empty()) topic.reset();
            out.entries.push_back(
                {std::string(cs_turn_source(turns->text(0))), turns->real(2), std::move(content), std::move(topic)});
        }
    }
    auto events = conn.prepare(
        "SELECT payload, ts FROM cs_events WHERE session_id = ?1 AND ts > ?2 AND ts < ?3 AND kind != 'turn_complete' "
        "ORDER BY ts " +
        direction + " LIMIT ?4");
    if (events && events->bind_all(cs_session_id, after, before, limit)) {
        while (true) {
            auto row = events->step();
            if (!row || !*row) break;
            ++out.event_rows;
            auto payload = events->text_opt(0);
            if (!payload || is_blank(*payload)) continue;
            out.entries.push_back({"event", events->real(1), std::move(*payload), std::nullopt});
        }
    }
    return out;
}

void merge_entries(std::vector<TranscriptEntry>& entries, int64_t limit, bool& truncated) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TranscriptEntry& a, const TranscriptEntry& b) { return a.timestamp < b.timestamp; });
    const auto cap = static_cast<size_t>(std::max<int64_t>(limit, 0));
    truncated = entries.size() >= cap;
    if (entries.size() > cap) entries.resize(cap);
}

Result<SessionTranscript> fetch_session(int64_t snapshot_id, std::optional<double> window, int64_t limit) {
    auto conn = BREK_TRY(session_log::shared_ro());
    SessionTranscript out;
    double captured_at = 0;
    {
        auto row = [&]() -> Result<bool> {
            auto stmt = BREK_TRY(
                conn.prepare("SELECT tmux_session_name, machine_id, captured_at FROM session_snapshots WHERE id = ?1"));
            BREK_TRY_VOID(stmt.bind_all(snapshot_id));
            if (!BREK_TRY(stmt.step())) return false;
            out.tmux_session_name = stmt.text(0);
            out.machine_id = stmt.text(1);
            captured_at = stmt.real(2);
            return true;
        }();
        if (!row) return fail(fmt::format("snapshot {} not found: {}", snapshot_id, row.error().message));
        if (!*row) return fail(fmt::format("snapshot {} not found: no such row", snapshot_id));
    }
    const double from = window ? captured_at - *window : -kInf;
    const double to = window ? captured_at + *window : kInf;
    if (auto cs = central_stream::session_with_turns(conn, out.tmux_session_name, out.machine_id)) {
        out.entries = cs_entries(conn, *cs, limit, Order::OldestFirst, from, to).entries;
    } else {
        BREK_TRY_VOID(read_legacy(conn, out.tmux_session_name, out.machine_id, from, to, limit, out.entries));
    }
    merge_entries(out.entries, limit, out.truncated);
    return out;
}

Result<SessionTranscript> fetch_session_around_turn(int64_t turn_id, std::optional<double> window, int64_t limit) {
    auto conn = BREK_TRY(session_log::shared_ro());
    int64_t session_id = 0;
    double started_at = 0;
    {
        auto stmt = conn.prepare("SELECT session_id, started_at FROM cs_turns WHERE id = ?1");
        if (!stmt) return fail(fmt::format("cs turn {} not found: {}", turn_id, stmt.error().message));
        (void)stmt->bind_all(turn_id);
        auto row = stmt->step();
        if (!row) return fail(fmt::format("cs turn {} not found: {}", turn_id, row.error().message));
        if (!*row) return fail(fmt::format("cs turn {} not found: no such row", turn_id));
        session_id = stmt->int64(0);
        started_at = stmt->real(1);
    }
    SessionTranscript out;
    {
        auto stmt = conn.prepare("SELECT tmux_name, machine_id FROM cs_agent_sessions WHERE id = ?1");
        if (!stmt) return fail(fmt::format("cs session {} not found: {}", session_id, stmt.error().message));
        (void)stmt->bind_all(session_id);
        auto row = stmt->step();
        if (!row) return fail(fmt::format("cs session {} not found: {}", session_id, row.error().message));
        if (!*row) return fail(fmt::format("cs session {} not found: no such row", session_id));
        out.tmux_session_name = stmt->text(0);
        out.machine_id = stmt->text(1);
    }
    const double from = window ? started_at - *window : -kInf;
    const double to = window ? started_at + *window : kInf;
    out.entries = cs_entries(conn, session_id, limit, Order::OldestFirst, from, to).entries;
    merge_entries(out.entries, limit, out.truncated);
    return out;
}

std::optional<double> parse_iso8601_to_unix(std::string_view text) {
    while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    const size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const auto date = split(text.substr(0, t), '-');
    std::string_view time = text.substr(t + 1);
    if (date.size() < 3) return std::nullopt;
    const auto year = signed_int(date[0]), month = signed_int(date[1]), day = signed_int(date[2]);
    if (!year || !month || !day) return std::nullopt;
    double fraction = 0;
    if (const size_t dot = time.find('.'); dot != std::string_view::npos) {
        const std::string_view part = time.substr(dot + 1);
        double v = 0;
        const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec == std::errc() && p == part.data() + part.size() && !part.empty())
            fraction = v / std::pow(10.0, static_cast<double>(part.size()));
        time = time.substr(0, dot);
    }
    const auto hms = split(time, ':');
    if (hms.size() < 3) return std::nullopt;
    const auto hour = signed_int(hms[0]), minute = signed_int(hms[1]), second = signed_int(hms[2]);
    if (!hour || !minute || !second) return std::nullopt;
    const int64_t y = *month < 3 ? *year - 1 : *year;
    const int64_t m = *month < 3 ? *month + 9 : *month - 3;
    const int64_t d = (153 * m + 2) / 5 + *day - 1;
    const int64_t days = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + d - 719468;
    return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second) + fraction;
}

}  // namespace brek::session_snapshot
