// The WhatsApp chat channel: whatsapp_send queues an outgoing message for the
// outbox, chat_messages is the router's log of a chat. The dispatcher lets
// either through only while chat channels are on. A message goes only to a
// chat the user allowed, never for a caller on another machine, and its sender
// is the session the tool server proved (`from` is only a label).

#include "agent_inbox/agent_inbox.h"
#include "base/text.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "session_log/chat.h"
#include "whatsapp_outbox/whatsapp_outbox.h"

#include <fmt/format.h>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;

const json* member(const json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const json& arguments, const char* key) {
    const json* v = member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An integer that fits a signed 64-bit value; anything else counts as absent.
std::optional<int64_t> int64_arg(const json& arguments, const char* key) {
    const json* v = member(arguments, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

json optional_text(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

Result<std::string> tool_whatsapp_send(const CallContext& call, const json& arguments) {
    const auto caller = proven_caller(call);
    if (caller.relayed())
        return fail(
            fmt::format("whatsapp_send: refused for a caller on '{}' — only agents on this Mac send WhatsApp "
                        "messages.",
                        *caller.origin_machine));
    const auto to = text_arg(arguments, "to");
    if (!to) return fail("missing 'to'");
    const auto body = text_arg(arguments, "text");
    if (!body) return fail("missing 'text'");
    if (text::trim(*to).empty()) return fail("'to' is empty");
    if (text::trim(*body).empty()) return fail("'text' is empty");
    // Checked here too, so the agent learns now rather than from a row the outbox drops.
    if (!whatsapp_outbox::chat_allowed(*to))
        return fail(
            fmt::format("chat '{}' is not one the user allowed (~/.brek/whatsapp-chats.json); ask the user to "
                        "allow it before writing there.",
                        *to));

    std::string label = "mcp:whatsapp_send";
    if (auto from = text_arg(arguments, "from"); from && !from->empty()) label = *from;
    agent_inbox::Message m;
    m.from_session = label;
    m.from_machine = "local";
    m.to_session = *to;
    m.to_machine = "whatsapp";
    m.body = *body;
    m.kind = "whatsapp-out";
    if (const auto& row = call.caller(); row && caller.session_id) {
        // The proven session is the sender; a `from` it wrote stays a label beside it.
        m.from_session = row->tmux_name;
        m.from_session_id = row->id;
        if (label != "mcp:whatsapp_send")
            m.meta = json{{"from", label}}.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto id = agent_inbox::send(m);
    if (!id) return fail("inbox enqueue failed: " + id.error().message);
    json out = json::object();
    out["inbox_id"] = *id;
    out["kind"] = "whatsapp-out";
    out["status"] = "queued";
    out["to"] = *to;
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> tool_chat_messages(const CallContext&, const json& arguments) {
    const auto action = text_arg(arguments, "action");
    if (!action) return fail("missing 'action'");
    const auto chat_id = text_arg(arguments, "chat_id");
    if (!chat_id) return fail("missing 'chat_id'");

    if (*action == "current") {
        auto routed = session_log::chat_current_project(*chat_id);
        if (!routed) return fail(routed.error().message);
        json out = json::object();
        out["chat_id"] = *chat_id;
        out["routed_to"] = optional_text(*routed);
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (*action == "recent") {
        // A negative limit is SQLite's "no bound": every row of the chat.
        auto rows = session_log::chat_messages_recent(*chat_id, int64_arg(arguments, "limit").value_or(10));
        if (!rows) return fail(rows.error().message);
        json out = json::array();
        for (const auto& r : *rows) {
            json o = json::object();
            o["id"] = r.id;
            o["chat_id"] = r.chat_id;
            o["chat_name"] = optional_text(r.chat_name);
            o["direction"] = r.direction;
            o["sender"] = optional_text(r.sender);
            o["text"] = r.text;
            o["quoted_msg_id"] = r.quoted_msg_id ? json(*r.quoted_msg_id) : json(nullptr);
            o["ts"] = r.ts;
            o["routed_to"] = optional_text(r.routed_to);
            o["route_reason"] = optional_text(r.route_reason);
            out.push_back(std::move(o));
        }
        return out.dump(2, ' ', false, json::error_handler_t::replace);
    }
    if (*action == "log") {
        const auto direction = text_arg(arguments, "direction");
        if (!direction) return fail("missing 'direction'");
        if (*direction != "in" && *direction != "out") return fail("direction must be 'in' or 'out'");
        const auto body = text_arg(arguments, "text");
        if (!body) return fail("missing 'text'");
        session_log::NewChatMessage m;
        m.chat_id = *chat_id;
        m.direction = *direction;
        m.text = *body;
        m.chat_name = text_arg(arguments, "chat_name");
        m.sender = text_arg(arguments, "sender");
        m.routed_to = text_arg(arguments, "routed_to");
        m.route_reason = text_arg(arguments, "route_reason");
        m.quoted_msg_id = int64_arg(arguments, "quoted_msg_id");
        if (const json* ts = member(arguments, "ts"); ts && ts->is_number()) m.ts = ts->get<double>();
        auto id = session_log::insert_chat_message(m);
        if (!id) return fail(id.error().message);
        json out = json::object();
        out["id"] = *id;
        out["ok"] = true;
        return out.dump();
    }
    return fail("Unknown action: " + *action);
}

}  // namespace

void add_chat_tools(ToolTable& table) {
    table.handler({"brek_whatsapp_send", "whatsapp_send"}, tool_whatsapp_send);
    table.handler({"brek_chat_messages", "chat_messages"}, tool_chat_messages);
}

}  // namespace brek::mcp_handler
