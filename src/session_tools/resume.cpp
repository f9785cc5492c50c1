#include "session_tools/resume.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp_handler/context.h"
#include "session_log/names.h"
#include "session_log/records.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/start.h"
#include "tmux/panes.h"
#include "tmux/paste.h"
#include "tmux/sessions.h"
#include "tmux_link/bindings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "brek_core::mcp_handler";

std::string q(std::string_view s) { return text::shell_quote(s); }

std::string not_resumed(const std::string& name, std::string_view reason, const std::string& command) {
    return fmt::format("session '{}': {} (pane runs {}); not resumed", name, reason,
                       text::debug_quoted(text::trim(command)));
}

}  // namespace

std::string claude_resume_command(const std::string& flag, const std::optional<std::string>& id) {
    if (id) return fmt::format("claude{}{} --resume {}", flag, kClaudeSettings, q(*id));
    return fmt::format("claude{}{}", flag, kClaudeSettings);
}

std::string codex_resume_command(const std::string& flag, const std::optional<std::string>& id) {
    const std::string probe = "$(codex --help 2>/dev/null | grep -q -e --no-daemon && echo --no-daemon)";
    if (id) return fmt::format("codex resume{}{} {} {}", flag, kCodexStatusLine, probe, q(*id));
    return fmt::format("codex{}{} {}", flag, kCodexStatusLine, probe);
}

Result<std::string> tool_resume_session(const json& arguments, const Caller& caller) {
    const auto id = mcp_handler::optional_id(arguments, "session_id");
    if (!id) return fail("missing 'session_id' (the session's DB row id)");
    bool force = true;
    if (const json* f = brek::json::member(arguments, "force"); f && f->is_boolean()) force = f->get<bool>();
    if (auto refused = refuse_remote_caller(caller, "resume_session")) return fail(*refused);

    auto loaded = BREK_TRY(session_log::tmux_session_by_id(*id));
    if (!loaded) return fail(fmt::format("no session row with id {}", *id));
    const auto row = std::move(*loaded);
    json machine_arg = json::object();
    machine_arg["machine_id"] = row.machine_id;
    const tmux::Machine machine = BREK_TRY(resolve_machine(machine_arg));
    std::optional<std::string> cwd;
    if (row.project_path && !row.project_path->empty()) cwd = row.project_path;

    const bool full = full_permissions();
    const std::string kind = row.agent_kind.value_or("");
    // A stored conversation id is the agent's own; an empty one means none.
    std::optional<std::string> conversation;
    if (row.agent_session_id && !row.agent_session_id->empty()) conversation = row.agent_session_id;
    std::string command;
    if (kind == "claude") command = claude_resume_command(flag_suffix(kind, full), conversation);
    else if (kind == "codex") command = codex_resume_command(flag_suffix(kind, full), conversation);
    else
        return fail(fmt::format("session {} ('{}') has no captured agent (agent_kind is null) — nothing to resume",
                                row.id, row.tmux_name));

    const std::string name = BREK_TRY(session_log::claim_resume_name(
        row.id, [&](const std::string& candidate) -> std::optional<session_log::SessionIdentity> {
            auto identity = tmux::session_identity(candidate, machine);
            if (!identity) return std::nullopt;
            return session_log::SessionIdentity{identity->first, identity->second};
        }));

    if (tmux::session_exists(name, machine)) {
        std::string pane = tmux::pane_command(name, machine).value_or("");
        auto cls = tmux::classify_pane_process(pane);
        if (cls == tmux::PaneProcess::Unknown) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pane = tmux::pane_command(name, machine).value_or("");
            cls = tmux::classify_pane_process(pane);
        }
        if (cls == tmux::PaneProcess::Shell) {
            if (!force) return fail(fmt::format("session '{}' exists as a bare shell; pass force=true to kill+resume it", name));
            (void)tmux::kill_session(name, machine);
        } else if (cls == tmux::PaneProcess::Unknown) {
            return fail(not_resumed(name, "could not read what the pane runs", pane));
        } else if (!tmux::agent_absent(row.agent_kind, cls)) {
            json out = json::object();
            out["pane_command"] = text::trim(pane);
            out["session"] = name;
            out["status"] = "already_running";
            return compact(out);
        } else {
            return fail(not_resumed(name, "another program runs in the pane, not the agent", pane));
        }
    }

    BREK_TRY_VOID(tmux::create_session(name, cwd, machine));
    const auto deadline = process::Deadline::after(std::chrono::seconds(5));
    const auto first = BREK_TRY(tmux::pane_binding(name, machine, deadline));
    BREK_TRY_VOID(tmux::set_binding_environment(row.id, first, machine.remote_opt(), deadline));
    const auto second = BREK_TRY(tmux::pane_binding(name, machine, deadline));
    if (!(first == second)) return fail("resumed tmux incarnation changed before binding; agent was not launched");
    if (auto revived = tmux_link::revive_verified_pane_binding(row.id, name, row.machine_id, std::nullopt, second, deadline);
        !revived)
        return fail("resumed session binding failed before agent launch: " + revived.error().message);
    (void)tmux::setenv(name, "BREK_SESSION", name, machine);
    (void)tmux::setenv(name, "BREK_MACHINE_ID", machine_id_new(row.machine_id), machine);

    const std::string prefix = fmt::format("export BREK_SESSION_ID={} BREK_SESSION={} BREK_MACHINE_ID={} && ", row.id,
                                           q(name), q(row.machine_id));
    const std::string line = cwd ? fmt::format("{}cd {} && {}", prefix, q(*cwd), command) : prefix + command;
    log::info(kLog, "resume: session {} '{}' relaunched as {} with permission mode {}", row.id, name, kind,
              full ? "full" : "ask");
    BREK_TRY_VOID(tmux::send_command(name, line, machine));

    json out = json::object();
    out["agent_kind"] = kind;
    out["agent_session_id"] = conversation ? json(*conversation) : json(nullptr);
    out["command"] = command;
    out["cwd"] = cwd ? json(*cwd) : json(nullptr);
    out["session"] = name;
    out["status"] = "resumed";
    return compact(out);
}

Result<std::string> resume_session_by_id(int64_t session_id) {
    json args = json::object();
    args["session_id"] = session_id;
    return tool_resume_session(args, Caller::app());
}

}  // namespace brek::session_tools
