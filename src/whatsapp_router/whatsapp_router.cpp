#include "whatsapp_router/whatsapp_router.h"

#include "base/log.h"
#include "session_log/chat.h"

#include <nlohmann/json.hpp>

namespace brek::whatsapp_router {
namespace {

constexpr std::string_view kTarget = "brek_core::whatsapp_router";

struct ToJson {
    nlohmann::json operator()(const RouteOutcome::Forwarded& f) const {
        return {{"outcome", "forwarded"}, {"project", f.project}, {"pm_session", f.pm_session}, {"reason", f.reason}};
    }
    nlohmann::json operator()(const RouteOutcome::Asked& a) const {
        return {{"outcome", "asked"}, {"question", a.question}};
    }
    nlohmann::json operator()(const RouteOutcome::Dropped& d) const {
        return {{"outcome", "dropped"}, {"reason", d.reason}};
    }
};

}  // namespace

std::string RouteOutcome::to_json() const {
    return std::visit(ToJson{}, value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RouteOutcome route(const std::string& chat_id, const std::optional<std::string>& sender, const std::string& text) {
    session_log::NewChatMessage row;
    row.chat_id = chat_id;
    row.direction = "in";
    if (sender && !sender->empty()) row.sender = sender;
    row.text = text;
    row.route_reason = "dropped";
    if (auto stored = session_log::insert_chat_message(row); !stored)
        log::debug(kTarget, "whatsapp_router: the inbound copy was not stored: {}", stored.error().message);
    log::info(kTarget, "whatsapp_router: inbound dropped (routing retired) chat={}", chat_id);
    return {RouteOutcome::Dropped{std::string(kRetiredReason)}};
}

}  // namespace brek::whatsapp_router
