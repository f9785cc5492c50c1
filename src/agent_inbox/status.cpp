// Row states and the human-gate rows: each change is one statement, so two
// deliverers racing for a row settle in the database, not in memory.

#include "agent_inbox/agent_inbox.h"
#include "base/text.h"

namespace brek::agent_inbox {
namespace {

// The meta of a gate row is compact JSON, so the member is written with no
// space around its colon. LIKE's own wildcards in a prompt id are escaped:
// a prompt id "%" must not match every gate row.
std::string gate_pattern(std::string_view prompt_id) {
    std::string quoted;
    for (char c : prompt_id) {
        if (c == '%' || c == '_' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return "%\"prompt_id\":\"" + quoted + "\"%";
}

}  // namespace

Result<bool> claim_for_delivery(int64_t id) {
    auto c = BREK_TRY(conn());
    const int n = BREK_TRY(c.execute(
        "UPDATE agent_inbox SET status='delivered', delivered_at=coalesce(delivered_at, strftime('%s','now')) "
        "WHERE id=?1 AND status='unread'",
        id));
    return n == 1;
}

Result<void> mark_delivered(int64_t id) {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("UPDATE agent_inbox SET status=CASE WHEN status='unread' THEN 'delivered' ELSE status END, "
                       "delivered_at=coalesce(delivered_at, strftime('%s','now')) WHERE id=?1",
                       id));
    return {};
}

Result<void> mark_read(int64_t id) {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("UPDATE agent_inbox SET status='read', read_at=coalesce(read_at, strftime('%s','now')), "
                       "delivered_at=coalesce(delivered_at, strftime('%s','now')) WHERE id=?1",
                       id));
    return {};
}

Result<std::optional<int64_t>> find_open_gate(const std::string& prompt_id) {
    auto c = BREK_TRY(conn());
    return c.query_int("SELECT id FROM agent_inbox WHERE kind='gate' AND status!='read' AND meta LIKE ?1 ESCAPE '\\' "
                       "ORDER BY id DESC LIMIT 1",
                       gate_pattern(prompt_id));
}

Result<int64_t> close_open_gates_except(const std::optional<std::string>& keep) {
    auto c = BREK_TRY(conn());
    const std::string kept = keep ? text::trim(*keep) : std::string();
    const char* close_all =
        "UPDATE agent_inbox SET status='read', read_at=coalesce(read_at, strftime('%s','now')), "
        "delivered_at=coalesce(delivered_at, strftime('%s','now')) WHERE kind='gate' AND status!='read'";
    if (kept.empty()) return BREK_TRY(c.execute(close_all));
    return BREK_TRY(c.execute(std::string(close_all) + " AND coalesce(meta,'') NOT LIKE ?1 ESCAPE '\\'",
                              gate_pattern(kept)));
}

}  // namespace brek::agent_inbox
