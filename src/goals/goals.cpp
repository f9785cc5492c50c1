#include "goals/goals.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "central_stream/schema.h"
#include "journal/journal.h"
#include "memory_layers/keyed.h"
#include "memory_layers/memory_layers.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"
#include "session_log/manager_watch.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

namespace brek::goals {
namespace {

constexpr std::string_view kModule = "brek_core::goals";

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS cs_goals (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
    "title TEXT NOT NULL, done_when TEXT, depends_on TEXT, limits TEXT, owner_session_id INTEGER, "
    "created_by_session_id INTEGER, status TEXT NOT NULL DEFAULT 'open', evidence TEXT, blocked_reason TEXT, "
    "report_every_min INTEGER NOT NULL DEFAULT 60, last_report_at REAL, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), updated_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "accepted_at REAL);"
    "CREATE TABLE IF NOT EXISTS cs_goal_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "goal_id INTEGER NOT NULL REFERENCES cs_goals(id), from_status TEXT, to_status TEXT NOT NULL, "
    "by_session_id INTEGER, note TEXT, created_at REAL NOT NULL DEFAULT (strftime('%s','now')));"
    "CREATE INDEX IF NOT EXISTS idx_cs_goals_project ON cs_goals(project_id, status);"
    "CREATE INDEX IF NOT EXISTS idx_cs_goals_owner ON cs_goals(owner_session_id, status);"
    "CREATE INDEX IF NOT EXISTS idx_cs_goal_events_goal ON cs_goal_events(goal_id, created_at);";

constexpr std::string_view kColumns =
    "id, project_id, title, done_when, depends_on, limits, owner_session_id, created_by_session_id, status, evidence, "
    "blocked_reason, report_every_min, last_report_at, created_at, updated_at, accepted_at, tags, owner_ref";

constexpr std::array<std::string_view, 6> kStatuses = {"open",          "in_progress", "blocked",
                                                       "reported_done", "accepted",    "dropped"};

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = text::trim(*s);
    return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

std::optional<std::string> joined_ids(const std::vector<int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
    return out;
}

Result<std::vector<Goal>> read_goals(sql::Statement& stmt) {
    std::vector<Goal> out;
    while (BREK_TRY(stmt.step())) out.push_back(map_goal(stmt));
    return out;
}

Result<Goal> must_get(sql::Connection& conn, int64_t goal_id) {
    auto goal = BREK_TRY(get_into(conn, goal_id));
    if (!goal) return fail(fmt::format("goals: G-{} vanished while it was being changed", goal_id));
    return *goal;
}

// Ledger calls may come before any schema hook ran on this file.
Result<void> ensure(sql::Connection& conn) {
    if (conn.table_exists("cs_goals") && conn.table_exists("cs_goal_events")) return {};
    return create_tables(conn);
}

std::atomic<bool (*)(std::string_view)> s_peer_test{nullptr};

void migrate_topic_tags(sql::Connection& conn) { record_tags::migrate(conn, "cs_project_memory"); }

// Every program that holds the ledger builds its tables with the central
// stream's own, and the topic-tag columns beside them.
[[maybe_unused]] const bool s_hooks_installed = [] {
    install_schema_hook();
    install_manager_watch_hook();
    return true;
}();

}  // namespace

bool Goal::is_active() const {
    return status == "open" || status == "in_progress" || status == "blocked" || status == "reported_done";
}
bool Goal::is_closed() const { return status == "accepted" || status == "dropped"; }

Result<TagModeKind> TagMode::parse(const std::optional<std::string>& mode) {
    if (!mode || *mode == "add") return TagModeKind::Add;
    if (*mode == "replace") return TagModeKind::Replace;
    if (*mode == "remove") return TagModeKind::Remove;
    return fail(fmt::format("unknown tags_mode '{}' (add|replace|remove)", *mode));
}

Result<void> create_tables(sql::Connection& conn) {
    BREK_TRY_VOID(conn.exec(kSchema));
    for (auto column : {"last_nudged_at REAL", "tags TEXT", "owner_ref TEXT"})
        (void)conn.exec(fmt::format("ALTER TABLE cs_goals ADD COLUMN {}", column));
    return {};
}

void install_manager_watch_hook() {
    // The Manager's start notice lists the new agent's goals as the ledger writes them.
    session_log::manager_watch::set_goal_line_reader([](int64_t id) -> Result<std::optional<std::string>> {
        auto goal = BREK_TRY(get(id));
        if (!goal) return std::optional<std::string>{};
        return std::optional<std::string>(line(*goal));
    });
}

void install_schema_hook() {
    central_stream::SchemaHooks hooks;
    hooks.create_goal_tables = &create_tables;
    hooks.migrate_topic_tags = &migrate_topic_tags;
    central_stream::set_schema_hooks(hooks);
}

Goal map_goal(const sql::Statement& s) {
    Goal g;
    g.id = s.int64(0);
    g.project_id = s.int64(1);
    g.title = s.text(2);
    g.done_when = s.text_opt(3);
    g.depends_on = parse_ids(s.text(4));
    g.limits = s.text_opt(5);
    g.owner_session_id = s.int64_opt(6);
    g.created_by_session_id = s.int64_opt(7);
    g.status = s.text(8);
    g.evidence = s.text_opt(9);
    g.blocked_reason = s.text_opt(10);
    g.report_every_min = s.int64(11);
    g.last_report_at = s.real_opt(12);
    g.created_at = s.real(13);
    g.updated_at = s.real(14);
    g.accepted_at = s.real_opt(15);
    g.tags = split_tags(s.text_opt(16));
    g.owner_ref = s.text_opt(17);
    return g;
}

nlohmann::ordered_json to_json(const Goal& g) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    return nlohmann::ordered_json{{"id", g.id},
                                  {"project_id", g.project_id},
                                  {"title", g.title},
                                  {"done_when", opt(g.done_when)},
                                  {"depends_on", g.depends_on},
                                  {"limits", opt(g.limits)},
                                  {"owner_session_id", opt(g.owner_session_id)},
                                  {"created_by_session_id", opt(g.created_by_session_id)},
                                  {"status", g.status},
                                  {"evidence", opt(g.evidence)},
                                  {"blocked_reason", opt(g.blocked_reason)},
                                  {"report_every_min", g.report_every_min},
                                  {"last_report_at", opt(g.last_report_at)},
                                  {"created_at", g.created_at},
                                  {"updated_at", g.updated_at},
                                  {"accepted_at", opt(g.accepted_at)},
                                  {"tags", g.tags},
                                  {"owner_ref", opt(g.owner_ref)}};
}

Result<int64_t> add_into(sql::Connection& conn, int64_t project_id, const NewGoal& goal,
                         std::optional<int64_t> created_by, std::optional<int64_t> owner) {
    const auto title = text::trim(goal.title);
    if (title.empty()) return fail("goal: title is required");
    BREK_TRY_VOID(ensure(conn));
    const int64_t every = goal.report_every_min && *goal.report_every_min > 0 ? *goal.report_every_min : 60;
    BREK_TRY_VOID(conn.execute(
        "INSERT INTO cs_goals (project_id, title, done_when, depends_on, limits, owner_session_id, "
        "created_by_session_id, report_every_min, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        project_id, title, trimmed_or_null(goal.done_when), joined_ids(goal.depends_on), trimmed_or_null(goal.limits),
        owner, created_by, every, join_tags(normalize_tags(goal.tags))));
    const int64_t id = conn.last_insert_rowid();
    BREK_TRY_VOID(event(conn, id, std::nullopt, "open", created_by, std::nullopt));
    return id;
}

Result<int64_t> add(int64_t project_id, const NewGoal& goal, std::optional<int64_t> created_by,
                    std::optional<int64_t> owner) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return add_into(rw.conn(), project_id, goal, created_by, owner);
}

Result<std::optional<Goal>> get_into(sql::Connection& conn, int64_t goal_id) {
    if (!conn.table_exists("cs_goals")) return std::optional<Goal>{};
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT {} FROM cs_goals WHERE id = ?1", kColumns)));
    BREK_TRY_VOID(stmt.bind(1, goal_id));
    if (!BREK_TRY(stmt.step())) return std::optional<Goal>{};
    return std::optional<Goal>(map_goal(stmt));
}

Result<std::optional<Goal>> get(int64_t goal_id) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return get_into(conn, goal_id);
}

Result<std::vector<Goal>> list_into(sql::Connection& conn, int64_t project_id, bool include_closed) {
    if (!conn.table_exists("cs_goals")) return std::vector<Goal>{};
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT {} FROM cs_goals WHERE project_id = ?1{} ORDER BY id", kColumns,
        include_closed ? "" : " AND status NOT IN ('accepted', 'dropped')")));
    BREK_TRY_VOID(stmt.bind(1, project_id));
    return read_goals(stmt);
}

Result<std::vector<Goal>> list(int64_t project_id, bool include_closed) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return list_into(conn, project_id, include_closed);
}

Result<std::vector<Goal>> owned_by_into(sql::Connection& conn, int64_t session_id) {
    if (!conn.table_exists("cs_goals")) return std::vector<Goal>{};
    auto stmt =
        BREK_TRY(conn.prepare(fmt::format("SELECT {} FROM cs_goals WHERE owner_session_id = ?1 ORDER BY id", kColumns)));
    BREK_TRY_VOID(stmt.bind(1, session_id));
    return read_goals(stmt);
}

Result<std::vector<Goal>> owned_by(int64_t session_id) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return owned_by_into(conn, session_id);
}

Result<void> event(sql::Connection& conn, int64_t goal_id, const std::optional<std::string>& from_status,
                   std::string_view to_status, std::optional<int64_t> by_session_id,
                   const std::optional<std::string>& note) {
    BREK_TRY_VOID(conn.execute(
        "INSERT INTO cs_goal_events (goal_id, from_status, to_status, by_session_id, note) VALUES (?1, ?2, ?3, ?4, ?5)",
        goal_id, from_status, to_status, by_session_id, trimmed_or_null(note)));
    return {};
}

Result<Goal> transition_checked(sql::Connection& conn, int64_t goal_id, std::string_view status,
                                const GoalActor& actor, const std::optional<std::string>& note, bool as_owner) {
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
        return fail(fmt::format("unknown status '{}' ({})", status,
                                "open|in_progress|blocked|reported_done|accepted|dropped"));
    auto found = BREK_TRY(get_into(conn, goal_id));
    if (!found) return fail(fmt::format("no goal G-{}", goal_id));
    const Goal goal = std::move(*found);
    if (goal.status == status) return goal;

    const bool owner = as_owner || (actor.session_id && actor.session_id == goal.owner_session_id);
    const bool creator = actor.session_id && actor.session_id == goal.created_by_session_id;
    const bool manager_or_creator = creator || actor.is_manager;
    bool general_check = true;
    if (goal.is_closed()) {
        if (status != "in_progress")
            return fail(fmt::format("G-{} is {}; only the Manager can reopen it (status in_progress)", goal.id,
                                    goal.status));
        if (!manager_or_creator)
            return fail(fmt::format("G-{} is {}; only the Manager can reopen it (status in_progress)", goal.id,
                                    goal.status));
    } else if (status == "open") {
        return fail(fmt::format("G-{}: a goal cannot go back to open; use in_progress", goal.id));
    } else if (status == "dropped" || status == "accepted") {
        if (!manager_or_creator)
            return fail(fmt::format(
                "G-{}: only the Manager (or the goal's creator when there is no Manager) can {} it", goal.id, status));
        if (status == "accepted" && goal.status != "reported_done")
            return fail(fmt::format("G-{} is {}; only a reported_done goal can be accepted", goal.id, goal.status));
        general_check = false;
    } else if (goal.status == "reported_done" && status == "in_progress" && !manager_or_creator) {
        return fail(fmt::format("G-{}: only the Manager or the goal's creator can reopen a reported goal", goal.id));
    }
    const auto trimmed = trimmed_or_null(note);
    if (general_check) {
        if (!owner && !manager_or_creator)
            return fail(fmt::format("G-{}: only its owner, its creator or the Manager can change it", goal.id));
        if (status == "blocked" && !trimmed)
            return fail(fmt::format("G-{}: blocked needs a reason \u2014 what stops it and who holds that", goal.id));
        if (status == "reported_done" && !trimmed)
            return fail(fmt::format(
                "G-{}: reported_done needs evidence \u2014 one line: the test, the number or the commit", goal.id));
    }

    BREK_TRY_VOID(conn.execute(
        "UPDATE cs_goals SET status = ?1, updated_at = strftime('%s','now'), "
        "evidence = CASE WHEN ?1 = 'reported_done' THEN ?2 ELSE evidence END, "
        "blocked_reason = CASE WHEN ?1 = 'blocked' THEN ?2 ELSE NULL END, "
        "accepted_at = CASE WHEN ?1 = 'accepted' THEN strftime('%s','now') ELSE accepted_at END, "
        "last_report_at = CASE WHEN ?3 THEN strftime('%s','now') ELSE last_report_at END WHERE id = ?4",
        status, trimmed, owner, goal.id));
    BREK_TRY_VOID(event(conn, goal.id, goal.status, status, actor.session_id, trimmed));
    Goal after = BREK_TRY(must_get(conn, goal.id));

    if (status == "accepted") journal_accepted(conn, after, actor);
    if (status == "reported_done" && memory_layers::enabled() && central_stream::enabled()) {
        (void)memory_layers::migrate(conn, "cs_project_memory");
        auto noted = memory_layers::note_goal_done(conn, "cs_project_memory", after.project_id, after.id, after.title,
                                                   after.evidence.value_or(""), time::unix_now(), actor.session_id);
        if (!noted) log::warn(kModule, "memory_layers: G-{} done note not written: {}", after.id, noted.error().message);
    }
    return after;
}

Result<Goal> transition_into(sql::Connection& conn, int64_t goal_id, std::string_view status, const GoalActor& actor,
                             const std::optional<std::string>& note) {
    return transition_checked(conn, goal_id, status, actor, note, false);
}

Result<Goal> transition(int64_t goal_id, std::string_view status, const GoalActor& actor,
                        const std::optional<std::string>& note) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return transition_into(rw.conn(), goal_id, status, actor, note);
}

void journal_accepted(sql::Connection& conn, const Goal& goal, const GoalActor& actor) {
    journal::Extra extra;
    nlohmann::json fields = nlohmann::json::object();
    if (goal.done_when) fields["done_when"] = *goal.done_when;
    if (goal.evidence) fields["evidence"] = *goal.evidence;
    if (goal.owner_session_id) fields["owner"] = fmt::format("#{}", *goal.owner_session_id);
    if (actor.session_id) fields["accepted_by"] = fmt::format("#{}", *actor.session_id);
    extra.fields = fields;
    extra.goal_ids = {goal.id};
    extra.session_id = actor.session_id;
    auto beat = journal::append_typed_into(conn, goal.project_id, std::string("goal ledger"),
                                           fmt::format("G-{} done: {}", goal.id, goal.title), std::nullopt,
                                           std::string("goal"), std::nullopt, extra);
    if (!beat) log::warn(kModule, "goals: journal beat for accepted G-{} failed: {}", goal.id, beat.error().message);
}

Result<void> set_owner_into(sql::Connection& conn, int64_t goal_id, std::optional<int64_t> session_id) {
    BREK_TRY_VOID(conn.execute("UPDATE cs_goals SET owner_session_id = ?1, updated_at = strftime('%s','now') WHERE id = ?2",
                               session_id, goal_id));
    return {};
}

Result<void> set_owner(int64_t goal_id, std::optional<int64_t> session_id) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return set_owner_into(rw.conn(), goal_id, session_id);
}

Result<void> set_owner_ref_into(sql::Connection& conn, int64_t goal_id, std::string_view owner_ref) {
    BREK_TRY_VOID(conn.execute("UPDATE cs_goals SET owner_ref = ?1, updated_at = strftime('%s','now') WHERE id = ?2",
                               text::trim(owner_ref), goal_id));
    return {};
}

Result<Goal> set_tags_into(sql::Connection& conn, int64_t goal_id, const std::vector<std::string>& tags,
                           TagModeKind mode, const GoalActor& actor) {
    auto found = BREK_TRY(get_into(conn, goal_id));
    if (!found) return fail(fmt::format("no goal G-{}", goal_id));
    const Goal& goal = *found;
    const bool allowed = (actor.session_id && (actor.session_id == goal.owner_session_id ||
                                               actor.session_id == goal.created_by_session_id)) ||
                         actor.is_manager;
    if (!allowed) return fail(fmt::format("G-{}: only its owner, its creator or the Manager can tag it", goal.id));
    const auto given = normalize_tags(tags);
    std::vector<std::string> next;
    switch (mode) {
        case TagModeKind::Replace: next = given; break;
        case TagModeKind::Remove:
            for (const auto& t : goal.tags)
                if (std::find(given.begin(), given.end(), t) == given.end()) next.push_back(t);
            break;
        case TagModeKind::Add:
            next = goal.tags;
            next.insert(next.end(), given.begin(), given.end());
            next = normalize_tags(next);
            break;
    }
    if (next == goal.tags) return goal;
    BREK_TRY_VOID(conn.execute("UPDATE cs_goals SET tags = ?1, updated_at = strftime('%s','now') WHERE id = ?2",
                               join_tags(next), goal.id));
    return must_get(conn, goal.id);
}

Result<Goal> set_tags(int64_t goal_id, const std::vector<std::string>& tags, TagModeKind mode, const GoalActor& actor) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return set_tags_into(rw.conn(), goal_id, tags, mode, actor);
}

std::vector<int64_t> parse_ids(std::string_view text) {
    std::vector<int64_t> ids;
    std::string piece;
    auto flush = [&] {
        std::string_view p = piece;
        while (!p.empty() && (p.front() == 'g' || p.front() == 'G')) p.remove_prefix(1);
        while (!p.empty() && p.front() == '-') p.remove_prefix(1);
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (!p.empty() && ec == std::errc() && end == p.data() + p.size()) ids.push_back(v);
        piece.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') flush();
        else piece += c;
    }
    flush();
    return ids;
}

void set_peer_test(bool (*peer_runs_brek)(std::string_view machine_id)) { s_peer_test.store(peer_runs_brek); }

bool peer_runs_brek(std::string_view machine_id) {
    const auto peer = s_peer_test.load();
    return peer && peer(machine_id);
}

bool owned_here(const Goal& goal) {
    if (!goal.created_by_session_id) return true;
    auto row = session_log::load_session(*goal.created_by_session_id);  // maps the id to its canonical row
    if (!row || !*row) return true;
    const auto peer = s_peer_test.load();
    return !(peer && peer((*row)->machine_id));
}

std::string line(const Goal& g) {
    std::string out = fmt::format("G-{} [{}] {}", g.id, g.status, g.title);
    if (g.done_when) out += " \u2014 done when: " + *g.done_when;
    if (!g.depends_on.empty()) {
        std::vector<std::string> names;
        for (auto id : g.depends_on) names.push_back(fmt::format("G-{}", id));
        out += " \u2014 after " + joined(names, ", ");
    }
    if (g.owner_session_id) out += fmt::format(" \u2014 owner #{}", *g.owner_session_id);
    if (!g.tags.empty()) out += " \u2014 tags: " + joined(g.tags, ", ");
    return out;
}

std::string id_with_tags(const Goal& g) {
    return g.tags.empty() ? fmt::format("G-{}", g.id) : fmt::format("G-{} [{}]", g.id, joined(g.tags, ", "));
}

std::string label(int64_t goal_id, const std::optional<std::string>& machine) {
    if (machine) {
        auto m = text::trim(*machine);
        if (!m.empty()) return fmt::format("G-{}@{}", goal_id, m);
    }
    return fmt::format("G-{}", goal_id);
}

}  // namespace brek::goals
