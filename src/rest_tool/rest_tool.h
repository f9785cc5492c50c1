#pragma once
// The resting tool: which agent sessions of the fleet are idle or resting,
// putting idle ones to rest to free memory, and waking a resting one. The
// resting itself is the rest pass's; this is the tool around it, with the
// routing of a request about one session to the Mac whose id it is.

#include "base/error.h"
#include "base/hook.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::rest_tool {

// What the tool needs of the fleet: filled by the fleet link; without it this
// Mac has no peers and reaches none.
struct Fleet {
    // Every peer's answer to a tool (peer name, answer JSON or failure text).
    std::function<std::vector<std::pair<std::string, Result<nlohmann::json>>>(const std::string& tool,
                                                                                const nlohmann::json& arguments)>
        ask_peers;
    // One peer's answer text to a tool.
    std::function<Result<std::string>(const std::string& peer, const std::string& tool, const nlohmann::json& arguments)>
        call_peer;
};
void set_fleet(Fleet fleet);

// The Mac whose Brek must answer a request about one session instead of this
// one: `home` when it is not blank, not this Mac and `scope` is not "here".
std::optional<std::string> route(const nlohmann::json& arguments, const std::optional<std::string>& self);

// Where a rest must happen: none for this Mac, else the peer; a refusal when
// `home` is missing or names another Mac while `scope` is "here".
Result<std::optional<std::string>> rest_route(const nlohmann::json& arguments, const std::string& self);

// This Mac's status and the peers' answers as one fleet status.
nlohmann::json merge(const std::string& self, const Result<nlohmann::json>& own,
                     const std::vector<std::pair<std::string, Result<nlohmann::json>>>& peers);
std::string summary_line(const nlohmann::json& rows, const nlohmann::json& machines);

// `max` of a memory rest: a non-negative integer held to 1..20; otherwise 3.
size_t memory_max(const nlohmann::json& arguments);

// The answer (compact JSON) or the failure text.
Result<std::string> tool_rest_agents(const nlohmann::json& arguments);

// Puts the handler into the tool server's slot.
void install();

namespace detail {
void reset_fleet();
}

}  // namespace brek::rest_tool
