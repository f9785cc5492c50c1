// Phone alerts for yes-or-no questions, the "Not sent" notice that takes an
// alert's place when a Mac ask ran out of time, and this computer's name for
// the phone.

#include "decisions/decisions.h"
#include "decisions/internal.h"

#include "base/log.h"
#include "manager_call/manager_call.h"
#include "phone/phone.h"
#include "session_target/unicode.h"
#include "tailnet.h"

namespace brek::decisions {
namespace {

using namespace detail_internal;

std::string tail6(const std::string& token) { return token.size() <= 6 ? token : token.substr(token.size() - 6); }

nlohmann::json request(const std::string& id, const std::string& token, const std::string& env, int64_t now_s,
                       const nlohmann::json& payload) {
    return nlohmann::json{{"collapse_id", "decision-" + id},
                          {"env", env},
                          {"expiration", now_s + 3600},
                          {"payload", payload},
                          {"push_type", "alert"},
                          {"token", token},
                          {"topic", std::string(manager_call::kAppTopic)}};
}

}  // namespace

std::vector<nlohmann::json> alert_requests(const Decision& d, const std::string& hub, const Tokens& tokens,
                                           int64_t now_s, const std::string& answer_token) {
    if (d.kind != "yes_no") return {};
    nlohmann::json payload{
        {"aps",
         {{"alert", {{"body", d.question}, {"title", d.name}}},
          {"category", "brek.decision"},
          {"interruption-level", "time-sensitive"},
          {"sound", "default"}}},
        {"decision_id", d.id},
        {"hub", hub},
        {"kind", d.kind},
        {"name", d.name},
        {"session_id", d.session_id ? nlohmann::json(*d.session_id) : nlohmann::json()}};
    // The phone answers over HTTP with this token; nothing else on the Mac hands it out but the app.
    if (!answer_token.empty()) payload["answer_token"] = answer_token;
    std::vector<nlohmann::json> out;
    for (const auto& [token, env] : tokens) out.push_back(request(d.id, token, env, now_s, payload));
    return out;
}

std::vector<nlohmann::json> not_sent_requests(const Decision& d, const Tokens& tokens, int64_t now_s) {
    const nlohmann::json payload{
        {"aps",
         {{"alert",
           {{"body", "No answer in time, so nothing was done. " + d.question}, {"title", "Not sent: " + d.name}}},
          {"sound", "default"}}},
        {"decision_id", d.id},
        {"kind", "closed"}};
    std::vector<nlohmann::json> out;
    for (const auto& [token, env] : tokens) out.push_back(request(d.id, token, env, now_s, payload));
    return out;
}

void push_opened(const Decision& d) {
    if (d.kind != "yes_no") return;
    const std::string answer = answer_token(d.id).value_or("");
    (void)start_background("alert push", [d, answer] {
        const auto tokens = manager_call::tokens_in("alert_tokens.json");
        if (tokens.empty()) return;
        if (!phone::load().notify_questions) {
            log::info(kLog, "decisions: {} alert push not sent: the user turned off question notifications", d.id);
            return;
        }
        const auto requests = alert_requests(d, hub_name(), tokens, now_ms() / 1000, answer);
        for (size_t i = 0; i < requests.size(); ++i) {
            const std::string& token = tokens[i].first;
            auto reply = manager_call::apns_send(requests[i]);
            if (!reply) {
                log::warn(kLog, "decisions: {} alert push not sent: {}", d.id, reply.error().message);
                continue;
            }
            const auto& r = *reply;
            const int64_t status = r.is_object() && r.contains("status") && r["status"].is_number_integer()
                                       ? r["status"].get<int64_t>()
                                       : 0;
            const std::string reason =
                r.is_object() && r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>() : "";
            log::info(kLog, "decisions: {} alert push \u2026{} apns={} {}", d.id, tail6(token), status, reason);
            if (status == 410 || reason == "BadDeviceToken") manager_call::drop_token("alert_tokens.json", token);
        }
    });
}

void push_not_sent(const Decision& d) {
    (void)start_background("not-sent push", [d] {
        const auto tokens = manager_call::tokens_in("alert_tokens.json");
        if (tokens.empty()) return;
        if (!phone::load().notify_questions) return;
        const auto requests = not_sent_requests(d, tokens, now_ms() / 1000);
        for (size_t i = 0; i < requests.size(); ++i) {
            auto reply = manager_call::apns_send(requests[i]);
            if (!reply) {
                log::warn(kLog, "decisions: {} not-sent push failed: {}", d.id, reply.error().message);
                continue;
            }
            const auto& r = *reply;
            const int64_t status = r.is_object() && r.contains("status") && r["status"].is_number_integer()
                                       ? r["status"].get<int64_t>()
                                       : 0;
            log::info(kLog, "decisions: {} not-sent push \u2026{} apns={}", d.id, tail6(tokens[i].first), status);
        }
    });
}

static std::optional<std::string> tailnet_dns_name() {
    auto status = tailnet::status();
    if (!status || !status->is_object()) return std::nullopt;
    auto self = status->find("Self");
    if (self == status->end() || !self->is_object()) return std::nullopt;
    auto name = self->find("DNSName");
    if (name == self->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::string hub_name() {
    const Services s = services();
    if (auto name = s.tailnet_dns_name ? s.tailnet_dns_name() : tailnet_dns_name()) {
        std::string n = *name;
        while (!n.empty() && n.back() == '.') n.pop_back();
        std::string lowered;
        namespace uc = session_target::unicode;
        for (size_t i = 0; i < n.size();) {
            size_t len = 1;
            uc::append(lowered, uc::lower(uc::decode(n, i, len)));
            i += len;
        }
        if (!lowered.empty()) return lowered;
    }
    if (s.hub_own_name)
        if (auto own = s.hub_own_name()) return *own;
    return {};
}

}  // namespace brek::decisions
