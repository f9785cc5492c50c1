// Delivery jobs: durable kinds, acceptance with the inbox row, generations,
// due work, resolutions, once-only marks and the text typed into the agent.

#include "agent_delivery/agent_delivery.h"
#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "session_db/session_db.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "user_input/user_input.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <set>

namespace brek::agent_delivery {
namespace {

constexpr std::string_view kModule = "brek_core::agent_delivery";
constexpr int64_t kDayMs = 86'400'000;

std::mutex s_services_mutex;
std::optional<Services> s_services;

std::string some(const std::optional<int64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

bool valid_native_id(std::string_view id) {
    if (id.size() < 2 || id[0] != '$') return false;
    for (char c : id.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// The id an id stands for now, proven to have a row; the error names the label.
Result<std::optional<int64_t>> resolve_id(std::optional<int64_t> id, const char* label) {
    if (!id) return std::optional<int64_t>{};
    int64_t canonical = *id;
    if (*id > 0) {
        auto ro = BREK_TRY(session_db::shared_ro());
        canonical = BREK_TRY(session_log::canonical_session_id_in(ro, *id));
    }
    auto row = BREK_TRY(session_log::load_session(canonical));
    if (!row)
        return fail(std::string(label) + "_session_id " + std::to_string(*id) + " has no live row or canonical alias");
    return std::optional<int64_t>(canonical);
}

// A body must never confirm another message, end a bracketed paste early or
// carry control bytes into the pane: delivery markers in it are broken with a
// zero-width space and control characters other than line feed and tab go.
std::string neutralised(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(body[i + 1]) >= 0x80) {
            ++i;  // a C1 control (U+0080..U+009F), which some terminals read as an escape
            continue;
        }
        out.push_back(static_cast<char>(c));
        if (body.substr(i).starts_with("inbox_id=") ) {
            out.append(body.substr(i + 1, 7));  // "nbox_id"
            out.append("\u200B");
            i += 7;
        }
    }
    return out;
}

std::optional<std::filesystem::path> claude_transcript_default(int64_t session_id) {
    auto row = session_log::load_session(session_id);
    if (!row || !*row || !(*row)->agent_session_id || (*row)->agent_session_id->empty()) return std::nullopt;
    const std::string& id = *(*row)->agent_session_id;
    if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
    std::error_code ec;
    const auto root = paths::home() / ".claude" / "projects";
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto candidate = it->path() / (id + ".jsonl");
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// The newest Codex rollout of the row's conversation under ~/.codex/sessions/YYYY/MM/DD.
std::optional<std::filesystem::path> codex_rollout_default(int64_t session_id) {
    auto row = session_log::load_session(session_id);
    if (!row || !*row || !(*row)->agent_session_id || (*row)->agent_session_id->empty()) return std::nullopt;
    const std::string& id = *(*row)->agent_session_id;
    if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::error_code ec;
    const auto root = paths::home() / ".codex" / "sessions";
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it.depth() > 3) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string file = it->path().filename().string();
        if (file.starts_with("rollout-") && file.ends_with("-" + id + ".jsonl") && (!found || it->path() > *found))
            found = it->path();
    }
    return found;
}

std::mutex s_jobs_mutex;
std::set<std::string> s_jobs_known;  // databases known to hold the job map

}  // namespace

std::string_view name(BoxHint hint) {
    switch (hint) {
        case BoxHint::Ours: return "Ours";
        case BoxHint::Empty: return "Empty";
        case BoxHint::Other: return "Other";
        case BoxHint::Unknown: return "Unknown";
    }
    return "Unknown";
}

Services default_services() {
    Services s;
    s.claude_transcript = claude_transcript_default;
    s.codex_rollout = codex_rollout_default;
    s.decorated_body = [](const std::string&, const InboxEntry& e) { return e.body; };
    s.format_for_kind = [](const InboxEntry& e) { return e.body; };
    s.with_device_line = [](const InboxEntry&, const std::string& text) { return text; };
    s.recall_prefetch = [](const InboxEntry&) {};
    s.recall_attach = [](const InboxEntry&) { return std::string(); };
    s.resolve_project_manager = [](const std::string&, const std::string&) {
        return std::optional<std::tuple<std::string, std::string, int64_t>>{};
    };
    s.resolve_machine = [](const std::string&) { return std::optional<tmux::RemoteMachine>{}; };
    s.leaves_to_hub = [](const tmux::RemoteMachine&) { return false; };
    s.forward_to_hub = [](const InboxEntry&, int64_t, const std::string&, int64_t, const std::string&,
                          const tmux::RemoteMachine&) -> Result<int64_t> { return fail("no hub is configured"); };
    return s;
}

void set_services(Services s) {
    const Services d = default_services();
    // A slot left empty keeps its default.
    if (!s.claude_transcript) s.claude_transcript = d.claude_transcript;
    if (!s.codex_rollout) s.codex_rollout = d.codex_rollout;
    if (!s.decorated_body) s.decorated_body = d.decorated_body;
    if (!s.format_for_kind) s.format_for_kind = d.format_for_kind;
    if (!s.with_device_line) s.with_device_line = d.with_device_line;
    if (!s.recall_prefetch) s.recall_prefetch = d.recall_prefetch;
    if (!s.recall_attach) s.recall_attach = d.recall_attach;
    if (!s.resolve_project_manager) s.resolve_project_manager = d.resolve_project_manager;
    if (!s.resolve_machine) s.resolve_machine = d.resolve_machine;
    if (!s.leaves_to_hub) s.leaves_to_hub = d.leaves_to_hub;
    if (!s.forward_to_hub) s.forward_to_hub = d.forward_to_hub;
    std::lock_guard lock(s_services_mutex);
    s_services = std::move(s);
}

Services services() {
    std::lock_guard lock(s_services_mutex);
    if (!s_services) s_services = default_services();
    return *s_services;
}

int64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms > 0 ? ms : 0;
}

bool is_durable_kind(std::string_view kind, std::string_view topic, std::string_view to_machine) {
    if (kind != "message" && kind != "report" && kind != "report_reply" && kind != "system_nudge") return false;
    if (topic.starts_with("system.")) return false;
    return to_machine != "android" && to_machine != "iphone" && to_machine != "ios" && to_machine != "web";
}

Result<int64_t> store_message(const agent_inbox::Message& m) {
    const std::string topic = m.topic.empty() ? "inbox." + m.to_session : m.topic;
    const std::string from_machine = agent_inbox::normalise_machine(m.from_machine);
    const std::string to_machine = agent_inbox::normalise_machine(m.to_machine);
    const bool durable_kind = is_durable_kind(m.kind, topic, to_machine);

    std::optional<int64_t> to_id = m.to_session_id;
    if (!to_id && durable_kind) {
        auto found = BREK_TRY(session_log::find_session_by_name_and_machine(m.to_session, to_machine));
        if (!found)
            return fail("delivery target '" + m.to_session + "' on '" + to_machine + "' is not registered");
        to_id = found->id;
    }
    const auto from_id = BREK_TRY(resolve_id(m.from_session_id, "from"));
    to_id = BREK_TRY(resolve_id(to_id, "to"));

    auto c = BREK_TRY(agent_inbox::conn());
    int64_t id = 0;
    if (durable_kind && to_id) {
        nlohmann::ordered_json payload;
        payload["body"] = m.body;
        payload["kind"] = m.kind;
        payload["meta"] = m.meta ? nlohmann::ordered_json(*m.meta) : nlohmann::ordered_json(nullptr);
        payload["reply_to"] = m.reply_to ? nlohmann::ordered_json(*m.reply_to) : nlohmann::ordered_json(nullptr);
        payload["topic"] = topic;
        const InboxRow row{m.from_session, from_machine, m.to_session, to_machine, m.body, m.kind, m.reply_to,
                           m.meta,         from_id,      to_id,        topic};
        id = BREK_TRY(accept(std::move(c), m.key, m.from_session, from_machine, from_id, *to_id, to_machine, m.kind,
                             payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), row));
    } else {
        auto stmt = BREK_TRY(c.prepare(
            "INSERT INTO agent_inbox (from_session, from_machine, to_session, to_machine, body, kind, reply_to, meta, "
            "from_session_id, to_session_id, topic) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
        BREK_TRY_VOID(stmt.bind_all(m.from_session, from_machine, m.to_session, to_machine, m.body, m.kind, m.reply_to,
                                    m.meta, from_id, to_id, topic));
        BREK_TRY_VOID(stmt.run());
        id = c.last_insert_rowid();
    }
    log::info("brek::comm",
              "comm.inbox.write #{} kind={} topic={} from={}(id={})@{} -> to={}(id={})@{} bytes={} reply_to={}", id,
              m.kind, topic, m.from_session, some(from_id), from_machine, m.to_session, some(to_id), to_machine,
              m.body.size(), some(m.reply_to));

    auto stored = BREK_TRY(agent_inbox::get(id));
    InboxEntry entry;
    if (stored) {
        entry = std::move(*stored);
    } else {
        entry = InboxEntry{id,     m.from_session, from_machine, m.to_session, to_machine,
                           m.body, m.kind,         m.reply_to,   m.meta,       "unread",
                           std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                           {},     {},             to_id,        from_id,      topic};
    }
    if (entry.status == "unread") services().recall_prefetch(entry);
    agent_inbox::announce_insert(entry);
    return id;
}

void install_inbox_backend() { agent_inbox::set_send_backend(store_message); }

Result<int64_t> accept(sql::Connection conn, const std::optional<std::string>& key, const std::string& from_session,
                       const std::string& from_machine, std::optional<int64_t> from_session_id, int64_t to_session_id,
                       const std::string& to_machine, const std::string& kind, const std::string& payload,
                       const InboxRow& row) {
    auto opened = delivery::Store::from_connection(std::move(conn));
    if (!opened) return fail("open delivery store: " + opened.error().text());
    auto& q = *opened;
    const auto workspace = q.identity();
    if (!workspace) return fail(workspace.error().text());
    const std::string source_session =
        from_session_id ? std::to_string(*from_session_id) : "unregistered:" + from_session;
    std::string message_id;
    if (key) {
        message_id = *key;
    } else {
        auto fresh = q.new_message_id();
        if (!fresh) return fail(fresh.error().text());
        message_id = *fresh;
    }
    auto existing = q.existing(*workspace, from_machine, source_session, message_id);
    if (!existing) return fail(existing.error().text());
    const int64_t now = now_ms();
    delivery::Envelope env;
    env.workspace = *workspace;
    env.source_node = from_machine;
    env.source_session = source_session;
    env.message_id = message_id;
    env.target_node = to_machine;
    env.target_session = std::to_string(to_session_id);
    env.kind = kind;
    env.payload.assign(payload.begin(), payload.end());
    if (*existing) {
        env.target_generation = (*existing)->target_generation;
        env.expires_at_ms = (*existing)->expires_at_ms;
    } else {
        env.target_generation = BREK_TRY(generation(to_session_id));
        env.expires_at_ms = now + kDayMs;
    }
    auto accepted = q.accept_with(env, now, [&](sql::Connection& c, const Receipt& r) -> Result<int64_t> {
        BREK_TRY_VOID(c.exec("CREATE TABLE IF NOT EXISTS connectivity_inbox_jobs (\n"
                             "            job_id INTEGER PRIMARY KEY REFERENCES connectivity_jobs(id),\n"
                             "            inbox_id INTEGER NOT NULL UNIQUE REFERENCES agent_inbox(id))"));
        if (auto earlier = BREK_TRY(c.query_int("SELECT inbox_id FROM connectivity_inbox_jobs WHERE job_id=?1", r.id)))
            return *earlier;
        auto stmt = BREK_TRY(c.prepare(
            "INSERT INTO agent_inbox\n           (from_session, from_machine, to_session, to_machine, body, kind, "
            "reply_to, meta, from_session_id, to_session_id, topic)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10, ?11)"));
        BREK_TRY_VOID(stmt.bind_all(row.from_session, row.from_machine, row.to_session, row.to_machine, row.body,
                                    row.kind, row.reply_to, row.meta, row.from_session_id, row.to_session_id,
                                    row.topic));
        BREK_TRY_VOID(stmt.run());
        const int64_t inbox_id = c.last_insert_rowid();
        BREK_TRY(c.execute("INSERT INTO connectivity_inbox_jobs(job_id,inbox_id) VALUES (?1,?2)", r.id, inbox_id));
        return inbox_id;
    });
    if (!accepted) return fail(accepted.error().text());
    return accepted->second;
}

Result<std::string> generation(int64_t session_id) {
    auto ro = BREK_TRY(session_db::shared_ro());
    auto stmt = BREK_TRY(
        ro.prepare("SELECT tmux_native_id,tmux_created_at FROM tmux_sessions WHERE id=?1 AND status<>'closed'"));
    BREK_TRY_VOID(stmt.bind(1, session_id));
    if (BREK_TRY(stmt.step())) {
        const auto native = stmt.text_opt(0);
        const auto created = stmt.int64_opt(1);
        if (native && valid_native_id(*native) && created && *created > 0)
            return *native + ":" + std::to_string(*created);
    }
    return fail("session " + std::to_string(session_id) +
                " has no verified tmux generation; wait for session discovery before sending");
}

Result<delivery::Store> store(sql::Connection conn) {
    auto s = delivery::Store::from_connection(std::move(conn));
    if (!s) return fail("open delivery store: " + s.error().text());
    return std::move(*s);
}

Result<bool> has_jobs(sql::Connection& conn) {
    const char* file = ::sqlite3_db_filename(conn.raw(), "main");
    const std::string key = file ? file : "";
    {
        std::lock_guard lock(s_jobs_mutex);
        if (s_jobs_known.contains(key)) return true;
    }
    auto exists = BREK_TRY(conn.query_int(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='connectivity_inbox_jobs')"));
    if (exists.value_or(0) == 0) return false;
    std::lock_guard lock(s_jobs_mutex);
    s_jobs_known.insert(key);
    return true;
}

Result<bool> has_due(sql::Connection& conn, int64_t session_id, std::string_view machine) {
    if (!BREK_TRY(has_jobs(conn))) return false;
    return delivery::has_due(conn, machine, std::to_string(session_id), now_ms());
}

Result<std::optional<std::pair<int64_t, std::optional<InboxEntry>>>> job_row(int64_t job_id) {
    using Answer = std::optional<std::pair<int64_t, std::optional<InboxEntry>>>;
    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_jobs(c))) return Answer{};
    auto inbox_id = BREK_TRY(c.query_int("SELECT inbox_id FROM connectivity_inbox_jobs WHERE job_id=?1", job_id));
    if (!inbox_id) return Answer{};
    auto entry = BREK_TRY(agent_inbox::get(*inbox_id));
    return Answer(std::pair<int64_t, std::optional<InboxEntry>>(*inbox_id, std::move(entry)));
}

Result<Receipt> resolve(int64_t inbox_id, int64_t caller_session_id, std::string_view action,
                        const std::optional<std::string>& reason) {
    auto entry = BREK_TRY(agent_inbox::get(inbox_id));
    if (!entry) return fail("receipt not found");
    auto ro = BREK_TRY(session_db::shared_ro());
    int64_t caller = caller_session_id;
    if (caller > 0) caller = BREK_TRY(session_log::canonical_session_id_in(ro, caller));
    auto canonical = [&](std::optional<int64_t> id) -> std::optional<int64_t> {
        if (!id) return std::nullopt;
        if (*id <= 0) return id;
        auto c = session_log::canonical_session_id_in(ro, *id);
        return c ? std::optional<int64_t>(*c) : std::nullopt;
    };
    const auto sender = canonical(entry->from_session_id);
    const auto recipient = canonical(entry->to_session_id);
    if (sender != caller && recipient != caller) return fail("receipt belongs to another conversation");
    auto receipt = BREK_TRY(receipt_for_inbox(inbox_id));
    if (!receipt) return fail("legacy row has no durable receipt");
    auto q = BREK_TRY(store(BREK_TRY(session_db::memory_db())));
    if (action == "acknowledge") {
        if (recipient != caller) return fail("only the recipient can acknowledge receipt");
        const std::string gen = BREK_TRY(generation(*recipient));
        auto r = q.acknowledge_with(receipt->id, entry->to_machine, std::to_string(*recipient), gen, now_ms(),
                                    [&](sql::Connection& c) -> Result<void> {
                                        BREK_TRY(c.execute(
                                            "UPDATE agent_inbox SET status='read',read_at=coalesce(read_at,strftime('%s','now')),\n"
                                            "                    delivered_at=coalesce(delivered_at,strftime('%s','now')) WHERE id=?1",
                                            inbox_id));
                                        return {};
                                    });
        if (!r) return fail("commit delivery acknowledgment: " + r.error().text());
    } else if (action == "abandon") {
        auto r = q.abandon_uncertain(receipt->id, std::to_string(caller_session_id), reason.value_or(""), now_ms());
        if (!r) return fail(r.error().text());
    } else {
        return fail("action must be acknowledge or abandon; uncertain operations are never automatically replayed");
    }
    auto out = q.receipt(receipt->id);
    if (!out) return fail(out.error().text());
    return *out;
}

Result<void> ensure_action_table(sql::Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS delivery_uncertain_actions (\n        job_id INTEGER NOT NULL, action TEXT NOT "
        "NULL, at_ms INTEGER NOT NULL, PRIMARY KEY (job_id, action))");
}

Result<bool> first_time(int64_t job_id, std::string_view action) {
    auto c = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(ensure_action_table(c));
    const int n = BREK_TRY(c.execute(
        "INSERT OR IGNORE INTO delivery_uncertain_actions(job_id,action,at_ms) VALUES (?1,?2,?3)", job_id, action,
        now_ms()));
    return n == 1;
}

std::string dispatch_body(const std::string& tmux_name, const InboxEntry& entry, int64_t inbox_id) {
    const Services s = services();
    if (entry.kind == "voice_transcript")
        return neutralised(s.with_device_line(entry, s.format_for_kind(entry)) + s.recall_attach(entry));
    std::string body = neutralised(s.decorated_body(tmux_name, entry));
    if (entry.kind == "message" || entry.kind == "report" || entry.kind == "report_reply") {
        const std::string id = std::to_string(inbox_id);
        body += "\n\n[brek-delivery inbox_id=" + id +
                "] Acknowledge receipt with resolve_delivery(action=acknowledge, inbox_id=" + id + ").";
    } else if (entry.kind == "system_nudge") {
        body += "\n\n(Automatic notice from Brek. Do not reply \u2014 nobody is waiting on you.)";
    }
    return body;
}

BoxHint box_hint(std::string_view capture, std::string_view typed) {
    const auto box = user_input::composer_text(capture);
    if (!box) return BoxHint::Unknown;
    if (box->empty()) return BoxHint::Empty;
    const std::string lead = text::trim(*box);
    if (lead.starts_with("[Pasted text") || lead.starts_with("[Pasted Content")) return BoxHint::Unknown;
    return user_input::our_text(*box, typed) == user_input::OurTextMatch::NotOurs ? BoxHint::Other : BoxHint::Ours;
}

Result<std::optional<Receipt>> receipt_for_inbox(int64_t inbox_id) {
    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_jobs(c))) return std::optional<Receipt>{};
    auto job = BREK_TRY(c.query_int("SELECT job_id FROM connectivity_inbox_jobs WHERE inbox_id=?1", inbox_id));
    if (!job) return std::optional<Receipt>{};
    auto q = BREK_TRY(store(std::move(c)));
    if (auto r = q.recover(now_ms()); !r) return fail("recover expired deliveries: " + r.error().text());
    auto receipt = q.receipt(*job);
    if (!receipt) return fail(receipt.error().text());
    return std::optional<Receipt>(*receipt);
}

void Latch::open() {
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
}

bool Latch::is_open() {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool Latch::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [this] { return m_open; });
}

Latch& legacy_voice_retired() {
    static Latch latch;
    return latch;
}

}  // namespace brek::agent_delivery
