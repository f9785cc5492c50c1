#include "session_log/operator.h"

#include "session_log/db.h"

#include <algorithm>

namespace brek::session_log {
namespace {

constexpr std::string_view kMemoryColumns = "SELECT id, key, category, value, created_at, updated_at FROM operator_memory ";
constexpr std::string_view kTaskColumns =
    "SELECT id, title, instruction, project, operator_name, status, due_at, created_at, completed_at, result_summary "
    "FROM operator_tasks ";
constexpr std::string_view kConversationColumns =
    "SELECT id, role, content, source, tool_calls, tool_call_id, phone_number, channel, created_at "
    "FROM operator_conversations ";

Result<ManagerMemoryEntry> memory_from_row(const sql::Statement& s) {
    ManagerMemoryEntry e;
    e.id = s.int64(0);
    e.key = BREK_TRY(text_lossy(s, 1));
    e.category = BREK_TRY(text_lossy(s, 2));
    e.value = BREK_TRY(text_lossy(s, 3));
    e.created_at = s.real(4);
    e.updated_at = s.real(5);
    return e;
}

Result<ManagerTask> task_from_row(const sql::Statement& s) {
    ManagerTask t;
    t.id = s.int64(0);
    t.title = BREK_TRY(text_lossy(s, 1));
    t.instruction = BREK_TRY(text_lossy_opt(s, 2));
    t.project = BREK_TRY(text_lossy_opt(s, 3));
    t.operator_name = BREK_TRY(text_lossy_opt(s, 4));
    t.status = BREK_TRY(text_lossy(s, 5));
    t.due_at = s.real_opt(6);
    t.created_at = s.real(7);
    t.completed_at = s.real_opt(8);
    t.result_summary = BREK_TRY(text_lossy_opt(s, 9));
    return t;
}

Result<ManagerConversation> conversation_from_row(const sql::Statement& s) {
    ManagerConversation c;
    c.id = s.int64(0);
    c.role = BREK_TRY(text_lossy(s, 1));
    c.content = BREK_TRY(text_lossy(s, 2));
    c.source = BREK_TRY(text_lossy_opt(s, 3));
    c.tool_calls = BREK_TRY(text_lossy_opt(s, 4));
    c.tool_call_id = BREK_TRY(text_lossy_opt(s, 5));
    c.phone_number = BREK_TRY(text_lossy_opt(s, 6));
    c.channel = BREK_TRY(text_lossy_opt(s, 7));
    c.created_at = s.real(8);
    return c;
}

// Memory lists skip rows they cannot read; task and conversation lists fail on them.
Result<std::vector<ManagerMemoryEntry>> memory_rows(sql::Statement& stmt) {
    std::vector<ManagerMemoryEntry> out;
    while (BREK_TRY(stmt.step()))
        if (auto e = memory_from_row(stmt)) out.push_back(std::move(*e));
    return out;
}

template <typename T, typename F>
Result<std::vector<T>> strict_rows(sql::Statement& stmt, F read) {
    std::vector<T> out;
    while (BREK_TRY(stmt.step())) out.push_back(BREK_TRY(read(stmt)));
    return out;
}

}  // namespace

Result<std::optional<ManagerMemoryEntry>> get_manager_memory(const std::string& key, const std::string& category) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kMemoryColumns) + "WHERE key = ?1 AND category = ?2"));
    BREK_TRY_VOID(stmt.bind_all(key, category));
    if (!BREK_TRY(stmt.step())) return std::optional<ManagerMemoryEntry>{};
    return std::optional<ManagerMemoryEntry>(BREK_TRY(memory_from_row(stmt)));
}

Result<std::vector<ManagerMemoryEntry>> list_manager_memory(const std::string& category) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kMemoryColumns) + "WHERE category = ?1 ORDER BY updated_at DESC"));
    BREK_TRY_VOID(stmt.bind(1, category));
    return memory_rows(stmt);
}

Result<std::vector<ManagerMemoryEntry>> list_all_manager_memory() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kMemoryColumns) + "ORDER BY category, updated_at DESC"));
    return memory_rows(stmt);
}

Result<int64_t> upsert_manager_memory(const std::string& key, const std::string& category, const std::string& value) {
    auto rw = BREK_TRY(shared_rw());
    // RETURNING gives the row's id whether it was inserted or updated
    // (last_insert_rowid is stale after an update).
    auto stmt = BREK_TRY(rw->prepare(
        "INSERT INTO operator_memory (key, category, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT(key, category) DO UPDATE SET value = ?3, updated_at = ?4 RETURNING id"));
    BREK_TRY_VOID(stmt.bind_all(key, category, value, unix_timestamp()));
    if (!BREK_TRY(stmt.step())) return fail("operator_memory upsert returned no row");
    const int64_t id = stmt.int64(0);
    BREK_TRY_VOID(stmt.run());
    return id;
}

Result<bool> delete_manager_memory(const std::string& key, const std::string& category) {
    auto rw = BREK_TRY(shared_rw());
    return BREK_TRY(rw->execute("DELETE FROM operator_memory WHERE key = ?1 AND category = ?2", key, category)) > 0;
}

Result<std::vector<ManagerTask>> list_manager_tasks(const std::optional<std::string>& status, int64_t limit) {
    auto ro = BREK_TRY(shared_ro());
    if (status) {
        auto stmt = BREK_TRY(ro.prepare(std::string(kTaskColumns) + "WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2"));
        BREK_TRY_VOID(stmt.bind_all(*status, limit));
        return strict_rows<ManagerTask>(stmt, task_from_row);
    }
    auto stmt = BREK_TRY(ro.prepare(std::string(kTaskColumns) + "ORDER BY created_at DESC LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, limit));
    return strict_rows<ManagerTask>(stmt, task_from_row);
}

Result<int64_t> insert_manager_task(const std::string& title, const std::optional<std::string>& instruction,
                                    const std::optional<std::string>& project,
                                    const std::optional<std::string>& operator_name, const std::string& status,
                                    std::optional<double> due_at) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO operator_tasks (title, instruction, project, operator_name, status, due_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        title, instruction, project, operator_name, status, due_at, unix_timestamp()));
    return rw->last_insert_rowid();
}

Result<void> update_manager_task(int64_t id, const std::string& status, const std::optional<std::string>& operator_name,
                                 const std::optional<std::string>& result_summary) {
    std::optional<double> completed;
    if (status == "complete" || status == "failed") completed = unix_timestamp();
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "UPDATE operator_tasks SET status = ?1, completed_at = COALESCE(?2, completed_at), "
        "result_summary = COALESCE(?3, result_summary), operator_name = COALESCE(?4, operator_name) WHERE id = ?5",
        status, completed, result_summary, operator_name, id));
    return {};
}

Result<std::vector<ManagerTask>> due_manager_tasks() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(
        ro.prepare(std::string(kTaskColumns) + "WHERE status = 'scheduled' AND due_at <= ?1 ORDER BY due_at ASC"));
    BREK_TRY_VOID(stmt.bind(1, unix_timestamp()));
    return strict_rows<ManagerTask>(stmt, task_from_row);
}

Result<std::vector<ManagerConversation>> list_manager_conversations(int64_t limit) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kConversationColumns) + "ORDER BY id DESC LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, limit));
    auto rows = BREK_TRY(strict_rows<ManagerConversation>(stmt, conversation_from_row));
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Result<std::vector<ManagerConversation>> list_manager_conversations_by_phone(const std::string& phone, int64_t limit) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt =
        BREK_TRY(ro.prepare(std::string(kConversationColumns) + "WHERE phone_number = ?1 ORDER BY id DESC LIMIT ?2"));
    BREK_TRY_VOID(stmt.bind_all(phone, limit));
    auto rows = BREK_TRY(strict_rows<ManagerConversation>(stmt, conversation_from_row));
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Result<int64_t> insert_manager_conversation(const std::string& role, const std::string& content,
                                            const std::optional<std::string>& source,
                                            const std::optional<std::string>& tool_calls,
                                            const std::optional<std::string>& tool_call_id,
                                            const std::optional<std::string>& phone_number,
                                            const std::optional<std::string>& channel) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO operator_conversations (role, content, source, tool_calls, tool_call_id, phone_number, channel, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        role, content, source, tool_calls, tool_call_id, phone_number, channel, unix_timestamp()));
    return rw->last_insert_rowid();
}

Result<int64_t> prune_manager_conversations(double cutoff) {
    auto rw = BREK_TRY(shared_rw());
    return static_cast<int64_t>(BREK_TRY(rw->execute("DELETE FROM operator_conversations WHERE created_at < ?1", cutoff)));
}

Result<int64_t> prune_manager_conversations_keep_latest(int64_t keep) {
    auto rw = BREK_TRY(shared_rw());
    return static_cast<int64_t>(BREK_TRY(rw->execute(
        "DELETE FROM operator_conversations WHERE id NOT IN "
        "(SELECT id FROM operator_conversations ORDER BY created_at DESC LIMIT ?1)",
        keep)));
}

}  // namespace brek::session_log
