#include "journal/state.h"

#include "base/text.h"
#include "journal_render/journal_render.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::journal {
namespace {

constexpr std::string_view kEntryColumns =
    "id, project_id, author, headline, body, tag, links, created_at, fields, goal_ids, session_id, supersedes, commits";

std::string id_set(const std::vector<int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

Result<std::vector<JournalEntry>> in_force(sql::Connection& conn, const std::string& set, std::string_view type,
                                           int limit) {
    // The ids are numbers we formatted ourselves; the type is bound.
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT {} FROM cs_journal j WHERE j.project_id IN ({}) AND lower(j.tag) = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM cs_journal s WHERE s.supersedes = j.id) "
        "ORDER BY j.created_at DESC, j.id DESC LIMIT {}",
        kEntryColumns, set, limit)));
    BREK_TRY_VOID(stmt.bind(1, type));
    std::vector<JournalEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(map_entry(stmt));
    return out;
}

bool incident_fixed(const JournalEntry& e) {
    if (!e.fields) return false;
    const auto object = nlohmann::json::parse(*e.fields, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return false;
    const auto it = object.find("status");
    return it != object.end() && it->is_string() && text::ascii_lower(it->get<std::string>()) == "fixed";
}

void by_id(std::vector<goals::Goal>& goals) {
    std::stable_sort(goals.begin(), goals.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

}  // namespace

nlohmann::ordered_json to_json(const ProjectState& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["goals"] = nlohmann::ordered_json::array();
    for (const auto& g : s.goals) out["goals"].push_back(goals::to_json(g));
    out["decisions"] = nlohmann::ordered_json::array();
    for (const auto& e : s.decisions) out["decisions"].push_back(to_json(e));
    out["open_incidents"] = nlohmann::ordered_json::array();
    for (const auto& e : s.open_incidents) out["open_incidents"].push_back(to_json(e));
    out["latest_chapter"] = s.latest_chapter ? to_json(*s.latest_chapter) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json to_json(const ProjectDigest& d) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["project_id"] = d.project_id;
    out["name"] = d.name ? nlohmann::ordered_json(*d.name) : nlohmann::ordered_json(nullptr);
    out["path"] = d.path;
    out["entry_count"] = d.entry_count;
    out["latest"] = to_json(d.latest);
    return out;
}

Result<ProjectState> project_state_for_ids(sql::Connection& conn, const std::vector<int64_t>& project_ids) {
    ProjectState state;
    if (project_ids.empty()) return state;
    const auto set = id_set(project_ids);
    state.decisions = BREK_TRY(in_force(conn, set, "decision", 15));
    for (auto& e : BREK_TRY(in_force(conn, set, "incident", 200)))
        if (!incident_fixed(e)) state.open_incidents.push_back(std::move(e));
    auto chapter = BREK_TRY(in_force(conn, set, "chapter", 1));
    if (!chapter.empty()) state.latest_chapter = std::move(chapter.front());
    for (auto id : project_ids) {
        auto open = BREK_TRY(goals::list_into(conn, id, false));
        state.goals.insert(state.goals.end(), open.begin(), open.end());
    }
    by_id(state.goals);
    return state;
}

Result<ProjectState> project_state_into(sql::Connection& conn, int64_t project_id) {
    return project_state_for_ids(conn, {project_id});
}

Result<ProjectState> project_state(int64_t project_id) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return project_state_into(conn, project_id);
}

Result<std::vector<int64_t>> project_ids_for_name_into(sql::Connection& conn, std::string_view name) {
    const auto wanted = text::ascii_lower(text::trim(name));
    auto stmt = BREK_TRY(conn.prepare("SELECT id, name, path FROM cs_projects ORDER BY id"));
    std::vector<int64_t> ids;
    while (BREK_TRY(stmt.step()))
        if (text::ascii_lower(journal_render::display_name(stmt.text_opt(1), stmt.text(2))) == wanted)
            ids.push_back(stmt.int64(0));
    return ids;
}

Result<ProjectState> project_state_by_name(std::string_view name) {
    auto conn = BREK_TRY(session_log::shared_ro());
    const auto ids = BREK_TRY(project_ids_for_name_into(conn, name));
    return project_state_for_ids(conn, ids);
}

Result<std::vector<goals::Goal>> all_goals_by_name_into(sql::Connection& conn, std::string_view name) {
    std::vector<goals::Goal> out;
    for (auto id : BREK_TRY(project_ids_for_name_into(conn, name))) {
        auto all = BREK_TRY(goals::list_into(conn, id, true));
        out.insert(out.end(), all.begin(), all.end());
    }
    by_id(out);
    return out;
}

Result<std::vector<goals::Goal>> all_goals_by_name(std::string_view name) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return all_goals_by_name_into(conn, name);
}

Result<std::vector<ProjectDigest>> all_projects_latest_into(sql::Connection& conn) {
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT p.id, p.name, p.path, (SELECT COUNT(*) FROM cs_journal c WHERE c.project_id = p.id), {} "
        "FROM cs_projects p JOIN cs_journal j ON j.id = (SELECT l.id FROM cs_journal l WHERE l.project_id = p.id "
        "ORDER BY l.created_at DESC, l.id DESC LIMIT 1) ORDER BY j.created_at DESC, j.id DESC",
        [] {
            std::string cols;
            for (auto c : {"id", "project_id", "author", "headline", "body", "tag", "links", "created_at", "fields",
                           "goal_ids", "session_id", "supersedes", "commits"})
                cols += (cols.empty() ? "j." : ", j.") + std::string(c);
            return cols;
        }())));
    std::vector<ProjectDigest> out;
    while (BREK_TRY(stmt.step())) {
        ProjectDigest d;
        d.project_id = stmt.int64(0);
        d.name = stmt.text_opt(1);
        d.path = stmt.text(2);
        d.entry_count = stmt.int64(3);
        d.latest = map_entry_at(stmt, 4);
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<ProjectDigest>> all_projects_latest() {
    auto conn = BREK_TRY(session_log::shared_ro());
    return all_projects_latest_into(conn);
}

std::optional<ProjectMeta> project_meta(int64_t project_id) {
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare("SELECT name, path FROM cs_projects WHERE id = ?1");
    if (!stmt || !stmt->bind(1, project_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return ProjectMeta{stmt->text_opt(0), stmt->text(1)};
}

}  // namespace brek::journal
