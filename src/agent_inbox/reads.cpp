// Lists, marks, claims, human gates, catch-up pages and the re-sending of a
// closed Manager's unread messages.

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "session_log/current_manager.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace brek::agent_inbox {
namespace {

template <typename... Args>
Result<std::vector<InboxEntry>> select_rows(std::string_view where_order_limit, const Args&... args) {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare(fmt::format("SELECT {} FROM agent_inbox WHERE {}", kEntryColumns, where_order_limit)));
    BREK_TRY_VOID(stmt.bind_all(args...));
    std::vector<InboxEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(row_to_entry(stmt));
    return out;
}

Result<std::vector<InboxEntry>> reversed(Result<std::vector<InboxEntry>> rows) {
    if (rows) std::reverse(rows->begin(), rows->end());
    return rows;
}

// LIKE's wildcards and its escape character, taken literally.
std::string like_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

constexpr std::string_view kResendTarget = "brek_core::agent_inbox";

Result<int64_t> resend_in_registry(int64_t closed_id) {
    auto closed = BREK_TRY(session_log::load_session(closed_id));
    if (!closed || !closed->project_id) return int64_t{0};
    auto rows = BREK_TRY(session_log::sessions_for_project_id(*closed->project_id));
    auto successor = session_log::current_manager(std::move(rows), 0);
    if (!successor || successor->id == closed_id) return int64_t{0};

    std::vector<InboxEntry> unread;
    {
        auto c = BREK_TRY(conn());
        unread = BREK_TRY(unread_for_in(c, closed_id));
    }
    int64_t count = 0;
    for (const auto& row : unread) {
        Message m;
        m.from_session = row.from_session;
        m.from_machine = row.from_machine;
        m.to_session = successor->tmux_name;
        m.to_machine = successor->machine_id;
        m.body = fmt::format("[re-sent after a handover: inbox #{} to #{}]\n{}", row.id, closed_id, row.body);
        m.kind = row.kind;
        m.reply_to = row.reply_to;
        m.meta = row.meta;
        m.from_session_id = row.from_session_id;
        m.to_session_id = successor->id;
        BREK_TRY(send(m));
        auto c = BREK_TRY(conn());
        BREK_TRY(c.execute("UPDATE agent_inbox SET status = 'read', read_at = COALESCE(read_at, strftime('%s','now')) "
                           "WHERE id = ?1 AND status = 'unread'",
                           row.id));
        ++count;
    }
    if (count > 0)
        log::info(kResendTarget, "agent_inbox: {} unread message(s) for closed Manager #{} re-sent to #{}", count,
                  closed_id, successor->id);
    return count;
}

}  // namespace

Result<int64_t> resend_to_successor_in_registry(int64_t closed_manager_id) { return resend_in_registry(closed_manager_id); }

Result<std::vector<InboxEntry>> list_unread(const std::string& to_session, const std::string& to_machine, int64_t limit) {
    return select_rows("to_session = ?1 AND to_machine = ?2 AND status != 'read' ORDER BY created_at ASC, id ASC LIMIT ?3",
                       to_session, to_machine, limit);
}

Result<std::vector<InboxEntry>> recent_for(const std::string& to_session, const std::string& to_machine, int64_t limit) {
    return reversed(select_rows("to_session = ?1 AND to_machine = ?2 ORDER BY created_at DESC, id DESC LIMIT ?3",
                                to_session, to_machine, limit));
}

Result<std::vector<InboxEntry>> recent_global(int64_t limit) {
    return reversed(select_rows("1 ORDER BY id DESC LIMIT ?1", limit));
}

Result<std::vector<InboxEntry>> tail_since(int64_t after_id, int64_t limit) {
    return select_rows("id > ?1 ORDER BY id ASC LIMIT ?2", after_id, limit);
}

Result<std::vector<InboxEntry>> tail_for_target(const std::string& to_session, const std::string& to_machine,
                                                int64_t before_id, int64_t limit) {
    return select_rows("to_session = ?1 AND to_machine = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?4", to_session,
                       to_machine, before_id, limit);
}

Result<std::vector<InboxEntry>> tail_for_target_by_id(int64_t to_session_id, int64_t before_id, int64_t limit) {
    return select_rows("to_session_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3", to_session_id, before_id, limit);
}

Result<std::vector<InboxEntry>> thread_between(const std::string& a, const std::string& b, int64_t limit) {
    return select_rows("(from_session = ?1 AND to_session = ?2) OR (from_session = ?2 AND to_session = ?1) "
                       "ORDER BY created_at ASC, id ASC LIMIT ?3",
                       a, b, limit);
}

Result<std::vector<InboxEntry>> unread_for_in(sql::Connection& c, int64_t to_session_id) {
    auto stmt = BREK_TRY(c.prepare(fmt::format(
        "SELECT {} FROM agent_inbox WHERE to_session_id = ?1 AND status = 'unread' AND kind IN ('message', 'report') "
        "ORDER BY created_at ASC, id ASC",
        kEntryColumns)));
    BREK_TRY_VOID(stmt.bind(1, to_session_id));
    std::vector<InboxEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(row_to_entry(stmt));
    return out;
}

Result<std::vector<InboxEntry>> catchup_page_in(sql::Connection& c, std::optional<int64_t> to_session_id,
                                                const std::string& to_session, const std::string& to_machine,
                                                const std::optional<std::vector<std::string>>& kinds, int64_t after_id,
                                                int64_t upto_id) {
    std::optional<std::string> kinds_json;
    if (kinds && !kinds->empty()) kinds_json = nlohmann::json(*kinds).dump();
    auto stmt = BREK_TRY(c.prepare(fmt::format(
        "SELECT {} FROM agent_inbox WHERE id>?1 AND id<=?2 AND ((?3 IS NOT NULL AND (to_session_id=?3 OR "
        "(to_session_id IS NULL AND to_session=?4 AND to_machine=?5))) OR (?3 IS NULL AND (?4='*' OR to_session=?4) "
        "AND (?5='*' OR to_machine=?5))) AND (?6 IS NULL OR kind IN (SELECT value FROM json_each(?6))) "
        "ORDER BY id ASC LIMIT ?7",
        kEntryColumns)));
    BREK_TRY_VOID(stmt.bind_all(after_id, upto_id, to_session_id, to_session, to_machine, kinds_json, kCatchupPageRows));
    std::vector<InboxEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(row_to_entry(stmt));
    return out;
}

Result<std::vector<InboxEntry>> catchup_page(std::optional<int64_t> to_session_id, const std::string& to_session,
                                             const std::string& to_machine,
                                             const std::optional<std::vector<std::string>>& kinds, int64_t after_id,
                                             int64_t upto_id) {
    auto c = BREK_TRY(conn());
    return catchup_page_in(c, to_session_id, to_session, to_machine, kinds, after_id, upto_id);
}

Result<int64_t> count_unread(const std::string& to_session, const std::string& to_machine) {
    auto c = BREK_TRY(conn());
    auto n = BREK_TRY(c.query_int(
        "SELECT COUNT(*) FROM agent_inbox WHERE to_session = ?1 AND to_machine = ?2 AND status != 'read'", to_session,
        to_machine));
    return n.value_or(0);
}

Result<int64_t> head_id() {
    auto c = BREK_TRY(conn());
    auto n = BREK_TRY(c.query_int("SELECT coalesce(max(id),0) FROM agent_inbox"));
    return n.value_or(0);
}

Result<void> mark_read(int64_t id) {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("UPDATE agent_inbox SET status = 'read', read_at = COALESCE(read_at, strftime('%s','now')), "
                       "delivered_at = COALESCE(delivered_at, strftime('%s','now')) WHERE id = ?1",
                       id));
    return {};
}

Result<void> mark_delivered(int64_t id) {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("UPDATE agent_inbox SET status = CASE WHEN status = 'unread' THEN 'delivered' ELSE status END, "
                       "delivered_at = COALESCE(delivered_at, strftime('%s','now')) WHERE id = ?1",
                       id));
    return {};
}

Result<bool> claim_for_delivery(int64_t id) {
    auto c = BREK_TRY(conn());
    const int changed = BREK_TRY(c.execute(
        "UPDATE agent_inbox SET status = 'delivered', delivered_at = COALESCE(delivered_at, strftime('%s','now')) "
        "WHERE id = ?1 AND status = 'unread'",
        id));
    return changed == 1;
}

Result<int64_t> mark_all_read(const std::string& to_session, const std::string& to_machine) {
    auto c = BREK_TRY(conn());
    return static_cast<int64_t>(BREK_TRY(c.execute(
        "UPDATE agent_inbox SET status = 'read', read_at = strftime('%s','now') WHERE to_session = ?1 AND "
        "to_machine = ?2 AND status != 'read'",
        to_session, to_machine)));
}

Result<std::string> wait_until_read(int64_t id, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto c = BREK_TRY(conn());
    std::optional<std::string> last;
    for (;;) {
        auto stmt = BREK_TRY(c.prepare("SELECT status FROM agent_inbox WHERE id = ?1"));
        BREK_TRY_VOID(stmt.bind(1, id));
        if (BREK_TRY(stmt.step())) {
            last = stmt.text(0);
            if (*last == "read") return std::string("read");
        }
        if (std::chrono::steady_clock::now() - start >= timeout) return last.value_or("unknown");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

std::string gate_pattern(std::string_view prompt_id) {
    // The id as the compact meta spells it (a JSON string), then taken literally.
    const std::string quoted = nlohmann::json(std::string(prompt_id)).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace);
    return "%\"prompt_id\":" + like_escape(quoted) + "%";
}

Result<std::optional<int64_t>> find_open_gate(const std::string& prompt_id) {
    if (prompt_id.empty()) return std::optional<int64_t>{};
    auto c = BREK_TRY(conn());
    return c.query_int("SELECT id FROM agent_inbox WHERE kind = 'gate' AND status != 'read' AND meta LIKE ?1 "
                       "ESCAPE '\\' ORDER BY id DESC LIMIT 1",
                       gate_pattern(prompt_id));
}

Result<int64_t> close_open_gates_except(const std::optional<std::string>& keep_prompt_id) {
    std::optional<std::string> pattern;
    if (keep_prompt_id) {
        const std::string keep = text::trim(*keep_prompt_id);
        if (!keep.empty()) pattern = gate_pattern(keep);
    }
    auto c = BREK_TRY(conn());
    return static_cast<int64_t>(BREK_TRY(c.execute(
        "UPDATE agent_inbox SET status = 'read', read_at = COALESCE(read_at, strftime('%s','now')), "
        "delivered_at = COALESCE(delivered_at, strftime('%s','now')) WHERE kind = 'gate' AND status != 'read' AND "
        "(?1 IS NULL OR COALESCE(meta, '') NOT LIKE ?1 ESCAPE '\\')",
        pattern)));
}

}  // namespace brek::agent_inbox
