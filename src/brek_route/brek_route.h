#pragma once
// Conversations with Brek's own agent: "brek@<machine>" names the top-level
// Manager of that machine's Brek, whichever session it is now. A message for
// this computer goes to its top-level Manager as an ordinary converse; one for
// a fleet peer goes to the peer's Brek; the answer says who answered.

#include "base/error.h"
#include "base/hook.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brek::brek_route {

// The answer marked with the address asked for and who answered.
std::string with_brek_note(const std::string& answer, const std::string& address, const std::optional<std::string>& note);

// A fleet peer's Brek takes a message for a machine (the peer, the machine asked
// for, the caller's arguments); filled by the fleet layer. Empty: no peer answers.
using PeerSend = Result<std::string>(const std::string& peer, const std::string& machine,
                                     const nlohmann::json& arguments, const session_tools::Caller& caller);
Hook<PeerSend>& peer_send_hook();

Result<std::string> converse_brek(const std::string& machine, const nlohmann::json& arguments,
                                  const session_tools::Caller& caller);

// Whether the proven caller is the Manager of Brek's own project and that project is `project_id`.
bool caller_is_brek_in(const session_tools::Caller& caller, int64_t project_id);

}  // namespace brek::brek_route
