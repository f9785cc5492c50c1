#include "manager_workspace/manager_workspace.h"

#include "session_db/session_db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace brek::manager_workspace {
namespace {

std::mutex s_listener_mutex;
ChannelListener s_listener = nullptr;

}  // namespace

nlohmann::json to_json(const ChannelMessage& m) {
    return nlohmann::json{{"id", m.id},
                          {"channel", m.channel},
                          {"direction", m.direction},
                          {"from_session", m.from_session ? nlohmann::json(*m.from_session) : nlohmann::json(nullptr)},
                          {"text", m.text},
                          {"created_at", m.created_at}};
}

Result<ChannelMessage> from_json(const nlohmann::json& v) {
    if (!v.is_object()) return fail("a channel message is a JSON object");
    ChannelMessage m;
    auto id = v.find("id");
    auto channel = v.find("channel");
    auto direction = v.find("direction");
    auto from = v.find("from_session");
    auto text = v.find("text");
    auto at = v.find("created_at");
    if (id == v.end() || !id->is_number_integer() || channel == v.end() || !channel->is_string() ||
        direction == v.end() || !direction->is_string() || text == v.end() || !text->is_string() || at == v.end() ||
        !at->is_number() || (from != v.end() && !from->is_null() && !from->is_string()))
        return fail("a channel message needs id, channel, direction, text and created_at");
    m.id = id->get<int64_t>();
    m.channel = channel->get<std::string>();
    m.direction = direction->get<std::string>();
    if (from != v.end() && from->is_string()) m.from_session = from->get<std::string>();
    m.text = text->get<std::string>();
    m.created_at = at->get<double>();
    return m;
}

Result<void> create_tables(sql::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS brek_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, direction TEXT NOT NULL, "
        "from_session TEXT, text TEXT NOT NULL, created_at REAL NOT NULL DEFAULT (strftime('%s','now')));"
        "CREATE INDEX IF NOT EXISTS idx_brek_inbox_time ON brek_inbox(created_at);");
}

Result<int64_t> append_brek_inbox(const std::string& direction, const std::optional<std::string>& from_session,
                                  const std::string& text) {
    auto conn = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(create_tables(conn));
    BREK_TRY_VOID(conn.execute("INSERT INTO brek_inbox (direction, from_session, text) VALUES (?1, ?2, ?3)", direction,
                               from_session, text));
    const int64_t id = conn.last_insert_rowid();
    ChannelListener listener = nullptr;
    {
        std::lock_guard lock(s_listener_mutex);
        listener = s_listener;
    }
    // Called outside the lock, so a listener may itself append or read.
    if (listener && direction.find('\0') == std::string::npos) listener("@brek", direction.c_str());
    return id;
}

Result<std::vector<ChannelMessage>> list_channel_feed(int64_t limit) {
    auto conn = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(create_tables(conn));
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT id, '@brek' AS channel, direction, from_session, text, created_at FROM brek_inbox "
        "ORDER BY created_at DESC, id DESC LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, limit));
    std::vector<ChannelMessage> out;
    while (BREK_TRY(stmt.step())) {
        if (stmt.column_type(0) != 1 || stmt.is_null(2) || stmt.is_null(4) || stmt.is_null(5) ||
            (stmt.column_type(5) != 1 && stmt.column_type(5) != 2))
            return fail("brek_inbox holds a row that cannot be read");
        ChannelMessage m;
        m.id = stmt.int64(0);
        m.direction = stmt.text(2);
        m.from_session = stmt.text_opt(3);
        m.text = stmt.text(4);
        m.created_at = stmt.real(5);
        out.push_back(std::move(m));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void set_channel_listener(ChannelListener listener) {
    std::lock_guard lock(s_listener_mutex);
    s_listener = listener;
}

}  // namespace brek::manager_workspace
