#include "session_log/chat.h"

#include "session_log/db.h"

namespace brek::session_log {

Result<int64_t> insert_chat_message(const NewChatMessage& m) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO chat_messages (chat_id, chat_name, direction, sender, text, quoted_msg_id, ts, routed_to, "
        "route_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        m.chat_id, m.chat_name, m.direction, m.sender, m.text, m.quoted_msg_id, m.ts.value_or(unix_timestamp()),
        m.routed_to, m.route_reason));
    return rw->last_insert_rowid();
}

Result<std::vector<ChatMessageRecord>> chat_messages_recent(const std::string& chat_id, int64_t limit) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT id, chat_id, chat_name, direction, sender, text, quoted_msg_id, ts, routed_to, route_reason "
        "FROM chat_messages WHERE chat_id = ?1 ORDER BY ts DESC LIMIT ?2"));
    BREK_TRY_VOID(stmt.bind_all(chat_id, limit));
    std::vector<ChatMessageRecord> out;
    while (BREK_TRY(stmt.step())) {
        ChatMessageRecord r;
        r.id = stmt.int64(0);
        r.chat_id = BREK_TRY(text_lossy(stmt, 1));
        r.chat_name = BREK_TRY(text_lossy_opt(stmt, 2));
        r.direction = BREK_TRY(text_lossy(stmt, 3));
        r.sender = BREK_TRY(text_lossy_opt(stmt, 4));
        r.text = BREK_TRY(text_lossy(stmt, 5));
        r.quoted_msg_id = stmt.int64_opt(6);
        r.ts = stmt.real(7);
        r.routed_to = BREK_TRY(text_lossy_opt(stmt, 8));
        r.route_reason = BREK_TRY(text_lossy_opt(stmt, 9));
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::optional<std::string>> chat_current_project(const std::string& chat_id) {
    auto ro = BREK_TRY(shared_ro());
    return ro.query_text(
        "SELECT routed_to FROM chat_messages WHERE chat_id = ?1 AND routed_to IS NOT NULL ORDER BY ts DESC LIMIT 1",
        chat_id);
}

}  // namespace brek::session_log
