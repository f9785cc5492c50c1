#include "mcp_handler/mcp_handler.h"

#include "base/env.h"
#include "base/paths.h"
#include "mcp_handler/catalogue.h"

#include <sys/stat.h>

namespace brek::mcp_handler {

using json = nlohmann::json;

namespace {

std::string write(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json answer(const std::optional<json>& id, json result) {
    json out = json::object();
    out["id"] = id ? *id : json(nullptr);
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    return out;
}

json initialize_result() {
    json r = json::object();
    r["capabilities"] = json{{"tools", json::object()}};
    r["protocolVersion"] = kProtocolVersion;
    r["serverInfo"] = json{{"name", kServerName}, {"version", kServerVersion}};
    return r;
}

json ping_result() {
    json r = json::object();
    if (auto name = fleet_name()) r["fleet_name"] = *name;
    return r;
}

json tools_list_result() {
    const bool channels = chat_channels_on();
    json tools = json::array();
    for (auto& entry : tools_core()) {
        const json* name = entry.is_object() && entry.contains("name") ? &entry["name"] : nullptr;
        if (!channels && name && name->is_string() && is_chat_channel_tool(name->get_ref<const std::string&>())) continue;
        tools.push_back(std::move(entry));
    }
    return json{{"tools", std::move(tools)}};
}

}  // namespace

std::optional<std::string> fleet_name() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    // The fleet node's record of this Mac; a few hundred bytes, read afresh so a rename shows at once.
    auto text = paths::read_file(std::filesystem::path(*home) / ".brek/fleet/state/fleet/self.json", 1 << 20);
    if (!text) return std::nullopt;
    json self = json::parse(*text, nullptr, false);
    if (!self.is_object()) return std::nullopt;
    auto name = self.find("name");
    if (name == self.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    return name->get<std::string>();
}

bool chat_channels_on() {
    if (auto home = env::value("HOME")) {
        struct stat st {};
        if (::stat((*home + "/.brek/chat_channels.on").c_str(), &st) == 0) return true;
    }
    auto flag = env::value("BREK_CHAT_CHANNELS");
    return flag && *flag == "1";
}

bool is_chat_channel_tool(std::string_view name) {
    if (name.size() < 5) return false;
    if (name.starts_with("brek_")) name.remove_prefix(5);
    return name == "whatsapp_send" || name == "chat_messages";
}

json error_response(const json& id, int64_t code, std::string_view message) {
    json out = json::object();
    out["error"] = json{{"code", code}, {"message", std::string(message)}};
    out["id"] = id;
    out["jsonrpc"] = "2.0";
    return out;
}

std::optional<json> handle_json(const json& parsed, const RequestSource& source) {
    if (!parsed.is_object()) return std::nullopt;
    std::optional<json> id;
    if (auto it = parsed.find("id"); it != parsed.end()) id = *it;
    auto method_value = parsed.find("method");
    const bool known_text = method_value != parsed.end() && method_value->is_string();
    const std::string& method = known_text ? method_value->get_ref<const std::string&>() : std::string();

    if (known_text && method == "initialize") return answer(id, initialize_result());
    if (known_text && method == "notifications/initialized") return std::nullopt;
    if (known_text && method == "ping") {
        if (!id) return std::nullopt;
        return answer(id, ping_result());
    }
    if (known_text && method == "tools/list") return answer(id, tools_list_result());
    if (known_text && method == "tools/call") {
        auto params = parsed.find("params");
        return handle_tools_call(id, params != parsed.end() ? *params : json(nullptr), source);
    }
    if (!id) return std::nullopt;
    return error_response(*id, -32601, "Method not found");
}

std::string write_answer(const json& value) { return write(value); }

std::optional<std::string> handle_request(std::string_view request, const RequestSource& source) {
    json parsed = json::parse(request, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    auto out = handle_json(parsed, source);
    if (!out) return std::nullopt;
    return write(*out);
}

std::optional<std::string> handle_request_with_category(std::string_view request, std::string_view category) {
    RequestSource source;
    source.category = category;
    return handle_request(request, source);
}

std::optional<std::string> with_origin(std::string_view request, std::string_view origin_machine) {
    json parsed = json::parse(request, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    if (parsed.is_object()) {
        auto method = parsed.find("method");
        auto params = parsed.find("params");
        if (method != parsed.end() && method->is_string() && *method == "tools/call" && params != parsed.end() &&
            params->is_object()) {
            if (!params->contains("arguments")) (*params)["arguments"] = json::object();
            json& arguments = (*params)["arguments"];
            if (arguments.is_object()) arguments["origin_machine"] = std::string(origin_machine);
        }
    }
    return write(parsed);
}

std::optional<std::string> handle_request_with_origin(std::string_view request, std::string_view origin_machine) {
    if (origin_machine.empty()) return handle_request(request);
    auto relayed = with_origin(request, origin_machine);
    if (!relayed) return std::nullopt;
    return handle_request(*relayed);
}

}  // namespace brek::mcp_handler
