// The dispatcher's thin handlers: inbox reads and marks, delivery status,
// events, notices to the user, the clipboard, transcript pages, previews and
// voice cues. Each reads its fields, calls one service and shapes the reply.

#include "mesh_hub/connection.h"
#include "mesh_hub/services.h"

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/time.h"
#include "events/events.h"
#include "receipts/receipts.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "session_snapshot/page.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";

std::optional<session_log::TmuxSessionRecord> load_row(std::optional<int64_t> id) {
    if (!id) return std::nullopt;
    auto row = session_log::load_session(*id);
    return row && *row ? std::move(*row) : std::nullopt;
}

Result<std::vector<agent_inbox::InboxEntry>> list_unread(const std::string& session, const std::string& machine,
                                                        int64_t limit) {
    auto conn = BREK_TRY(agent_inbox::conn());
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT {} FROM agent_inbox WHERE to_session = ?1 AND to_machine = ?2 "
                                                  "AND status = 'unread' ORDER BY id LIMIT ?3",
                                                  agent_inbox::kEntryColumns)));
    BREK_TRY_VOID(stmt.bind_all(session, agent_inbox::normalise_machine(machine), limit));
    std::vector<agent_inbox::InboxEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(agent_inbox::row_to_entry(stmt));
    return out;
}

Result<void> mark_delivered(int64_t id) {
    auto conn = BREK_TRY(agent_inbox::conn());
    BREK_TRY(conn.execute("UPDATE agent_inbox SET status = CASE WHEN status = 'read' THEN 'read' ELSE 'delivered' END, "
                          "delivered_at = COALESCE(delivered_at, ?2) WHERE id = ?1",
                          id, time::unix_now()));
    return {};
}

std::atomic<uint64_t> s_notify_counter{0};

}  // namespace

std::string new_notify_key() {
    int64_t ms = time::unix_now_ms();
    return fmt::format("notify:{:x}-{}", ms < 0 ? 0 : uint64_t(ms), s_notify_counter.fetch_add(1));
}

MeshResponse handle_inbox_fetch(const MeshRequest& r) {
    std::string session = r.text("session"), machine = r.text("machine");
    if (auto row = load_row(r.opt_integer("session_id"))) {
        session = row->tmux_name;
        machine = row->machine_id;
    }
    int64_t limit = std::clamp<int64_t>(r.opt_integer("limit").value_or(200), 1, 2000);
    auto rows = list_unread(session, machine, limit);
    if (!rows) return reply::error("inbox_fetch: " + rows.error().message);
    const int64_t since = r.integer("since_id");
    Json out_rows = Json::array();
    for (const auto& row : *rows)
        if (row.id > since) out_rows.push_back(Json::parse(agent_inbox::to_json_text(row)));
    MeshResponse out = MeshResponse::object();
    out["type"] = "inbox_rows";
    out["rows"] = std::move(out_rows);
    return out;
}

MeshResponse handle_mark_delivered(const MeshRequest& r) {
    if (auto done = mark_delivered(r.integer("id")); !done) return reply::error("inbox_mark_delivered: " + done.error().message);
    return reply::ok();
}

MeshResponse handle_delivery_status(const MeshRequest& r) {
    const int64_t inbox_id = r.integer("inbox_id");
    auto entry = agent_inbox::get(inbox_id);
    if (!entry) return reply::error(entry.error().message);
    if (!*entry) return reply::error("inbox receipt not found");
    auto receipt = agent_delivery::receipt_for_inbox(inbox_id);
    if (!receipt) return reply::error(receipt.error().message);
    MeshResponse out = MeshResponse::object();
    out["type"] = "delivery_receipt";
    out["to"] = (*entry)->to_session;
    out["inbox_id"] = inbox_id;
    if (*receipt) {
        out["job_id"] = (*receipt)->id;
        out["state"] = delivery::spelling((*receipt)->state);
    } else {
        out["job_id"] = nullptr;
        out["state"] = (*entry)->status;
    }
    return out;
}

MeshResponse handle_publish(const MeshRequest& r) {
    const auto& topic = r.text("topic");
    auto id = events::publish(topic, nlohmann::json::parse(r.value("payload").dump()));
    if (!id) return reply::error("publish failed: " + id.error().message);
    log::info(kLog, "mesh: published event #{} on topic '{}'", *id, topic);
    MeshResponse out = MeshResponse::object();
    out["type"] = "delivered";
    out["to"] = fmt::format("event:{}", *id);
    return out;
}

MeshResponse handle_notify(const MeshRequest& r) {
    const auto& from = r.text("from");
    const auto& session = r.text("session");
    const auto machine = r.opt_text("machine");
    const auto session_id = r.opt_integer("session_id");
    const auto& kind = r.text("kind");
    const auto& title = r.text("title");
    const auto& body = r.text("body");
    const auto identifier = r.opt_text("identifier");
    const auto subtitle = r.opt_text("subtitle");
    auto answer = [](bool desktop, uint64_t subscribers, std::optional<std::string> receipt) {
        MeshResponse out = MeshResponse::object();
        out["type"] = "notify_delivered";
        out["desktop"] = desktop;
        out["subscribers"] = subscribers;
        if (receipt) out["receipt"] = *receipt;
        return out;
    };

    const bool desktop = call_notify_callback(from, session, machine.value_or(""), kind, title, body,
                                              identifier.value_or(""), subtitle.value_or(""));
    if (!desktop)
        log::warn(kLog, "mesh: notify dropped — no callback registered (from='{}' kind='{}' title='{}')", from, kind, title);
    auto svc = services();
    if (kind == "report") {
        auto row = load_row(session_id);
        std::string name = row ? row->tmux_name : session;
        std::string display = report_display_name(row ? row->display_name : std::nullopt, name);
        std::optional<int64_t> id = row ? std::optional(row->id) : session_id;
        std::string key;
        if (svc && svc->world_report)
            key = svc->world_report(id, display, name, row ? row->project_name : std::nullopt, title, body);
        return answer(desktop, 1, key.empty() ? std::nullopt : std::optional(key));
    }
    if (kind == "claude-stop") return answer(desktop, 0, std::nullopt);

    const std::string key = new_notify_key();
    auto row = load_row(session_id);
    if (!row) {
        if (machine && !machine->empty()) {
            if (auto found = session_log::find_session_by_name_and_machine(session, *machine); found && *found)
                row = std::move(*found);
        } else if (auto conn = session_log::shared_ro()) {
            if (auto found = session_log::lookup_active_session_by_name_in(*conn, session))
                row = std::move(*found).unique();
        }
    }
    std::string machine_key = machine && !machine->empty() ? *machine : row ? row->machine_id : "local";
    auto candidates = notify_candidates(session, machine_key);
    if (candidates.empty()) return answer(desktop, 0, std::nullopt);
    auto [notify_done, notify_questions] =
        svc && svc->phone_prefs ? svc->phone_prefs() : std::pair<bool, bool>(true, true);
    if (((kind == "idle" || kind == "build") && !notify_done) || (kind == "human-gate" && !notify_questions)) {
        log::info(kLog, "mesh: notify '{}' not sent to the phone: turned off in Settings → Phone", kind);
        return answer(desktop, 0, std::nullopt);
    }
    uint64_t count = 0;
    for (const auto& s : candidates) {
        if (!s->topic && s->kinds && !s->kinds->empty() &&
            std::find(s->kinds->begin(), s->kinds->end(), kind) == s->kinds->end())
            continue;
        MeshResponse event = MeshResponse::object();
        event["type"] = "notify_event";
        event["stream_id"] = s->stream_id;
        event["from"] = from;
        event["from_machine"] = r.opt_text("from_machine") ? Json(*r.opt_text("from_machine")) : Json();
        event["session"] = session;
        event["machine"] = machine_key;
        event["session_id"] = row ? Json(row->id) : Json();
        event["kind"] = kind;
        event["title"] = title;
        event["body"] = body;
        event["identifier"] = identifier ? Json(*identifier) : Json();
        event["subtitle"] = subtitle ? Json(*subtitle) : Json();
        event["receipt"] = key;
        deliver(*s, std::move(event));
        ++count;
    }
    if (count > 0) receipts::sent(key, row ? std::optional(row->id) : std::nullopt, title, body);
    return answer(desktop, count, count > 0 ? std::optional(key) : std::nullopt);
}

MeshResponse handle_clipboard_set(const MeshRequest& r) {
    const auto& formats = r.value("formats");
    size_t bytes = 0;
    for (const auto& f : formats) bytes += f.value("data_b64", std::string()).size();
    // Sorted key order, as the application reads it.
    nlohmann::json payload = {{"formats", nlohmann::json::parse(formats.dump())},
                              {"from_machine", r.text("from_machine")},
                              {"hash", r.text("hash")},
                              {"ts_ms", r.uinteger("ts_ms")}};
    if (!call_clipboard_callback(payload.dump())) return reply::error("no clipboard handler registered");
    log::debug(kLog, "mesh: clipboard_set from '{}' ({} formats, {} b64 bytes)", r.text("from_machine"), formats.size(),
               bytes);
    return reply::ok();
}

MeshResponse handle_transcript_fetch(const MeshRequest& r) {
    std::string session = r.text("session"), machine = r.text("machine");
    std::optional<int64_t> id = r.opt_integer("session_id");
    if (auto row = load_row(id)) {
        session = row->tmux_name;
        machine = row->machine_id;
        id = row->id;
    } else if (auto found = session_log::find_session_by_name_and_machine(session, machine); found && *found) {
        session = (*found)->tmux_name;
        machine = (*found)->machine_id;
        id = (*found)->id;
    }
    int64_t limit = std::clamp<int64_t>(r.opt_integer("limit").value_or(100), 1, 1000);
    auto before = r.value("before_ts").is_number() ? std::optional(r.value("before_ts").get<double>()) : std::nullopt;
    auto after = r.value("after_ts").is_number() ? std::optional(r.value("after_ts").get<double>()) : std::nullopt;
    auto page = session_snapshot::fetch_transcript_page(session, machine, id, before, after, limit);
    if (!page) return reply::error("transcript_fetch: " + page.error().message);
    Json entries = Json::array();
    for (const auto& e : page->entries) {
        Json entry = Json::object();
        entry["source"] = e.source;
        entry["timestamp"] = e.timestamp;
        entry["content"] = e.content;
        entries.push_back(std::move(entry));
    }
    MeshResponse out = MeshResponse::object();
    out["type"] = "transcript_page";
    out["session"] = page->tmux_session_name;
    out["machine"] = page->machine_id;
    out["entries"] = std::move(entries);
    out["has_more"] = page->has_more;
    out["next_before_ts"] = page->next_before_ts ? Json(*page->next_before_ts) : Json();
    return out;
}

MeshResponse handle_voice_cues(const MeshRequest& r) {
    auto svc = services();
    Json answer = svc && svc->voice_cues_reply ? svc->voice_cues_reply(r.opt_text("have")) : Json::object();
    MeshResponse out = MeshResponse::object();
    out["type"] = "voice_cues";
    auto text_or_null = [&](const char* key) { return answer.contains(key) && answer[key].is_string() ? answer[key] : Json(); };
    out["voice"] = text_or_null("voice");
    out["sha"] = text_or_null("sha");
    if (answer.contains("unchanged") && answer["unchanged"].is_boolean()) out["unchanged"] = answer["unchanged"];
    for (const char* key : {"muted_b64", "unmuted_b64"})
        if (answer.contains(key) && answer[key].is_string()) out[key] = answer[key];
    return out;
}

MeshResponse handle_preview_fetch(const MeshRequest& r) {
    // No preview source runs in this build: every preview is unknown.
    MeshResponse out = MeshResponse::object();
    out["type"] = "preview_error";
    out["preview_id"] = r.text("preview_id");
    out["reason"] = "not_found";
    out["message"] = "no such preview";
    return out;
}

}  // namespace brek::mesh
