#include "dashboard_feeds/dashboard_feeds.h"

#include "session_log/db.h"
#include "session_target/alias.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <charconv>

namespace brek::dashboard_feeds {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenGoalsSql =
    "SELECT g.id, g.title, g.status, COALESCE(p.name, ''), COALESCE(ts.display_name, ''), g.done_when, "
    "g.blocked_reason, g.updated_at, g.tags, g.owner_session_id, g.created_by_session_id, "
    "(SELECT GROUP_CONCAT(e.by_session_id, ',') FROM cs_goal_events e WHERE e.goal_id = g.id AND e.by_session_id "
    "IS NOT NULL) "
    "FROM cs_goals g LEFT JOIN cs_projects p ON p.id = g.project_id LEFT JOIN tmux_sessions ts ON ts.id = "
    "g.owner_session_id "
    "WHERE g.status NOT IN ('accepted', 'dropped') "
    "ORDER BY CASE g.status WHEN 'reported_done' THEN 0 WHEN 'blocked' THEN 1 WHEN 'in_progress' THEN 2 ELSE 3 END, "
    "g.updated_at DESC LIMIT 200";

constexpr std::string_view kRecentMessagesSql =
    "SELECT a.id, a.from_session_id, COALESCE(fs.display_name, a.from_session), COALESCE(p1.project_name, ''), "
    "a.to_session_id, COALESCE(ts.display_name, a.to_session), COALESCE(p2.project_name, ''), a.body, a.status, "
    "a.created_at, a.reply_to, COALESCE(fs.tmux_name, a.from_session), fs.name_source, "
    "COALESCE(ts.tmux_name, a.to_session), ts.name_source FROM agent_inbox a "
    "LEFT JOIN tmux_sessions fs ON fs.id = a.from_session_id LEFT JOIN tmux_sessions ts ON ts.id = a.to_session_id "
    "LEFT JOIN projects p1 ON p1.id = fs.project_id LEFT JOIN projects p2 ON p2.id = ts.project_id "
    "WHERE a.kind = 'message' ORDER BY a.created_at DESC, a.id DESC LIMIT ?1";

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_int(std::optional<int64_t> v) { return v ? json(*v) : json(nullptr); }

std::vector<std::string> split_tags(std::string_view tags) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= tags.size()) {
        size_t comma = tags.find(',', start);
        if (comma == std::string_view::npos) comma = tags.size();
        if (comma > start) out.emplace_back(tags.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::vector<int64_t> split_ids(std::string_view text) {
    std::vector<int64_t> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(start, comma - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
        start = comma + 1;
    }
    return out;
}

Result<json> goal_row(const sql::Statement& row) {
    json goal;
    goal["id"] = row.int64(0);
    goal["title"] = BREK_TRY(session_log::text_lossy(row, 1));
    goal["status"] = BREK_TRY(session_log::text_lossy(row, 2));
    goal["project"] = BREK_TRY(session_log::text_lossy(row, 3));
    goal["owner"] = BREK_TRY(session_log::text_lossy(row, 4));
    goal["done_when"] = opt_text(BREK_TRY(session_log::text_lossy_opt(row, 5)));
    goal["blocked_reason"] = opt_text(BREK_TRY(session_log::text_lossy_opt(row, 6)));
    goal["updated_at"] = row.real(7);
    goal["tags"] = split_tags(BREK_TRY(session_log::text_lossy(row, 8)));
    const auto owner = row.int64_opt(9);
    goal["owner_session_id"] = opt_int(owner);
    goal["session_ids"] = goal_sessions(owner, row.int64_opt(10), split_ids(BREK_TRY(session_log::text_lossy(row, 11))));
    return goal;
}

Result<json> message_row(const sql::Statement& row) {
    using session_log::text_lossy;
    using session_log::text_lossy_opt;
    json m;
    m["id"] = row.int64(0);
    m["from_id"] = opt_int(row.int64_opt(1));
    const auto from_display = BREK_TRY(text_lossy(row, 2));
    m["from_project"] = BREK_TRY(text_lossy(row, 3));
    m["to_id"] = opt_int(row.int64_opt(4));
    const auto to_display = BREK_TRY(text_lossy(row, 5));
    m["to_project"] = BREK_TRY(text_lossy(row, 6));
    m["body"] = BREK_TRY(text_lossy(row, 7));
    m["status"] = BREK_TRY(text_lossy(row, 8));
    m["created_at"] = row.real(9);
    m["reply_to"] = opt_int(row.int64_opt(10));
    m["from_alias"] = card_name(from_display, m["from_project"].get<std::string>(), BREK_TRY(text_lossy(row, 11)),
                                BREK_TRY(text_lossy_opt(row, 12)));
    m["to_alias"] = card_name(to_display, m["to_project"].get<std::string>(), BREK_TRY(text_lossy(row, 13)),
                              BREK_TRY(text_lossy_opt(row, 14)));
    return m;
}

}  // namespace

std::vector<int64_t> goal_sessions(std::optional<int64_t> owner, std::optional<int64_t> created_by,
                                   const std::vector<int64_t>& others) {
    std::vector<int64_t> rest;
    for (int64_t id : others) {
        if (id <= 0 || id == owner || id == created_by) continue;
        rest.push_back(id);
    }
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    std::vector<int64_t> out;
    if (owner && *owner > 0) out.push_back(*owner);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Result<std::vector<json>> open_goals() {
    auto conn = BREK_TRY(session_log::shared_ro());
    auto stmt = BREK_TRY(conn.prepare(kOpenGoalsSql));
    std::vector<json> out;
    for (;;) {
        auto more = stmt.step();
        // A failing step ends the list with what was read, unless the file is damaged.
        if (!more && session_db::is_corruption(more.error())) return std::unexpected(more.error());
        if (!more || !*more) break;
        if (auto goal = goal_row(stmt)) out.push_back(std::move(*goal));
    }
    return out;
}

Result<std::vector<json>> recent_messages(uint32_t limit) {
    auto conn = BREK_TRY(session_log::shared_ro());
    auto stmt = BREK_TRY(conn.prepare(kRecentMessagesSql));
    BREK_TRY_VOID(stmt.bind(1, static_cast<int64_t>(std::max<uint32_t>(limit, 1))));
    std::vector<json> out;
    for (;;) {
        auto more = stmt.step();
        if (!more && session_db::is_corruption(more.error())) return std::unexpected(more.error());
        if (!more || !*more) break;
        if (auto message = message_row(stmt)) out.push_back(std::move(*message));
    }
    return out;
}

std::string card_name(const std::string& display, const std::string& project, const std::string& tmux_name,
                      const std::optional<std::string>& name_source) {
    if (name_source &&
        (*name_source == "agent" || *name_source == "delegate" || *name_source == "manager" || *name_source == "project")) {
        std::string chosen = session_target::alias::full(display);
        if (!chosen.empty()) return chosen;
    }
    return session_target::alias::short_alias(display, project, tmux_name);
}

char* to_c(const std::vector<json>& values) {
    std::string text;
    try {
        text = json(values).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        text = "[]";
    }
    if (text.find('\0') != std::string::npos) return nullptr;
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace brek::dashboard_feeds
