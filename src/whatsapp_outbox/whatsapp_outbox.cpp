#include "whatsapp_outbox/whatsapp_outbox.h"

#include "agent_inbox/agent_inbox.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "base/time.h"
#include "manager_call/bridge_http.h"
#include "phone/phone.h"
#include "session_log/chat.h"
#include "whatsapp_outbox/voice_bridge.h"

#include <fmt/format.h>

#include <atomic>

namespace brek::whatsapp_outbox {
namespace {

using nlohmann::json;

constexpr std::string_view kLog = "brek_core::whatsapp_outbox";
constexpr std::string_view kKind = "whatsapp-out";

Hook<Subscribe> s_subscribe;

// The failure text of one post, or the message id WhatsApp gave it.
std::expected<std::string, std::string> post(const agent_inbox::InboxEntry& row) {
    const std::string body = json{{"to", row.to_session}, {"text", row.body}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    auto reply = manager_call::post_json(voice_bridge_base() + "/whatsapp/send", body, std::chrono::seconds(10));
    if (!reply) return std::unexpected("voice-bridge unreachable: " + reply.error().message);
    if (reply->status >= 300) return std::unexpected(fmt::format("http {}", reply->status));
    json v = json::parse(reply->body, nullptr, false);
    if (v.is_discarded()) v = nullptr;
    if (v.is_object())
        if (auto it = v.find("wamid"); it != v.end() && it->is_string()) return it->get<std::string>();
    return std::unexpected("sent without a message id: " + v.dump(-1, ' ', false, json::error_handler_t::replace));
}

void handle(const agent_inbox::InboxEntry& row) {
    std::string failure;
    auto claimed = agent_inbox::claim_for_delivery(row.id);
    if (!claimed) {
        failure = "claim_for_delivery: " + claimed.error().message;
    } else if (!*claimed) {
        log::debug(kLog, "whatsapp_outbox: skip #{} \u2014 already claimed", row.id);
        return;
    } else if (!chat_allowed(row.to_session)) {
        // An agent writes only to chats the user named; the row stays delivered and unsent.
        failure = fmt::format("chat '{}' is not one the user allowed (~/.brek/whatsapp-chats.json)", row.to_session);
    } else {
        auto sent = post(row);
        if (sent) {
            (void)agent_inbox::mark_read(row.id);
            session_log::NewChatMessage m;
            m.chat_id = row.to_session;
            m.direction = "out";
            if (!row.from_session.empty()) m.sender = row.from_session;
            m.text = row.body;
            m.ts = time::unix_now();
            m.route_reason = "whatsapp-out wamid=" + *sent;
            (void)session_log::insert_chat_message(m);
            log::info(kLog, "whatsapp_outbox: posted inbox #{} to chat '{}' (wamid {})", row.id, row.to_session, *sent);
            return;
        }
        failure = sent.error();
        log::warn(kLog, "whatsapp_outbox: POST inbox #{} to chat '{}' failed: {}", row.id, row.to_session, failure);
    }
    log::warn(kLog, "whatsapp_outbox: row #{} \u2192 '{}' failed: {}", row.id, row.to_session, failure);
}

}  // namespace

Hook<Subscribe>& subscribe_hook() { return s_subscribe; }

bool chat_allowed(const std::string& chat_id) {
    auto dir = phone::brek_dir();
    if (!dir) return false;
    auto text = paths::read_file(*dir / "whatsapp-chats.json", 1 << 20);
    if (!text) return false;
    auto v = json::parse(*text, nullptr, false);
    if (!v.is_array()) return false;
    for (const auto& c : v)
        if (c.is_string() && c.get<std::string>() == chat_id) return true;
    return false;
}

Result<int64_t> enqueue(const std::string& from_session, const std::string& chat_id, const std::string& text) {
    agent_inbox::Message m;
    m.from_session = from_session;
    m.from_machine = "local";
    m.to_session = chat_id;
    m.to_machine = "whatsapp";
    m.body = text;
    m.kind = std::string(kKind);
    return agent_inbox::send(m);
}

void run(outbox::Receiver<nlohmann::ordered_json> receiver) {
    for (;;) {
        auto message = receiver.recv();
        if (!message) {
            log::info(kLog, "whatsapp_outbox: subscriber exited");
            return;
        }
        if (!message->is_object() || message->value("type", "") != "inbox_row") continue;
        auto it = message->find("row");
        if (it == message->end()) continue;
        auto row = agent_inbox::entry_from_json(json::parse(it->dump()));
        if (!row || row->kind != kKind) continue;
        handle(*row);
    }
}

void start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    auto subscribe = s_subscribe.get();
    if (!subscribe || !*subscribe) {
        log::warn(kLog, "whatsapp_outbox: no hub to subscribe to");
        return;
    }
    auto receiver = std::make_shared<outbox::Receiver<nlohmann::ordered_json>>((*subscribe)());
    (void)thread::spawn_detached("whatsapp-outbox", [receiver] { run(std::move(*receiver)); });
    log::info(kLog, "whatsapp_outbox: subscriber started (wildcard, kinds=[{}])", kKind);
}

}  // namespace brek::whatsapp_outbox
