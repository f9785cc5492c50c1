// The agent_inbox table, its record and the insert observer.

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "session_db/session_db.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace brek::agent_inbox {
namespace {

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_to_status ON agent_inbox(to_session, to_machine, status)",
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_created ON agent_inbox(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_thread ON agent_inbox(reply_to)",
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_pair ON agent_inbox(from_session, to_session, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_to_session_id ON agent_inbox(to_session_id) "
    "WHERE to_session_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_agent_inbox_topic ON agent_inbox(topic) WHERE topic IS NOT NULL",
};

constexpr std::string_view kColumns15 =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, from_session TEXT NOT NULL, from_machine TEXT NOT NULL DEFAULT 'local', "
    "to_session TEXT NOT NULL, to_machine TEXT NOT NULL DEFAULT 'local', body TEXT NOT NULL, "
    "kind TEXT NOT NULL DEFAULT 'message', reply_to INTEGER DEFAULT NULL, meta TEXT DEFAULT NULL, "
    "status TEXT NOT NULL DEFAULT 'unread', created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "delivered_at REAL DEFAULT NULL, read_at REAL DEFAULT NULL, "
    "to_session_id INTEGER REFERENCES tmux_sessions(id) ON DELETE SET NULL DEFAULT NULL, "
    "from_session_id INTEGER REFERENCES tmux_sessions(id) ON DELETE SET NULL DEFAULT NULL";

// The insert observer's slot. A failed observer leaves the slot failed for the process.
struct Slot {
    std::mutex mutex;
    InsertCallback observer;
    bool failed = false;
};

Slot& slot() {
    static Slot s;
    return s;
}

template <typename T>
Result<T> required(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    try {
        return it->get<T>();
    } catch (const std::exception& e) {
        return fail(std::string("invalid field `") + key + "`: " + e.what());
    }
}

template <typename T>
Result<std::optional<T>> nullable(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<T>{};
    try {
        return std::optional<T>(it->get<T>());
    } catch (const std::exception& e) {
        return fail(std::string("invalid field `") + key + "`: " + e.what());
    }
}

}  // namespace

nlohmann::json to_json(const InboxEntry& e) { return nlohmann::json::parse(to_json_text(e)); }

std::string to_json_text(const InboxEntry& e) {
    // Serialised through an ordered object so the members keep their documented order.
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["from_session"] = e.from_session;
    j["from_machine"] = e.from_machine;
    j["to_session"] = e.to_session;
    j["to_machine"] = e.to_machine;
    j["body"] = e.body;
    j["kind"] = e.kind;
    j["reply_to"] = e.reply_to ? nlohmann::ordered_json(*e.reply_to) : nlohmann::ordered_json(nullptr);
    j["meta"] = e.meta ? nlohmann::ordered_json(*e.meta) : nlohmann::ordered_json(nullptr);
    j["status"] = e.status;
    j["created_at"] = e.created_at;
    j["delivered_at"] = e.delivered_at ? nlohmann::ordered_json(*e.delivered_at) : nlohmann::ordered_json(nullptr);
    j["read_at"] = e.read_at ? nlohmann::ordered_json(*e.read_at) : nlohmann::ordered_json(nullptr);
    j["to_session_id"] = e.to_session_id ? nlohmann::ordered_json(*e.to_session_id) : nlohmann::ordered_json(nullptr);
    j["from_session_id"] =
        e.from_session_id ? nlohmann::ordered_json(*e.from_session_id) : nlohmann::ordered_json(nullptr);
    j["topic"] = e.topic;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<InboxEntry> entry_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return fail("an inbox entry must be a JSON object");
    InboxEntry e;
    e.id = BREK_TRY(required<int64_t>(v, "id"));
    e.from_session = BREK_TRY(required<std::string>(v, "from_session"));
    e.from_machine = BREK_TRY(required<std::string>(v, "from_machine"));
    e.to_session = BREK_TRY(required<std::string>(v, "to_session"));
    e.to_machine = BREK_TRY(required<std::string>(v, "to_machine"));
    e.body = BREK_TRY(required<std::string>(v, "body"));
    e.kind = BREK_TRY(required<std::string>(v, "kind"));
    e.reply_to = BREK_TRY(nullable<int64_t>(v, "reply_to"));
    e.meta = BREK_TRY(nullable<std::string>(v, "meta"));
    e.status = BREK_TRY(required<std::string>(v, "status"));
    e.created_at = BREK_TRY(required<double>(v, "created_at"));
    e.delivered_at = BREK_TRY(nullable<double>(v, "delivered_at"));
    e.read_at = BREK_TRY(nullable<double>(v, "read_at"));
    e.to_session_id = BREK_TRY(nullable<int64_t>(v, "to_session_id"));
    e.from_session_id = BREK_TRY(nullable<int64_t>(v, "from_session_id"));
    e.topic = BREK_TRY(required<std::string>(v, "topic"));
    return e;
}

InboxEntry row_to_entry(const sql::Statement& row) {
    InboxEntry e;
    e.id = row.int64(0);
    e.from_session = row.text(1);
    e.from_machine = row.text(2);
    e.to_session = row.text(3);
    e.to_machine = row.text(4);
    e.body = row.text(5);
    e.kind = row.text(6);
    e.reply_to = row.int64_opt(7);
    e.meta = row.text_opt(8);
    e.status = row.text(9);
    e.created_at = row.real(10);
    e.delivered_at = row.real_opt(11);
    e.read_at = row.real_opt(12);
    e.from_session_id = row.int64_opt(13);
    e.to_session_id = row.int64_opt(14);
    auto topic = row.text_opt(15);
    e.topic = topic ? *topic : "inbox." + e.to_session;
    return e;
}

std::string normalise_machine(std::string_view machine) {
    std::string t = text::trim(machine);
    if (t.empty() || t == "local" || t == "host") return "local";
    return t;
}

Result<void> create_tables(sql::Connection& c) {
    BREK_TRY_VOID(c.exec("CREATE TABLE IF NOT EXISTS agent_inbox (" + std::string(kColumns15) + ")"));
    for (int i = 0; i < 4; ++i) BREK_TRY_VOID(c.exec(kIndexes[i]));
    for (const char* alter : {"ALTER TABLE agent_inbox ADD COLUMN to_session_id INTEGER",
                              "ALTER TABLE agent_inbox ADD COLUMN from_session_id INTEGER",
                              "ALTER TABLE agent_inbox ADD COLUMN topic TEXT"})
        (void)c.exec(alter);  // the column exists already
    auto fks = c.query_int(
        "SELECT COUNT(*) FROM pragma_foreign_key_list('agent_inbox') WHERE \"table\" = 'tmux_sessions' "
        "AND \"from\" IN ('from_session_id','to_session_id')");
    if (!fks || !*fks || **fks < 2) {
        // Tables from before the id columns had foreign keys: rebuild once, keeping every row and id.
        const std::string batch =
            "BEGIN IMMEDIATE; DROP TABLE IF EXISTS agent_inbox_fk_new; "
            "CREATE TABLE agent_inbox_fk_new (" + std::string(kColumns15) + ", topic TEXT DEFAULT NULL); "
            "INSERT INTO agent_inbox_fk_new (id, from_session, from_machine, to_session, to_machine, body, kind, "
            "reply_to, meta, status, created_at, delivered_at, read_at, to_session_id, from_session_id, topic) "
            "SELECT id, from_session, from_machine, to_session, to_machine, body, kind, reply_to, meta, status, "
            "created_at, delivered_at, read_at, "
            "CASE WHEN EXISTS (SELECT 1 FROM tmux_sessions t WHERE t.id = a.to_session_id) THEN to_session_id END, "
            "CASE WHEN EXISTS (SELECT 1 FROM tmux_sessions t WHERE t.id = a.from_session_id) THEN from_session_id END, "
            "topic FROM agent_inbox a; "
            "DROP TABLE agent_inbox; ALTER TABLE agent_inbox_fk_new RENAME TO agent_inbox; COMMIT;";
        if (auto r = c.exec(batch); !r) {
            (void)c.exec("ROLLBACK");
            return r;
        }
    }
    for (const char* index : kIndexes) BREK_TRY_VOID(c.exec(index));
    return {};
}

Result<sql::Connection> conn() {
    auto c = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(create_tables(c));
    return c;
}

Result<std::optional<InboxEntry>> get(int64_t id) {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare("SELECT " + std::string(kEntryColumns) + " FROM agent_inbox WHERE id=?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<InboxEntry>{};
    return std::optional<InboxEntry>(row_to_entry(stmt));
}

void set_insert_callback(InsertCallback observer) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.failed) return;
    s.observer = std::move(observer);
}

void announce_insert(const InboxEntry& entry) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.failed || !s.observer) return;
    try {
        s.observer(entry);
    } catch (const std::exception& e) {
        s.failed = true;
        s.observer = nullptr;
        log::error("brek_core::agent_inbox", "inbox: the insert observer failed ({}); it is not called again", e.what());
    } catch (...) {
        s.failed = true;
        s.observer = nullptr;
        log::error("brek_core::agent_inbox", "inbox: the insert observer failed; it is not called again");
    }
}

}  // namespace brek::agent_inbox
