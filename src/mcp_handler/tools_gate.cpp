// The human gate: asking the user (or an engineer's Manager), going on, and
// the gate's state, answered by the application's gate callback.

#include "human_gate/human_gate.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;

json await_human() {
    json p = json::object();
    p["reason"] = prop("string", "approval, confirm, ambiguous, dangerous, 2fa, credential, or free text");
    p["prompt"] = prop("string", "Verbatim message to show the user. Be specific — they see it in a notification.");
    p["from_session"] = prop("string", "Omit — the app fills this in from your session automatically. Pass it only to "
                                       "act as a different pane.");
    p["from_machine"] = prop("string", "YOUR machine ID. Default: 'host' (the Mac running Brek Terminal).");
    p["hint"] = prop("string", "Optional extra context for the user.");
    return entry("await_human",
                 "Pause and request explicit human attention. Use when you need approval for a destructive/"
                 "irreversible op, a credential/2FA code, clarification on an ambiguous instruction, or any decision "
                 "you can't make autonomously. Posts a time-sensitive notification tagged with your session and flips "
                 "the tray indicator until you call `resume`. Only one gate at a time — if another session holds it, "
                 "you'll get an error naming the holder.",
                 std::move(p), Required::Listed, {"reason", "prompt"});
}

json resume() {
    json p = json::object();
    p["prompt_id"] = prop("string", "The prompt_id returned by await_human. Optional — if omitted, clears whatever is "
                                    "active.");
    return entry("resume", "Close the human gate after the user has responded. Call this before continuing your task.",
                 std::move(p), Required::Absent);
}

json gate_status() {
    return entry("gate_status",
                 "Check whether the human gate is currently held, and by which session. Useful before deciding whether "
                 "to retry await_human.",
                 json::object(), Required::Absent);
}

}  // namespace

void add_gate_tools(ToolTable& table) {
    table.entry(11, await_human);
    table.entry(12, resume);
    table.entry(14, gate_status);
    table.handler({"brek_await_human", "await_human"}, [](const CallContext& call, const json& arguments) {
        return human_gate::tool_await_human(arguments, proven_caller(call));
    });
    table.handler({"brek_resume_gate", "resume_gate", "brek_resume", "resume"},
                  [](const CallContext&, const json& arguments) { return human_gate::tool_resume_gate(arguments); });
    table.handler({"brek_gate_status", "gate_status"},
                  [](const CallContext&, const json&) { return human_gate::tool_gate_status(); });
}

}  // namespace brek::mcp_handler
