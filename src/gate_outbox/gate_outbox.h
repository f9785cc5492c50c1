#pragma once
// The human-gate outbox: each request an agent leaves at the application's
// human gate becomes a "gate" row from "brek-gate" in that agent's inbox, its
// meta carrying the prompt id; the row is marked read when the gate resumes,
// and rows the gate no longer waits for are closed once at start.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brek::gate_outbox {

// The application's human gate (operation, JSON arguments) -> its answer text;
// the tool server installs it. Without one every gate call fails.
using GateCall = std::function<Result<std::string>(std::string_view operation, std::string_view arguments)>;
void set_gate_call(GateCall call);
Result<std::string> call_gate(std::string_view operation, std::string_view arguments);
// The gate's "resume" for a prompt id: its answer text or the failure.
Result<std::string> human_gate_resume(const std::string& prompt_id);

Result<int64_t> publish_request(const std::string& prompt_id, const std::string& from_session,
                                const std::string& from_machine, const std::string& reason, const std::string& prompt,
                                const std::optional<std::string>& hint);
Result<bool> mark_resumed(const std::string& prompt_id);

struct KeepNothing {};
struct KeepPrompt {
    std::string prompt_id;
};
struct Unreadable {};
using Keep = std::variant<KeepNothing, KeepPrompt, Unreadable>;
Keep keep_from_status(const nlohmann::json& status);

uint64_t close_stale();
// close_stale on the thread "gate-stale".
void close_stale_in_background();

}  // namespace brek::gate_outbox
