#include "session_log/house_rules.h"

#include "session_log/db.h"

namespace brek::session_log {

Result<int64_t> add_house_rule(const std::string& triggers, const std::string& rule_text, const HouseRuleScope& scope,
                               const std::string& examples) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO house_rules (triggers, rule_text, enabled, project_id, project_name, created_at, examples, scope, "
        "scope_target) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8)",
        triggers, rule_text, scope.project_id, scope.project_name, unix_timestamp(), examples, scope.scope,
        scope.scope_target));
    return rw->last_insert_rowid();
}

Result<std::vector<HouseRuleRow>> list_house_rules(RuleFilter filter) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        std::string("SELECT id, triggers, rule_text, enabled, project_id, project_name, created_at, examples, scope, "
                    "scope_target, updated_at, COALESCE(source, 'user') FROM house_rules ") +
        (filter == RuleFilter::EnabledOnly ? "WHERE enabled = 1 " : "") + "ORDER BY id DESC"));
    std::vector<HouseRuleRow> out;
    while (BREK_TRY(stmt.step())) {
        auto triggers = text_lossy(stmt, 1);
        auto text = text_lossy(stmt, 2);
        auto source = text_lossy(stmt, 11);
        if (!triggers || !text || !source) continue;  // unreadable rows are skipped
        HouseRuleRow r;
        r.id = stmt.int64(0);
        r.triggers = std::move(*triggers);
        r.rule_text = std::move(*text);
        r.enabled = stmt.int64(3) != 0;
        r.project_id = stmt.int64_opt(4);
        r.project_name = stmt.text_opt(5);
        r.created_at = stmt.real(6);
        r.examples = stmt.text_opt(7);
        r.scope = stmt.text_opt(8);
        r.scope_target = stmt.text_opt(9);
        r.updated_at = stmt.real_opt(10);
        r.source = std::move(*source);
        out.push_back(std::move(r));
    }
    return out;
}

Result<bool> update_house_rule(int64_t id, const std::optional<std::string>& rule_text,
                               const std::optional<HouseRuleScope>& scope) {
    if (!rule_text && !scope) return false;
    auto rw = BREK_TRY(shared_rw());
    const double now = unix_timestamp();
    int changed = 0;
    if (rule_text)
        changed += BREK_TRY(rw->execute("UPDATE house_rules SET rule_text = ?2, updated_at = ?3 WHERE id = ?1", id,
                                        *rule_text, now));
    if (scope)
        changed += BREK_TRY(rw->execute(
            "UPDATE house_rules SET scope = ?2, project_id = ?3, project_name = ?4, scope_target = ?5, updated_at = ?6 "
            "WHERE id = ?1",
            id, scope->scope, scope->project_id, scope->project_name, scope->scope_target, now));
    return changed > 0;
}

Result<bool> remove_house_rule(int64_t id) {
    auto rw = BREK_TRY(shared_rw());
    return BREK_TRY(rw->execute("DELETE FROM house_rules WHERE id = ?1", id)) > 0;
}

}  // namespace brek::session_log
