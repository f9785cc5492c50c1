#include "gate_outbox/gate_outbox.h"

#include "agent_inbox/agent_inbox.h"
#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "session_log/lookup.h"

namespace brek::gate_outbox {
namespace {
constexpr std::string_view kLog = "brek_core::gate_outbox";
Hook<Result<std::string>(std::string_view, std::string_view)> s_gate;
}  // namespace

void set_gate_call(GateCall call) { s_gate.set(std::move(call)); }

Result<std::string> call_gate(std::string_view operation, std::string_view arguments) {
    auto gate = s_gate.get();
    if (!gate) return fail("human gate not available (callback not registered)");
    return (*gate)(operation, arguments);
}

Result<std::string> human_gate_resume(const std::string& prompt_id) {
    auto args = json::dump(nlohmann::json{{"prompt_id", prompt_id}});
    if (!args) return fail(args.error().message);
    return call_gate("resume", *args);
}

Result<int64_t> publish_request(const std::string& prompt_id, const std::string& from_session,
                                const std::string& from_machine, const std::string& reason, const std::string& prompt,
                                const std::optional<std::string>& hint) {
    // A sorted map: from_machine, from_session, hint, prompt_id, reason.
    const nlohmann::json meta{{"from_machine", from_machine},
                              {"from_session", from_session},
                              {"hint", hint.value_or("")},
                              {"prompt_id", prompt_id},
                              {"reason", reason}};
    agent_inbox::Message m;
    m.from_session = "brek-gate";
    m.from_machine = "local";
    m.to_session = from_session;
    m.to_machine = from_machine;
    m.body = prompt;
    m.kind = "gate";
    m.meta = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto row = session_log::find_session_by_name_and_machine(from_session, from_machine); row && *row)
        m.to_session_id = (*row)->id;
    return agent_inbox::send(m);
}

Result<bool> mark_resumed(const std::string& prompt_id) {
    if (prompt_id.empty()) return false;
    auto id = BREK_TRY(agent_inbox::find_open_gate(prompt_id));
    if (!id) return false;
    BREK_TRY_VOID(agent_inbox::mark_read(*id));
    return true;
}

Keep keep_from_status(const nlohmann::json& status) {
    if (!status.is_object()) return Unreadable{};
    auto awaiting = status.find("awaiting");
    if (awaiting == status.end() || !awaiting->is_boolean()) return Unreadable{};
    if (!awaiting->get<bool>()) return KeepNothing{};
    auto prompt = status.find("prompt_id");
    if (prompt == status.end() || !prompt->is_string()) return Unreadable{};
    std::string id = text::trim(prompt->get<std::string>());
    if (id.empty()) return Unreadable{};
    return KeepPrompt{std::move(id)};
}

uint64_t close_stale() {
    auto answer = call_gate("status", "{}");
    if (!answer) return 0;
    auto parsed = json::parse(*answer);
    const nlohmann::json status = parsed ? std::move(*parsed) : nlohmann::json();
    const Keep keep = keep_from_status(status);
    if (std::holds_alternative<Unreadable>(keep)) {
        log::info(kLog, "gate_outbox: HumanGate status unreadable ({}); no gate row closed", *answer);
        return 0;
    }
    std::optional<std::string> kept;
    if (auto* k = std::get_if<KeepPrompt>(&keep)) kept = k->prompt_id;
    auto closed = agent_inbox::close_open_gates_except(kept);
    if (!closed) {
        log::warn(kLog, "gate_outbox: closing stale gate rows failed: {}", closed.error().message);
        return 0;
    }
    if (*closed > 0)
        log::info(kLog, "gate_outbox: closed {} stale gate row(s); kept {}", *closed, kept.value_or("none"));
    return static_cast<uint64_t>(*closed);
}

void close_stale_in_background() {
    if (auto r = thread::spawn_detached("gate-stale", [] { (void)close_stale(); }); !r)
        log::warn(kLog, "gate_outbox: could not start gate-stale: {}", r.error().message);
}

}  // namespace brek::gate_outbox
