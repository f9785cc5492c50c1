#include "inbox_receipts/inbox_receipts.h"

#include "receipts/receipts.h"

#include <fmt/format.h>

#include <charconv>

namespace brek::inbox_receipts {
namespace {
std::atomic<uint64_t> s_spoken_n{0};
constexpr std::string_view kPrefix = "inbox:";
}  // namespace

void ensure_heard_column(sql::Connection& conn) {
    (void)conn.exec("ALTER TABLE msg_receipts ADD COLUMN heard_ms INTEGER");
}

std::string key(int64_t inbox_id) { return std::string(kPrefix) + std::to_string(inbox_id); }

std::optional<int64_t> parse_key(std::string_view k) {
    if (!k.starts_with(kPrefix) || k.size() == kPrefix.size()) return std::nullopt;
    std::string_view rest = k.substr(kPrefix.size());
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    if (negative || v <= 0) return std::nullopt;
    return v;
}

bool is_phone_row(std::string_view to_session, std::string_view to_machine) {
    return to_session == "user-phone" && to_machine == "ios";
}

Result<bool> ensure(sql::Connection& conn, int64_t inbox_id, std::string_view to_session, std::string_view to_machine,
                    std::optional<int64_t> from_session_id, const std::string& body, int64_t created_ms) {
    if (!is_phone_row(to_session, to_machine)) return false;
    BREK_TRY(conn.execute("INSERT OR IGNORE INTO msg_receipts (key, session_id, hash, sent_ms) VALUES (?1, ?2, ?3, ?4)",
                          key(inbox_id), from_session_id, receipts::content_hash("", body), created_ms));
    return true;
}

Result<bool> was_read(sql::Connection& conn, const std::string& k) {
    auto v = BREK_TRY(conn.query_int(
        "SELECT (seen_ms IS NOT NULL OR opened_ms IS NOT NULL) FROM msg_receipts WHERE key = ?1", k));
    return v && *v != 0;
}

Result<Times> state(sql::Connection& conn, int64_t inbox_id) {
    ensure_heard_column(conn);
    auto stmt = BREK_TRY(conn.prepare("SELECT COALESCE(seen_ms, opened_ms), heard_ms FROM msg_receipts WHERE key = ?1"));
    BREK_TRY_VOID(stmt.bind(1, key(inbox_id)));
    if (!BREK_TRY(stmt.step())) return Times{};
    return Times{stmt.int64_opt(0), stmt.int64_opt(1)};
}

Result<std::vector<int64_t>> record_spoken(sql::Connection& conn, std::optional<int64_t> session_id,
                                           const std::string& text, int64_t now) {
    ensure_heard_column(conn);
    const std::string hash = receipts::content_hash("", text);
    const std::string speak_key = fmt::format("speak:{:x}-{}", now, s_spoken_n.fetch_add(1));
    BREK_TRY(conn.execute("INSERT INTO msg_receipts (key, session_id, hash, sent_ms, delivered_ms, heard_ms) "
                          "VALUES (?1, ?2, ?3, ?4, ?4, ?4)",
                          speak_key, session_id, hash, now));
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT key FROM msg_receipts WHERE key LIKE 'inbox:%' AND session_id IS ?1 AND hash = ?2 AND sent_ms >= ?3 "
        "AND seen_ms IS NULL AND opened_ms IS NULL AND heard_ms IS NULL"));
    BREK_TRY_VOID(stmt.bind_all(session_id, hash, now - receipts::kThirtyMinutesMs));
    std::vector<std::string> keys;
    while (BREK_TRY(stmt.step())) keys.push_back(stmt.text(0));
    std::vector<int64_t> ids;
    for (const auto& k : keys) {
        BREK_TRY(conn.execute("UPDATE msg_receipts SET heard_ms = ?2, delivered_ms = COALESCE(delivered_ms, ?2) "
                              "WHERE key = ?1",
                              k, now));
        if (auto id = parse_key(k)) ids.push_back(*id);
    }
    return ids;
}

std::string sender_line(std::string_view kind, int64_t inbox_id, std::string_view body, std::string_view time,
                        std::string_view device) {
    const std::string verb = kind == "heard" ? "heard by the user over voice" : "read by the user";
    const std::string device_part = device.empty() ? "" : " (" + std::string(device) + ")";
    return fmt::format("[{}] Your message to the user's phone (inbox {}, \"{}\") was {} at {}{}. Don't send it again.",
                       kind, inbox_id, receipts::short_text(body, 60), verb, time, device_part);
}

namespace detail {
void reset_for_tests() { s_spoken_n = 0; }
}  // namespace detail

}  // namespace brek::inbox_receipts
