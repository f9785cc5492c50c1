// Reports from the user's devices move receipts up (never down, each time
// written once), publish a "receipt" event and, for a phone inbox message
// read or heard for the first time, tell the agent that sent it.

#include "receipts/receipts.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "inbox_receipts/inbox_receipts.h"
#include "world/world.h"

namespace brek::receipts {
namespace {

constexpr std::string_view kLog = "brek_core::receipts";

Reply reply(uint16_t status, nlohmann::json body) { return Reply{status, std::move(body)}; }
Reply status_only(uint16_t code, const char* status) { return reply(code, nlohmann::json{{"status", status}}); }

// The first 64 characters (not bytes: a name is never cut inside a character).
std::string first_chars(const std::string& text, size_t n) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += std::min(len, text.size() - i);
        ++count;
    }
    return text.substr(0, i);
}

}  // namespace

Result<Outcome> report(sql::Connection& conn, const std::string& key, State state, const std::string& device,
                       int64_t at_ms) {
    auto stmt = BREK_TRY(conn.prepare("SELECT delivered_ms IS NOT NULL, seen_ms IS NOT NULL, opened_ms IS NOT NULL "
                                      "FROM msg_receipts WHERE key = ?1"));
    BREK_TRY_VOID(stmt.bind(1, key));
    if (!BREK_TRY(stmt.step())) return Outcome::Unknown;
    const int level = stmt.int64(2) ? 3 : stmt.int64(1) ? 2 : stmt.int64(0) ? 1 : 0;
    stmt = sql::Statement();
    const int wanted = static_cast<int>(state);
    if (level >= wanted) return Outcome::Unchanged;
    BREK_TRY(conn.execute(
        "UPDATE msg_receipts SET delivered_ms = COALESCE(delivered_ms, ?2), "
        "seen_ms = CASE WHEN ?3 >= 2 THEN COALESCE(seen_ms, ?2) ELSE seen_ms END, "
        "opened_ms = CASE WHEN ?3 >= 3 THEN COALESCE(opened_ms, ?2) ELSE opened_ms END, "
        "device = CASE WHEN ?4 = '' THEN device ELSE ?4 END WHERE key = ?1",
        key, at_ms, static_cast<int64_t>(wanted), first_chars(device, 64)));
    return state == State::Opened ? Outcome::Opened : state == State::Seen ? Outcome::Seen : Outcome::Delivered;
}

Reply report_with(sql::Connection& conn, const std::string& key, State state, const std::string& device,
                  int64_t at_ms) {
    auto outcome = report(conn, key, state, device, at_ms);
    if (!outcome) {
        log::warn(kLog, "receipts: report {} failed: {}", key, outcome.error().message);
        return status_only(500, "failed");
    }
    switch (*outcome) {
        case Outcome::Unchanged: return status_only(200, "unchanged");
        case Outcome::Unknown: return status_only(404, "unknown");
        default: break;
    }
    const std::string state_name(name(state));
    log::info(kLog, "receipts: {} {} ({})", key, state_name, device);
    world::emit("receipt", nlohmann::json{{"at_ms", at_ms}, {"key", key}, {"state", state_name}});
    return reply(200, nlohmann::json{{"state", state_name}, {"status", "moved"}});
}

Reply http_report(const nlohmann::json& body, Reporter reporter) {
    // Only the user's own devices say what the user saw: an agent that could
    // report would mark its own message seen and silence the repeat check.
    if (reporter != Reporter::Phone && reporter != Reporter::App) return status_only(403, "forbidden");
    const bool is_obj = body.is_object();
    std::string key;
    if (is_obj && body.contains("key") && body["key"].is_string()) key = text::trim(body["key"].get<std::string>());
    std::optional<State> state;
    if (is_obj && body.contains("state") && body["state"].is_string()) state = parse_state(body["state"].get<std::string>());
    if (!state) return status_only(400, "bad_body");
    if (key.empty() || key.size() > 200) return status_only(400, "bad_body");
    auto* conn = held_db();
    if (!conn) return status_only(503, "no_db");
    std::string device;
    if (is_obj && body.contains("device") && body["device"].is_string()) device = body["device"].get<std::string>();

    std::optional<agent_inbox::InboxEntry> phone_row;
    bool read_before = false;
    if (auto id = inbox_receipts::parse_key(key)) {
        if (auto row = agent_inbox::get(*id); row && *row) {
            auto made = inbox_receipts::ensure(*conn, (*row)->id, (*row)->to_session, (*row)->to_machine,
                                               (*row)->from_session_id, (*row)->body,
                                               static_cast<int64_t>((*row)->created_at) * 1000);
            if (made && *made) {
                auto was = inbox_receipts::was_read(*conn, key);
                read_before = was && *was;
                phone_row = **row;
            }
        }
    }
    const int64_t now = now_ms();
    Reply out = report_with(*conn, key, *state, device, now);
    if (phone_row && !read_before && (*state == State::Seen || *state == State::Opened) && out.status == 200 &&
        out.body.value("status", "") == "moved")
        on_inbox_read(*phone_row, "read", device, now);
    return out;
}

void on_inbox_read(const agent_inbox::InboxEntry& row, const std::string& kind, const std::string& device,
                   int64_t at_ms) {
    if (kind == "read") (void)agent_inbox::mark_read(row.id);
    const std::string note = inbox_receipts::sender_line(kind, row.id, row.body, local_clock(at_ms), device);
    log::info(kLog, "receipts: inbox {} {} by the user; telling {}", row.id, kind, row.from_session);
    agent_inbox::Message m;
    m.from_session = "brek-system";
    m.from_machine = "local";
    m.to_session = row.from_session;
    m.to_machine = row.from_machine;
    m.to_session_id = row.from_session_id;
    m.kind = "system";
    m.reply_to = row.id;
    m.body = note;
    (void)agent_inbox::send(m);
}

void spoken(std::optional<int64_t> session_id, const std::string& text) {
    auto* conn = held_db();
    if (!conn) return;
    const int64_t now = now_ms();
    auto ids = inbox_receipts::record_spoken(*conn, session_id, text, now);
    if (!ids) {
        log::warn(kLog, "receipts: spoken line not recorded: {}", ids.error().message);
        return;
    }
    for (int64_t id : *ids)
        if (auto row = agent_inbox::get(id); row && *row) on_inbox_read(**row, "heard", "voice", now);
}

InboxTimes inbox_state(int64_t inbox_id) {
    auto* conn = held_db();
    if (!conn) return {};
    auto t = inbox_receipts::state(*conn, inbox_id);
    if (!t) return {};
    return InboxTimes{t->read_ms, t->heard_ms};
}

}  // namespace brek::receipts
