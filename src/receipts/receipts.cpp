#include "receipts/receipts.h"

#include "base/hook.h"
#include "base/log.h"
#include "digest.h"
#include "inbox_receipts/inbox_receipts.h"
#include "session_db/session_db.h"
#include "session_target/unicode.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace brek::receipts {
namespace {

constexpr std::string_view kLog = "brek_core::receipts";
namespace uc = session_target::unicode;

Hook<Recorder> s_recorder;

// The table check runs once per database file; a failure switches receipts
// off until the next start rather than retrying on every message.
std::mutex s_ready_mutex;
std::optional<bool> s_ready;
std::string s_ready_for;  // the sessions.db the check ran on

std::atomic<uint64_t> s_sent_n{0};
std::atomic<uint64_t> s_notify_n{0};

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const char32_t c = uc::decode(text, i, len);
        if (uc::is_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(text.substr(i, len));
        }
        i += len;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string collapsed(std::string_view text) {
    std::string out;
    for (const auto& w : words(text)) {
        if (!out.empty()) out.push_back(' ');
        out += w;
    }
    return out;
}

std::string lowered(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const char32_t c = uc::decode(text, i, len);
        uc::append(out, uc::lower(c));
        i += len;
    }
    return out;
}

size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        (void)uc::decode(text, i, len);
        i += len;
        ++n;
    }
    return n;
}

const char* kCreate =
    "CREATE TABLE IF NOT EXISTS msg_receipts (key TEXT PRIMARY KEY, session_id INTEGER, hash TEXT NOT NULL, "
    "sent_ms INTEGER NOT NULL, delivered_ms INTEGER, seen_ms INTEGER, opened_ms INTEGER, device TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_msg_receipts_session_hash ON msg_receipts(session_id, hash);"
    "CREATE INDEX IF NOT EXISTS idx_msg_receipts_sent ON msg_receipts(sent_ms);";

}  // namespace

std::string_view name(State state) {
    switch (state) {
        case State::Sent: return "sent";
        case State::Delivered: return "delivered";
        case State::Seen: return "seen";
        case State::Opened: return "opened";
    }
    return "sent";
}

std::optional<State> parse_state(std::string_view text) {
    if (text == "delivered") return State::Delivered;
    if (text == "seen") return State::Seen;
    if (text == "opened") return State::Opened;
    return std::nullopt;
}

int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

Result<void> create_tables(sql::Connection& conn) {
    BREK_TRY_VOID(conn.exec(kCreate));
    inbox_receipts::ensure_heard_column(conn);
    return {};
}

std::optional<sql::Connection> db() {
    auto conn = session_db::memory_db();
    if (!conn) {
        log::warn(kLog, "receipts: no db: {}", conn.error().message);
        return std::nullopt;
    }
    std::lock_guard lock(s_ready_mutex);
    // The file follows HOME: a check made on another file says nothing of this one.
    const auto path = session_db::db_path();
    const std::string here = path ? path->string() : std::string();
    if (s_ready_for != here) {
        s_ready.reset();
        s_ready_for = here;
    }
    if (!s_ready) {
        if (auto made = conn->exec(kCreate); !made) {
            log::warn(kLog, "receipts: create table failed: {}", made.error().message);
            s_ready = false;
        } else {
            inbox_receipts::ensure_heard_column(*conn);
            if (auto n = conn->execute("DELETE FROM msg_receipts WHERE sent_ms < ?1", now_ms() - kThirtyDaysMs);
                n && *n > 0)
                log::info(kLog, "receipts: pruned {} rows older than 30 days", *n);
            s_ready = true;
        }
    }
    if (!*s_ready) return std::nullopt;
    return std::move(*conn);
}

sql::Connection* held_db() {
    // Receipts sit on the road of every notification: opening sessions.db for
    // each one (WAL, busy time-out, foreign keys) cost more than the work. Each
    // thread keeps its own connection to the current file instead, so no
    // connection is ever shared between threads and SQLite still orders writers.
    thread_local std::string held_for;
    thread_local std::optional<sql::Connection> held;
    // The file's place follows these two variables alone; reading them costs
    // nothing, where asking for the path makes its folder on every call.
    const char* home = std::getenv("HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::string here = std::string(home ? home : "") + '\n' + (data ? data : "");
    if (!held || held_for != here) {
        held.reset();
        auto fresh = db();
        if (!fresh) return nullptr;
        // A receipt lost to a power cut is harmless; a sync on every write is not free.
        (void)fresh->exec("PRAGMA synchronous = NORMAL");
        fresh->keep_statements(16);  // the same few statements, over and over
        held = std::move(*fresh);
        held_for = here;
    }
    return &*held;
}

std::string content_hash(std::string_view a, std::string_view b) {
    const std::string bytes = lowered(collapsed(a)) + std::string(1, '\0') + lowered(collapsed(b));
    const auto d = digest::sha256(bytes);
    return digest::hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

std::string short_text(std::string_view text, size_t max_chars) {
    const std::string flat = collapsed(text);
    if (count_chars(flat) <= max_chars) return flat;
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < flat.size() && max_chars > 0 && n < max_chars - 1; ++n) {
        size_t len = 1;
        (void)uc::decode(flat, i, len);
        out.append(flat.substr(i, len));
        i += len;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\u2026";
}

Result<int> record_sent(sql::Connection& conn, const std::string& key, std::optional<int64_t> session_id,
                        const std::string& hash, int64_t sent_ms) {
    return conn.execute(
        "INSERT INTO msg_receipts (key, session_id, hash, sent_ms) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(key) DO UPDATE SET session_id = excluded.session_id, hash = excluded.hash, "
        "sent_ms = excluded.sent_ms, delivered_ms = NULL, seen_ms = NULL, opened_ms = NULL, device = NULL "
        "WHERE msg_receipts.hash != excluded.hash",
        key, session_id, hash, sent_ms);
}

Result<int> prune(sql::Connection& conn, int64_t now) {
    return conn.execute("DELETE FROM msg_receipts WHERE sent_ms < ?1", now - kThirtyDaysMs);
}

void sent(const std::string& key, std::optional<int64_t> session_id, const std::string& a, const std::string& b) {
    if (auto recorder = s_recorder.get()) {
        (*recorder)(key, session_id, a, b);
        return;
    }
    auto* conn = held_db();
    if (!conn) return;
    const int64_t now = now_ms();
    if (auto r = record_sent(*conn, key, session_id, content_hash(a, b), now); !r)
        log::warn(kLog, "receipts: record {} failed: {}", key, r.error().message);
    if (s_sent_n.fetch_add(1) % 200 == 199) (void)prune(*conn, now);
}

nlohmann::json row_json(const sql::Statement& row) {
    auto opt = [&](int col) -> nlohmann::json { return row.is_null(col) ? nlohmann::json() : nlohmann::json(row.int64(col)); };
    const char* state = !row.is_null(6) ? "opened" : !row.is_null(5) ? "seen" : !row.is_null(4) ? "delivered" : "sent";
    nlohmann::json j = nlohmann::json::object();
    j["delivered_ms"] = opt(4);
    j["device"] = row.is_null(7) ? nlohmann::json() : nlohmann::json(row.text(7));
    j["key"] = row.text(0);
    j["opened_ms"] = opt(6);
    j["seen_ms"] = opt(5);
    j["sent_ms"] = row.int64(3);
    j["session_id"] = opt(1);
    j["state"] = state;
    return j;
}

Result<std::optional<nlohmann::json>> get(sql::Connection& conn, const std::string& key) {
    auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kColumns) + " FROM msg_receipts WHERE key = ?1"));
    BREK_TRY_VOID(stmt.bind(1, key));
    if (!BREK_TRY(stmt.step())) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(row_json(stmt));
}

std::optional<nlohmann::json> lookup(const std::string& key) {
    auto* conn = held_db();
    if (!conn) return std::nullopt;
    auto r = get(*conn, key);
    return r ? *r : std::nullopt;
}

Result<std::vector<nlohmann::json>> for_session(sql::Connection& conn, int64_t session_id, int64_t limit) {
    limit = std::clamp<int64_t>(limit, 1, 200);
    auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kColumns) +
                                      " FROM msg_receipts WHERE session_id = ?1 ORDER BY sent_ms DESC LIMIT ?2"));
    BREK_TRY_VOID(stmt.bind_all(session_id, limit));
    std::vector<nlohmann::json> out;
    while (BREK_TRY(stmt.step())) out.push_back(row_json(stmt));
    return out;
}

std::vector<nlohmann::json> session_receipts(int64_t session_id, int64_t limit) {
    auto* conn = held_db();
    if (!conn) return {};
    auto r = for_session(*conn, session_id, limit);
    return r ? std::move(*r) : std::vector<nlohmann::json>{};
}

Result<std::optional<Seen>> already_seen(sql::Connection& conn, std::optional<int64_t> session_id,
                                         const std::string& hash, int64_t now) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT key, COALESCE(seen_ms, opened_ms, heard_ms) AS t, COALESCE(device, '') FROM msg_receipts "
        "WHERE session_id IS ?1 AND hash = ?2 AND COALESCE(seen_ms, opened_ms, heard_ms) >= ?3 "
        "ORDER BY t DESC LIMIT 1"));
    BREK_TRY_VOID(stmt.bind_all(session_id, hash, now - kThirtyMinutesMs));
    if (!BREK_TRY(stmt.step())) return std::optional<Seen>{};
    return std::optional<Seen>(Seen{stmt.text(0), stmt.int64(1), stmt.text(2)});
}

std::string local_clock(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return {};
    return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::optional<std::string> seen_recently(std::optional<int64_t> session_id, const std::string& a,
                                         const std::string& b) {
    auto* conn = held_db();
    if (!conn) return std::nullopt;
    auto seen = already_seen(*conn, session_id, content_hash(a, b), now_ms());
    if (!seen || !*seen) return std::nullopt;
    const Seen& s = **seen;
    return "Not sent again: the user already saw this at " + local_clock(s.at_ms) +
           (s.device.empty() ? "" : " on " + s.device) + " (receipt " + s.key +
           "). Send it again only if something changed.";
}

std::string new_notify_key(int64_t now) {
    return fmt::format("notify:{:x}-{}", now, s_notify_n.fetch_add(1));
}

void set_recorder(Recorder recorder) {
    s_recorder.set(std::move(recorder));
}

namespace detail {
void reset_for_tests() {
    std::lock_guard lock(s_ready_mutex);
    s_ready.reset();
    s_ready_for.clear();
    s_sent_n = 0;
    s_notify_n = 0;
}
}  // namespace detail

}  // namespace brek::receipts
