// The one briefing a newly registered engineer session gets: its project, the
// tools to prefer, how to reach a human and how to talk to the user. Sent once
// per machine and session name for the life of the process, so reconnects do
// not repeat it.

#include "mesh_hub/connection.h"
#include "mesh_hub/services.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "session_log/lookup.h"

#include <fmt/format.h>

#include <set>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";

std::mutex s_briefed_mutex;
std::set<std::pair<std::string, std::string>> s_briefed;

std::optional<session_log::TmuxSessionRecord> find(const std::string& session, const std::string& machine) {
    auto row = session_log::find_session_by_name_and_machine(session, machine);
    return row && *row ? std::move(*row) : std::nullopt;
}

}  // namespace

void maybe_send_engineer_briefing(const std::string& session, const std::string& machine, const std::string& project) {
    {
        // Taken before the send: a failed send is not retried.
        std::lock_guard lock(s_briefed_mutex);
        if (!s_briefed.emplace(machine, session).second) return;
    }
    auto row = find(session, machine);
    std::string body = fmt::format(
        "[brek-system] 🔧 You're an Engineer on project \"{}\". Prefer Brek's MCP tools over Claude Code's native ones: "
        "brek_code_search (not Grep/Glob/Explore), brek_delegate (not the Task/subagent tool), brek_research (not "
        "WebSearch/WebFetch), brek_converse to reach peers and to report back to whoever delegated to you when you "
        "finish — and ALWAYS reply to any [mesh:...] message. When you need a human — an approval, a secret, an "
        "ambiguous call — ASK with await_human; report with notify_user (it reaches your Manager as a message); don't "
        "stall silently. Keep your commentary to the user MINIMAL and in plain, practical language — say what you did and "
        "what it means, not how the internals work. This applies for the rest of this session; you won't be reminded "
        "again.",
        project.empty() ? session : project);
    auto svc = services();
    if (session_log::is_local_machine(machine) && svc && svc->engineer_role_file)
        if (auto path = svc->engineer_role_file()) body += fmt::format(" Full toolkit doc (editable): {}.", *path);
    if (auto again = find(session, machine); again && svc && svc->inline_house_rules)
        body += svc->inline_house_rules(*again);

    agent_inbox::Message m;
    m.from_session = "brek-system";
    m.from_machine = "local";
    m.to_session = session;
    m.to_machine = machine;
    m.body = std::move(body);
    m.kind = "system";
    if (row) m.to_session_id = row->id;
    if (auto id = agent_inbox::send(m); !id)
        log::warn(kLog, "mesh: failed to queue engineer briefing for {}/{}: {}", machine, session, id.error().message);
    else
        log::info(kLog, "mesh: queued engineer briefing for {}/{} (inbox id={})", machine, session, *id);
}

namespace detail {
void reset_briefed_for_tests() {
    std::lock_guard lock(s_briefed_mutex);
    s_briefed.clear();
}
}  // namespace detail

}  // namespace brek::mesh
