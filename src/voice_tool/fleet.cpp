// Carrying a voice call to the Mac that holds the voice, and taking one in:
// a JSON-RPC tools/call whose fleet headers name the origin Mac and the
// original caller's owner reference. The receiving side trusts those headers
// only from a peer the fleet layer authenticated.

#include "voice_tool/voice_tool.h"

#include "base/text.h"
#include "mcp_handler/mcp_handler.h"
#include "owner_ref_match/owner_ref_match.h"
#include "providers/http.h"

#include <fmt/format.h>

namespace brek::voice_tool {
namespace {

using json = nlohmann::json;

Hook<FleetLink> s_link;
thread_local std::optional<std::string> t_carried_ref;

Result<std::string> owner_for_ref_here(const std::string& ref) {
    if (!owner_ref_match::parse(ref)) return fail(fmt::format("bad owner_ref {}", ref));
    auto id = owner_ref_match::resolve(ref, mcp_handler::fleet_name());
    if (!id) return fail(fmt::format("session {} is closed or unknown here", ref));
    return "id:" + std::to_string(*id);
}

}  // namespace

Hook<FleetLink>& fleet_link_hook() { return s_link; }

FleetLink fleet_link() {
    FleetLink link;
    if (auto installed = s_link.get()) link = *installed;
    if (!link.self_name) link.self_name = [] { return mcp_handler::fleet_name(); };
    if (!link.owner_for_ref) link.owner_for_ref = owner_for_ref_here;
    if (!link.call_tool_on)
        link.call_tool_on = [](const std::string& machine, const std::string&, const json&, const std::string&,
                               std::chrono::seconds) -> Result<CarriedAnswer> {
            return fail(fmt::format("this Mac has no fleet link to {}", machine));
        };
    return link;
}

Result<CarriedAnswer> post_tool_call(std::string_view endpoint, const std::string& origin_machine,
                                     const std::string& tool, const json& arguments, const std::string& origin_ref,
                                     std::chrono::seconds limit) {
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    providers::Headers headers{{"Content-Type", "application/json"},
                               {"X-Brek-Origin-Machine", origin_machine},
                               {"X-Brek-Owner-Ref", origin_ref}};
    providers::HttpLimits limits;
    limits.connect = std::chrono::seconds(10);
    limits.total = limit + std::chrono::seconds(10);
    auto reply = BREK_TRY(providers::request("POST", endpoint, headers,
                                             request.dump(-1, ' ', false, json::error_handler_t::replace), limits));
    if (reply.status >= 400) return fail(fmt::format("the peer answered HTTP {}: {}", reply.status, reply.body));
    const json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return fail("the peer's answer is not JSON-RPC");
    if (auto error = answer.find("error"); error != answer.end())
        return fail(fmt::format("the peer refused the call: {}",
                                error->is_object() && error->contains("message") && (*error)["message"].is_string()
                                    ? (*error)["message"].get<std::string>()
                                    : error->dump()));
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return fail("the peer's answer has no result");
    CarriedAnswer out;
    if (auto content = result->find("content"); content != result->end() && content->is_array() && !content->empty()) {
        const json& first = (*content)[0];
        if (first.is_object() && first.contains("text") && first["text"].is_string())
            out.text = first["text"].get<std::string>();
    }
    if (auto is_error = result->find("isError"); is_error != result->end() && is_error->is_boolean())
        out.is_error = is_error->get<bool>();
    return out;
}

std::optional<std::string> handle_carried_call(std::string_view request, std::string_view origin_machine,
                                               std::string_view owner_ref) {
    json body = json::parse(request, nullptr, false);
    const std::string origin = text::trim(origin_machine);
    auto error = [&](int code, std::string message) -> std::optional<std::string> {
        json id = body.is_object() && body.contains("id") ? body["id"] : json(nullptr);
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}}
            .dump(-1, ' ', false, json::error_handler_t::replace);
    };
    if (body.is_discarded() || !body.is_object()) return error(-32700, "parse error");
    std::optional<std::string> ref;
    if (std::string trimmed = text::trim(owner_ref); !trimmed.empty()) ref = std::move(trimmed);
    // A carried call always names the Mac it comes from; without one it would pass for a local call.
    if (origin.empty()) return error(-32600, "a carried call must name its origin machine");
    if (body.value("method", json()) == json("tools/call")) {
        auto params = body.find("params");
        if (params != body.end() && params->is_object()) {
            json& arguments = (*params)["arguments"];
            if (!arguments.is_object()) arguments = json::object();
            // Nobody on the other Mac speaks for a session here, and the owner
            // reference is the header's alone.
            for (const char* key : {"owner_ref", "from_session_id", "from_id", "from_session"}) arguments.erase(key);
            if (ref) arguments["owner_ref"] = *ref;
        }
    }
    CarriedOwnerRef carried(ref);
    return mcp_handler::handle_request_with_origin(body.dump(-1, ' ', false, json::error_handler_t::replace), origin);
}

std::optional<std::string> carried_owner_ref() { return t_carried_ref; }

CarriedOwnerRef::CarriedOwnerRef(std::optional<std::string> ref) : m_before(std::move(t_carried_ref)) {
    t_carried_ref = std::move(ref);
}
CarriedOwnerRef::~CarriedOwnerRef() { t_carried_ref = std::move(m_before); }

}  // namespace brek::voice_tool
