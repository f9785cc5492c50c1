// Talking to the local voice bridge: one request per exchange, each with its
// own limit for the whole of it; an HTTP error status is an answer, not a failure.

#include "voice_tool/voice_tool.h"

#include "providers/http.h"
#include "whatsapp_outbox/voice_bridge.h"

namespace brek::voice_tool {
namespace {

Result<BridgeReply> exchange(std::string_view method, std::string_view url, std::string_view body,
                             std::chrono::milliseconds limit) {
    providers::HttpLimits limits;
    limits.connect = limit;
    limits.total = limit;
    limits.max_body = 4 * 1024 * 1024;
    providers::Headers headers;
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    auto reply = BREK_TRY(providers::request(method, url, headers, body, limits));
    return BridgeReply{reply.status, std::move(reply.body)};
}

}  // namespace

std::string voice_bridge_base() { return whatsapp_outbox::voice_bridge_base(); }

Result<BridgeReply> bridge_get(std::string_view url, std::chrono::milliseconds limit) {
    return exchange("GET", url, {}, limit);
}

Result<BridgeReply> bridge_post(std::string_view url, const nlohmann::json& body, std::chrono::milliseconds limit) {
    return exchange("POST", url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), limit);
}

Result<nlohmann::json> voice_bridge_post(std::string_view base, const nlohmann::json& body) {
    auto reply = bridge_post(std::string(base) + "/floor/release", body, std::chrono::seconds(5));
    if (!reply) return fail("voice-bridge unreachable: " + reply.error().message);
    nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) parsed = nlohmann::json::object();
    if (reply->status < 400) return parsed;
    nlohmann::json out = nlohmann::json::object();
    out["http_status"] = reply->status;
    out["result"] = std::move(parsed);
    return out;
}

}  // namespace brek::voice_tool
