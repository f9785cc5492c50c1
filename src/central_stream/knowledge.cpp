#include "central_stream/knowledge.h"

#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_log/db.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace brek::central_stream {

namespace {

constexpr std::string_view kTarget = "brek_core::central_stream";
constexpr int kSqliteNull = 5;

std::mutex s_backfill_mutex;
bool s_backfilled = false;

}  // namespace

Result<int64_t> cs_add_house_rule(const std::string& triggers, const std::string& rule_text,
                                  const session_log::HouseRuleScope& scope, const std::string& examples) {
    ensure_backfilled();
    auto rw = BREK_TRY(session_log::shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO cs_house_rules (triggers, rule_text, enabled, project_id, project_name, examples, scope, "
        "scope_target) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7)",
        triggers, rule_text, scope.project_id, scope.project_name, examples, scope.scope, scope.scope_target));
    return rw->last_insert_rowid();
}

Result<std::vector<CsHouseRule>> cs_list_house_rules(bool enabled_only) {
    ensure_backfilled();
    auto rw = BREK_TRY(session_log::shared_rw());
    auto stmt = BREK_TRY(rw->prepare(
        std::string("SELECT id, legacy_rule_id, triggers, rule_text, enabled, project_id, project_name, examples, "
                    "created_at, scope, scope_target, updated_at, COALESCE(source, 'user') FROM cs_house_rules ") +
        (enabled_only ? "WHERE enabled = 1 " : "") + "ORDER BY id DESC"));
    std::vector<CsHouseRule> out;
    while (BREK_TRY(stmt.step())) {
        auto triggers = session_log::text_lossy(stmt, 2);
        auto text = session_log::text_lossy(stmt, 3);
        auto source = session_log::text_lossy(stmt, 12);
        if (!triggers || !text || !source) continue;  // a row that cannot be read is left out
        CsHouseRule r;
        r.id = stmt.int64(0);
        r.legacy_rule_id = stmt.int64_opt(1);
        r.triggers = std::move(*triggers);
        r.rule_text = std::move(*text);
        r.enabled = stmt.int64(4) != 0;
        r.project_id = stmt.int64_opt(5);
        r.project_name = stmt.text_opt(6);
        r.examples = stmt.text_opt(7);
        r.created_at = stmt.real(8);
        r.scope = stmt.text_opt(9);
        r.scope_target = stmt.text_opt(10);
        r.updated_at = stmt.real_opt(11);
        r.source = std::move(*source);
        out.push_back(std::move(r));
    }
    return out;
}

Result<bool> cs_update_house_rule(int64_t id, const std::optional<std::string>& rule_text,
                                  const std::optional<session_log::HouseRuleScope>& scope) {
    if (!rule_text && !scope) return false;
    auto rw = BREK_TRY(session_log::shared_rw());
    const double now = std::max(0.0, session_log::unix_timestamp());
    int changed = 0;
    if (rule_text)
        changed += BREK_TRY(
            rw->execute("UPDATE cs_house_rules SET rule_text = ?2, updated_at = ?3 WHERE id = ?1", id, *rule_text, now));
    if (scope)
        changed += BREK_TRY(rw->execute(
            "UPDATE cs_house_rules SET scope = ?2, project_id = ?3, project_name = ?4, scope_target = ?5, "
            "updated_at = ?6 WHERE id = ?1",
            id, scope->scope, scope->project_id, scope->project_name, scope->scope_target, now));
    return changed > 0;
}

Result<bool> cs_remove_house_rule(int64_t id) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return BREK_TRY(rw->execute("DELETE FROM cs_house_rules WHERE id = ?1", id)) > 0;
}

void ensure_backfilled() {
    // Held for the whole copy, so a second first caller waits for it.
    std::lock_guard lock(s_backfill_mutex);
    if (s_backfilled) return;
    s_backfilled = true;
    backfill_knowledge();
}

void detail::reset_backfill_guard() {
    std::lock_guard lock(s_backfill_mutex);
    s_backfilled = false;
}

void backfill_knowledge() {
    if (!enabled()) return;
    auto rw = session_log::shared_rw();
    if (!rw) {
        log::warn(kTarget, "central_stream: backfill_knowledge no conn: {}", rw.error().message);
        return;
    }
    auto& conn = rw->conn();

    if (auto stmt = conn.prepare("SELECT id, machine_id, project_path, project_name FROM projects")) {
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            const int64_t legacy_id = stmt->int64(0);
            const auto machine_id = stmt->text_opt(1).value_or("");
            const std::string folder = text::trim(stmt->text_opt(2).value_or(""));
            const auto name = stmt->text_opt(3);
            std::string path = folder;
            if (path.empty()) {
                const std::string trimmed_name = text::trim(name.value_or(""));
                if (trimmed_name.empty()) continue;
                path = "name:" + trimmed_name;
            }
            (void)conn.execute(
                "INSERT OR IGNORE INTO cs_projects (machine_id, path, name, legacy_project_id) VALUES (?1, ?2, ?3, ?4)",
                machine_id, path, name, legacy_id);
            auto row = conn.query_int("SELECT id FROM cs_projects WHERE machine_id = ?1 AND path = ?2", machine_id, path);
            if (row && *row)
                (void)conn.execute(
                    "UPDATE cs_projects SET legacy_project_id = ?1 WHERE id = ?2 AND legacy_project_id IS NULL",
                    legacy_id, **row);
        }
    }

    if (auto stmt = conn.prepare("SELECT id, triggers, rule_text, enabled, project_id, project_name, created_at, "
                                 "examples FROM house_rules")) {
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            const auto legacy_project = stmt->int64_opt(4);
            std::optional<int64_t> project;
            if (legacy_project) project = cs_project_id_for_legacy(conn, *legacy_project);
            (void)conn.execute(
                "INSERT OR IGNORE INTO cs_house_rules (legacy_rule_id, triggers, rule_text, enabled, project_id, "
                "project_name, created_at, examples) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                stmt->int64(0), stmt->text_opt(1).value_or(""), stmt->text_opt(2).value_or(""), stmt->int64(3),
                project, stmt->text_opt(5), stmt->real(6), stmt->text_opt(7));
        }
    }

    int64_t migrated = 0;
    if (auto stmt = conn.prepare("SELECT project_id, category, title, body, embedding, created_at, updated_at "
                                 "FROM project_memory")) {
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            const auto project = cs_project_id_for_legacy(conn, stmt->int64(0));
            if (!project) continue;
            std::vector<uint8_t> embedding;
            std::optional<sql::Blob> vector;
            if (stmt->column_type(4) != kSqliteNull) {
                embedding = stmt->blob(4);
                vector = sql::Blob{embedding};
            }
            auto added = conn.execute(
                "INSERT OR IGNORE INTO cs_project_memory (project_id, category, title, body, embedding, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                *project, stmt->text_opt(1).value_or(""), stmt->text_opt(2).value_or(""),
                stmt->text_opt(3).value_or(""), vector, stmt->real(5), stmt->real(6));
            if (added) migrated += *added;
        }
    }
    if (migrated > 0) log::info(kTarget, "central_stream: backfill migrated {} project_memory rows to cs", migrated);
}

}  // namespace brek::central_stream
