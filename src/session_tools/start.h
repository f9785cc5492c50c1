#pragma once
// Starting a coding agent in a new tmux session on this computer or a
// configured machine: the session is created in its folder, registered,
// given its identity variables and task file, the agent's command line is
// typed into it, and the start waits until the pane shows a running agent.

#include "base/error.h"
#include "session_tools/session_tools.h"
#include "session_tools/verify.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

inline constexpr std::string_view kClaudeSettings =
    " --settings '{\"enabledPlugins\":{\"cc-plugin-diff@builtin\":false},\"crossSessionInbound\":\"accept\"}'";
inline constexpr std::string_view kCodexStatusLine = " -c 'tui.status_line=[]'";

// Whether agents start with their skip-the-questions flag: BREK_AGENT_PERMISSIONS
// "1", "on", "full" say yes, "0", "off", "ask" say no; otherwise no while
// ~/.brek/agent_permissions.ask exists, else yes.
bool full_permissions();
// The flag (with its leading blank) of a kind while full permissions are on.
std::string flag_suffix(std::string_view kind, bool full);

struct StartedAgentSession {
    std::string session;
    std::string agent;
    std::string capture_excerpt;
    std::optional<std::string> verdict;
    uint64_t captured_chars = 0;
};

struct AgentLaunchSpec {
    std::string kind;
    std::string env_prefix;  // ends in "&& "
    std::string folder;      // expanded
    std::string executable;
    std::string probe;       // codex only
    std::string extra_args;
    std::string provider;
    std::optional<std::string> task_file;
    bool full_permissions = true;
};

// The command line typed into the pane.
std::string agent_launch_command(const AgentLaunchSpec& spec);

// "$(<exe> --help 2>/dev/null | grep -q -e --no-daemon && echo --no-daemon)" after the quoted executable.
std::string codex_probe(std::string_view quoted_executable);

Result<StartedAgentSession> start_agent_session_impl(const std::string& session, const std::string& cwd,
                                                     const std::string& agent, const std::string& machine,
                                                     const std::optional<std::string>& task,
                                                     const std::optional<std::string>& provider,
                                                     const VerifyPacing& pacing = {});

// The tool: reads its arguments, starts, tells the Manager, answers compact JSON
// (then the machine note).
Result<std::string> tool_start_agent_session(const nlohmann::json& arguments, const Caller& caller,
                                             const VerifyPacing& pacing = {});

}  // namespace brek::session_tools
