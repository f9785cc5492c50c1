#include "cs_backfill/cs_backfill.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "central_stream/turns.h"
#include "codex_ingest/codex_ingest.h"
#include "session_log/db.h"
#include "transcript_ingest/lines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace brek::cs_backfill {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEventInsert =
    "INSERT OR IGNORE INTO cs_events (session_id, kind, source, payload, ts, dedup_key)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kTurnInsert =
    "INSERT OR IGNORE INTO cs_turns\n"
    "            (session_id, seq, role, source, content, char_count, started_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

Result<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail("cannot open");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return fail("cannot read");
    std::string body = s.str();
    if (!text::is_valid_utf8(body)) return fail("not valid UTF-8");
    return body;
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == text.size()) break;
        start = nl + 1;
    }
    return out;
}

double time_of(const json& v) {
    const auto ts = brek::json::text_member(v, "timestamp");
    return ts ? transcript_ingest::parse_iso8601(*ts).value_or(0) : 0;
}

Result<uint64_t> insert_event(sql::Connection& conn, int64_t cs, std::string_view kind, std::string_view source,
                              std::string_view payload, double ts, const std::string& key) {
    return static_cast<uint64_t>(BREK_TRY(conn.execute(kEventInsert, cs, kind, source, payload, ts, key)));
}

Result<void> claude_file(sql::Connection& conn, const fs::path& path, BackfillStats& stats) {
    const std::string body = BREK_TRY(read_whole(path));
    std::vector<json> values;
    for (const auto line : split(body)) {
        const std::string trimmed = transcript_ingest::trim_white(line);
        if (trimmed.empty()) continue;
        if (auto v = brek::json::parse(trimmed)) values.push_back(std::move(*v));
    }
    std::optional<std::string> sid, cwd, title, stamp;
    bool title_seen = false;
    for (const json& v : values) {
        const auto s = brek::json::text_member(v, "sessionId");
        if (!sid && s && !s->empty()) sid = s;
        const auto c = brek::json::text_member(v, "cwd");
        if (!cwd && c && !c->empty()) cwd = c;
        if (!title_seen && brek::json::text_member(v, "type") == std::optional<std::string>("ai-title")) {
            title_seen = true;
            title = brek::json::text_member(v, "aiTitle");
        }
        const auto t = brek::json::text_member(v, "timestamp");
        if (!stamp && t && !t->empty()) stamp = t;
    }
    if (!sid) {
        ++stats.skipped;
        return {};
    }
    const double created = stamp ? transcript_ingest::parse_iso8601(*stamp).value_or(0) : 0;
    const int64_t cs = BREK_TRY(ensure_session(conn, *sid, cwd.value_or(""), "claude", title, created));
    ++stats.claude_sessions;
    int64_t seq = 0;
    std::vector<central_stream::NewRow> ignored;
    for (const json& v : values) {
        for (const auto& e : transcript_ingest::parse_events(v))
            stats.claude_events += BREK_TRY(insert_event(conn, cs, e.kind, "transcript", e.text, e.ts, e.key));
        const auto turn = transcript_ingest::parse_turn(v);
        if (!turn) continue;
        const bool added = BREK_TRY(central_stream::insert_turn_dedup(
            conn, {cs, "", "", seq++, turn->role, turn->at, "transcript", turn->text}, ignored));
        stats.claude_turns += added ? 1 : 0;
    }
    ++stats.claude_files;
    return {};
}

Result<void> codex_file(sql::Connection& conn, const fs::path& path, BackfillStats& stats) {
    const std::string body = BREK_TRY(read_whole(path));
    const auto lines = split(body);
    const std::string first = lines.empty() ? std::string() : transcript_ingest::trim_white(lines.front());
    const auto meta = codex_ingest::parse_session_meta(first);
    if (!meta) {
        ++stats.skipped;
        return {};
    }
    double created = 0;
    if (auto v = brek::json::parse(first)) created = time_of(*v);
    const int64_t cs = BREK_TRY(ensure_session(conn, meta->id, meta->cwd, "codex", std::nullopt, created));
    ++stats.codex_sessions;
    int64_t seq = 0;
    for (size_t number = 0; number < lines.size(); ++number) {
        const std::string trimmed = transcript_ingest::trim_white(lines[number]);
        if (trimmed.empty()) continue;
        auto v = brek::json::parse(trimmed);
        if (!v) continue;
        const double t = time_of(*v);
        const std::string n = std::to_string(number);
        if (auto done = codex_ingest::codex_task_complete(*v)) {
            const std::string payload = transcript_ingest::char_count(*done) > 300
                                            ? transcript_ingest::first_chars(*done, 299) + "\u2026"
                                            : *done;
            stats.codex_events += BREK_TRY(insert_event(conn, cs, "turn_complete", "codex", payload, t,
                                                        "codex-tc:" + meta->id + ":" + n));
            continue;
        }
        const auto parsed = codex_ingest::parse_line(*v);
        if (!parsed) continue;
        if (const auto* e = std::get_if<codex_ingest::CodexEvent>(&*parsed)) {
            stats.codex_events +=
                BREK_TRY(insert_event(conn, cs, e->kind, "codex", e->payload, t, "codex:" + meta->id + ":" + n));
        } else {
            const auto& turn = std::get<codex_ingest::CodexTurn>(*parsed);
            stats.codex_turns += static_cast<uint64_t>(BREK_TRY(conn.execute(
                kTurnInsert, cs, seq++, turn.role, "codex", turn.text,
                static_cast<int64_t>(transcript_ingest::char_count(turn.text)), t)));
        }
    }
    ++stats.codex_files;
    return {};
}

}  // namespace

fs::path home() { return paths::home(); }

void find_files(const fs::path& folder, const std::function<bool(std::string_view)>& name_test,
                std::vector<fs::path>& out) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string name = it->path().filename().string();
        if (text::is_valid_utf8(name) && name_test(name)) out.push_back(it->path());
    }
}

Result<int64_t> ensure_session(sql::Connection& conn, const std::string& conversation_id, const std::string& cwd,
                               const std::string& agent_kind, const std::optional<std::string>& title,
                               double created_at) {
    if (auto known = BREK_TRY(conn.query_int(
            "SELECT id FROM cs_agent_sessions WHERE agent_uuid = ?1 AND machine_id = 'local'", conversation_id)))
        return *known;
    std::optional<int64_t> project;
    if (!cwd.empty()) {
        const std::string last = fs::path(cwd).filename().string();
        const std::string name = last.empty() || !text::is_valid_utf8(last) ? cwd : last;
        BREK_TRY(conn.execute("INSERT OR IGNORE INTO cs_projects (machine_id, path, name) VALUES ('local', ?1, ?2)", cwd,
                              name));
        project = BREK_TRY(conn.query_int("SELECT id FROM cs_projects WHERE machine_id = 'local' AND path = ?1", cwd));
    }
    const std::string tmux_name = "hist-" + conversation_id.substr(0, std::min<size_t>(8, conversation_id.size()));
    BREK_TRY(conn.execute("INSERT INTO cs_agent_sessions\n"
                          "            (machine_id, project_id, tmux_name, display_name, role, agent_kind,\n"
                          "             agent_uuid, status, created_at, last_seen_at)\n"
                          "         VALUES ('local', ?1, ?2, ?3, 'engineer', ?4, ?5, 'archived', ?6, ?6)",
                          project, tmux_name, title, agent_kind, conversation_id, created_at));
    return conn.last_insert_rowid();
}

Result<BackfillStats> run(bool dry_run) {
    auto opened = session_log::open_db();
    if (!opened) {
        const auto path = session_db::db_path();
        return fail("open " + (path ? path->string() : std::string("sessions.db")) + ": " + opened.error().message);
    }
    sql::Connection conn = std::move(*opened);
    BREK_TRY_VOID(conn.set_busy_timeout(30000));
    BREK_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON;"));
    BREK_TRY_VOID(conn.exec("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'This Mac', 'local')"));
    BREK_TRY_VOID(conn.exec("BEGIN"));

    BackfillStats stats;
    const fs::path h = home();
    std::vector<fs::path> claude, codex;
    find_files(h / ".claude" / "projects", [](std::string_view n) { return n.ends_with(".jsonl"); }, claude);
    find_files(h / ".codex" / "sessions",
               [](std::string_view n) { return n.starts_with("rollout-") && n.ends_with(".jsonl"); }, codex);
    std::sort(claude.begin(), claude.end());
    std::sort(codex.begin(), codex.end());
    for (const auto& p : claude)
        if (auto r = claude_file(conn, p, stats); !r)
            std::fprintf(stderr, "  ! claude %s: %s\n", p.c_str(), r.error().message.c_str());
    for (const auto& p : codex)
        if (auto r = codex_file(conn, p, stats); !r)
            std::fprintf(stderr, "  ! codex %s: %s\n", p.c_str(), r.error().message.c_str());
    BREK_TRY_VOID(conn.exec(dry_run ? "ROLLBACK" : "COMMIT"));
    return stats;
}

}  // namespace brek::cs_backfill
