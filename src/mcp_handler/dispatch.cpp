// Tool-call dispatch: find the caller, apply the standing gates, route the
// name to its handler and wrap the outcome as an MCP tool result.

#include "mcp_handler/mcp_handler.h"

#include "base/error.h"
#include "base/log.h"
#include "mcp_handler/tools.h"
#include "session_log/records.h"

#include <string>

namespace brek::mcp_handler {

using json = nlohmann::json;

Hook<CallHooks> CALL_HOOKS;

namespace {

constexpr std::string_view kImageMarker = "__IMAGE_PNG__:";

// from_session_id when it is a whole number; one of 1 or more as its session's
// canonical id (the given id when the look-up fails).
std::optional<int64_t> caller_id_of(const json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find("from_session_id");
    if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const int64_t id = it->get<int64_t>();
    if (id < 1) return id;
    auto canonical = session_log::canonical_session_id(id);
    return canonical ? *canonical : id;
}

std::string origin_of(const json& arguments) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find("origin_machine");
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json tool_result(bool ok, const std::string& text) {
    json item = json::object();
    if (ok && text.size() >= kImageMarker.size() && std::string_view(text).starts_with(kImageMarker)) {
        item["type"] = "image";
        item["data"] = text.substr(kImageMarker.size());
        item["mimeType"] = "image/png";
    } else {
        item["type"] = "text";
        item["text"] = text;
    }
    json result = json::object();
    result["content"] = json::array({std::move(item)});
    if (!ok) result["isError"] = true;
    return result;
}

json handle_tools_call(const std::optional<json>& id, const json& params, const RequestSource& source,
                       const ToolTable& table) {
    std::string name;
    json arguments = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    auto wrap = [&](bool ok, const std::string& text) {
        json out = json::object();
        out["id"] = id ? *id : json(nullptr);
        out["jsonrpc"] = "2.0";
        out["result"] = tool_result(ok, text);
        return out;
    };

    const CallContext call(name, caller_id_of(arguments), source, origin_of(arguments));
    if (auto hooks = CALL_HOOKS.get()) {
        // Every call, refused or not, tells the hand-over watch who is active.
        if (hooks->on_tool_call) hooks->on_tool_call(call.caller_id(), call.proven());
        if ((hooks->seed_specialist || hooks->helper_gate) && call.caller()) {
            const auto& row = *call.caller();
            if (hooks->seed_specialist) hooks->seed_specialist(row);
            if (hooks->helper_gate) {
                std::optional<std::string_view> project;
                if (row.project_path) project = *row.project_path;
                if (auto refusal = hooks->helper_gate(project, name, arguments)) {
                    log::info("brek_core::mcp_handler", "helpers: refused {}: {}", name, *refusal);
                    return wrap(false, *refusal);
                }
            }
        }
    }

    if (is_chat_channel_tool(name) && !chat_channels_on())
        return wrap(false,
                    "This tool is off: Brek's WhatsApp channel is switched off. BREK_CHAT_CHANNELS=1 or the file "
                    "~/.brek/chat_channels.on turns it back on.");
    const ToolHandler* handler = table.find(name);
    if (!handler) return wrap(false, "Unknown tool: " + name);
    Result<std::string> outcome;
    try {
        outcome = (*handler)(call, arguments);
    } catch (const std::exception& e) {
        // A handler's slip (a JSON value of an unexpected type, say) fails this call, not the server.
        log::error("brek_core::mcp_handler", "tool {} threw: {}", name, e.what());
        outcome = fail("Tool " + name + " failed: " + e.what());
    }
    if (!outcome) return wrap(false, outcome.error().message);
    return wrap(true, *outcome);
}

}  // namespace brek::mcp_handler
