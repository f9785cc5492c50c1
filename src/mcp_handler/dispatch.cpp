// Tool-call dispatch: find the caller, apply the standing gates, route the
// name to its handler and wrap the outcome as an MCP tool result.

#include "mcp_handler/mcp_handler.h"

#include "base/error.h"
#include "mcp_handler/app_slots.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace brek::mcp_handler {

using json = nlohmann::json;

namespace {

constexpr std::string_view kImageMarker = "__IMAGE_PNG__:";

using ToolHandler = std::function<Result<std::string>(const json& arguments)>;

// Every accepted name of each tool built so far. Names are matched whole,
// byte for byte: no trimming, case matters.
const std::unordered_map<std::string, ToolHandler>& routing_table() {
    static const std::unordered_map<std::string, ToolHandler> table = [] {
        std::unordered_map<std::string, ToolHandler> t;
        const ToolHandler gate_status = [](const json&) { return call_human_gate("status", "{}"); };
        t["brek_gate_status"] = gate_status;
        t["gate_status"] = gate_status;
        return t;
    }();
    return table;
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

json handle_tools_call(const std::optional<json>& id, const json& params) {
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

    if (is_chat_channel_tool(name) && !chat_channels_on())
        return wrap(false,
                    "This tool is off: Brek's WhatsApp channel is switched off. BREK_CHAT_CHANNELS=1 or the file "
                    "~/.brek/chat_channels.on turns it back on.");
    const auto& table = routing_table();
    auto route = table.find(name);
    if (route == table.end()) return wrap(false, "Unknown tool: " + name);
    auto outcome = route->second(arguments);
    if (!outcome) return wrap(false, outcome.error().message);
    return wrap(true, *outcome);
}

}  // namespace brek::mcp_handler
