#pragma once
// Finding and naming sessions and projects: the session directory with its
// Manager marks, naming one's own session (or, for a Manager, one of its
// project's), the known projects, the fleet's load, and the two answers this
// computer gives its fleet peers about its own sessions.

#include "base/error.h"
#include "session_log/record.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace brek::session_tools {

// Whether a row is listed for the three optional filters.
bool session_search_matches(const session_log::TmuxSessionRecord& row, const std::optional<std::string>& query,
                            const std::optional<std::string>& machine, const std::optional<std::string>& status);

Result<std::string> tool_search_sessions(const nlohmann::json& arguments);
Result<std::string> tool_session_name(const nlohmann::json& arguments, const Caller& caller);
Result<std::string> tool_search_projects(const nlohmann::json& arguments);
Result<std::string> tool_machine_status(const nlohmann::json& arguments);

// The peer-only tools: answered only for a call relayed by a proven fleet peer.
Result<std::string> tool_relay_target(const nlohmann::json& arguments, const Caller& caller);
Result<std::string> tool_transcript_page(const nlohmann::json& arguments, const Caller& caller);

// What the fleet layer above provides to these answers; each has a default
// for a computer without a fleet (no peers, no session description, no pages).
struct DirectoryServices {
    // Every peer's answer to a tool (peer name, answer JSON or failure text).
    std::function<std::vector<std::pair<std::string, Result<nlohmann::json>>>(const std::string& tool,
                                                                                const nlohmann::json& arguments)>
        ask_peers;
    // The fleet's peers that are neither hubs nor answered.
    std::function<std::vector<std::string>(const std::vector<std::string>& answered)> silent_peers;
    // A local session described for a peer.
    std::function<Result<nlohmann::json>(int64_t id)> describe_local;
    // One page of a local session's transcript for a peer.
    std::function<Result<std::string>(const nlohmann::json& arguments)> serve_transcript_page;
    // This computer's machine status with "other_machines": the peers' answers
    // and the peers that run no Brek of their own.
    std::function<nlohmann::json(nlohmann::json own,
                                 const std::vector<std::pair<std::string, Result<nlohmann::json>>>& answers,
                                 const std::vector<std::string>& without_brek)>
        merge_machine_status;
};
void set_directory_services(DirectoryServices services);

namespace detail {
void reset_directory_services();
}

}  // namespace brek::session_tools
