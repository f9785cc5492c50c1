#include "human_gate/human_gate.h"

#include "base/log.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "gate_outbox/gate_outbox.h"
#include "mcp_handler/app_slots.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "user_route/user_route.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brek::human_gate {

namespace {

using json = nlohmann::json;

constexpr const char* kLog = "brek_core::mcp_handler";

std::optional<std::string> text_member(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The prompt id of a gate answer, when it is JSON naming one.
std::optional<std::string> prompt_id_of(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("prompt_id");
    if (it == answer.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<std::string> tool_await_human(const json& a, const session_tools::Caller& caller) {
    const auto reason = text_member(a, "reason");
    if (!reason) return fail("missing 'reason'");
    const auto prompt = text_member(a, "prompt");
    if (!prompt) return fail("missing 'prompt'");
    if (text::trim_unicode(*prompt).empty()) return fail("'prompt' is empty — give the user a concrete question");
    BREK_TRY(session_tools::caller_row(caller));
    auto name = session_tools::caller_session_name(a, caller, "from_session");
    if (!name) return fail("missing 'from_session' (run `tmux display-message -p '#S'`)");
    const std::string machine = session_tools::optional_machine(a, "from_machine").value_or("local");
    const std::string hint = text_member(a, "hint").value_or("");

    // Only the proven caller is routed to a Manager: a claimed name would put a
    // question into another session's Manager's inbox under that session's name.
    const auto sender =
        caller.session_id ? user_route::sender_record(caller.session_id, *name, machine) : std::nullopt;
    const auto route = user_route::route_for(sender);
    if (!sender || route.is_user()) {
        json payload = json::object();
        payload["from_machine"] = machine;
        payload["from_session"] = *name;
        payload["hint"] = hint;
        payload["prompt"] = *prompt;
        payload["reason"] = *reason;
        auto answer = BREK_TRY(mcp_handler::call_human_gate("request", payload.dump()));
        const json parsed = json::parse(answer, nullptr, false);
        if (parsed.is_object() && parsed.value("status", json()) == "awaiting_human") {
            if (auto id = prompt_id_of(parsed)) {
                const std::optional<std::string> shown_hint = hint.empty() ? std::nullopt : std::optional(hint);
                if (auto published = gate_outbox::publish_request(*id, *name, machine, *reason, *prompt, shown_hint);
                    !published)
                    log::warn(kLog, "await_human: gate inbox publish failed: {}", published.error().message);
                decisions::opened(*id, *name, machine, *reason, *prompt, hint);
            }
        }
        return answer;
    }
    const std::string trimmed_hint = text::trim(hint);
    const std::string body = trimmed_hint.empty() ? *prompt : fmt::format("{} (hint: {})", *prompt, hint);
    const int64_t inbox_id =
        BREK_TRY(user_route::send_card(*sender, *route.target(), user_route::card_body("await_human", *reason, body)));
    return user_route::routed_reply(route, "await_human", inbox_id).dump();
}

Result<std::string> tool_resume_gate(const json& a) {
    json payload = json::object();
    payload["prompt_id"] = text_member(a, "prompt_id").value_or("");
    auto answer = BREK_TRY(mcp_handler::call_human_gate("resume", payload.dump()));
    if (auto id = prompt_id_of(json::parse(answer, nullptr, false))) {
        if (auto marked = gate_outbox::mark_resumed(*id); !marked)
            log::warn(kLog, "resume_gate: gate inbox mark_resumed failed: {}", marked.error().message);
        decisions::closed(*id, std::nullopt, "agent");
    }
    return answer;
}

Result<std::string> tool_gate_status() { return mcp_handler::call_human_gate("status", "{}"); }

}  // namespace brek::human_gate
