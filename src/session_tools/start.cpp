#include "session_tools/start.h"

#include "agent_paths/agent_paths.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/services.h"
#include "tmux/paste.h"
#include "tmux/remote_files.h"
#include "tmux/sessions.h"
#include "tmux/ssh.h"
#include "tmux_link/bindings.h"
#include "tmux_link/mesh_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace brek::session_tools {
namespace {

constexpr std::string_view kLog = "brek_core::mcp_handler";

using json = nlohmann::json;

std::string q(std::string_view s) { return text::shell_quote(s); }

std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

Result<std::string> expand_folder(const std::string& cwd, const tmux::Machine& machine) {
    if (cwd != "~" && !cwd.starts_with("~/")) return cwd;
    std::string home;
    if (const auto* remote = machine.remote()) {
        auto h = tmux::remote_home(*remote);
        if (!h) return fail("cannot resolve $HOME on remote machine: " + h.error().message);
        home = *h;
    } else {
        auto h = env::value("HOME");
        if (!h) return fail("cannot determine local $HOME");
        home = *h;
    }
    if (cwd == "~") return home;
    const std::string rest = cwd.substr(2);
    return rest.empty() ? home : fmt::format("{}/{}", home, rest);
}

// A start in a folder that is not there would put the agent wherever tmux
// falls back to, with its task file failing later: refuse before anything is created.
Result<void> check_folder(const std::string& folder, const tmux::Machine& machine, const std::string& machine_name) {
    bool is_dir = false;
    if (const auto* remote = machine.remote()) {
        auto answer = tmux::ssh_read(*remote, "if test -d " + q(folder) + "; then echo yes; else echo no; fi", 10.0);
        if (!answer) return fail(fmt::format("cannot reach {}: {}", machine_name, answer.error().message));
        is_dir = text::trim(*answer) == "yes";
    } else {
        std::error_code ec;
        is_dir = !folder.empty() && folder[0] == '/' && std::filesystem::is_directory(folder, ec);
    }
    if (!is_dir) return fail(fmt::format("cwd '{}' is not a folder on {}", folder, machine_name));
    return {};
}

std::string project_name_of(const std::string& folder, const std::string& session) {
    std::string_view f = folder;
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    const auto slash = f.rfind('/');
    std::string last(slash == std::string_view::npos ? f : f.substr(slash + 1));
    if (last.empty() || !text::is_valid_utf8(last)) return session;
    return last;
}

std::string task_part(const std::optional<std::string>& task_file) {
    return task_file ? fmt::format(" \"$(cat {})\"", q(*task_file)) : std::string();
}

}  // namespace

bool full_permissions() {
    if (auto v = env::value("BREK_AGENT_PERMISSIONS")) {
        if (*v == "0" || *v == "off" || *v == "ask") return false;
        if (*v == "1" || *v == "on" || *v == "full") return true;
    }
    std::error_code ec;
    return !std::filesystem::exists(paths::home() / ".brek" / "agent_permissions.ask", ec);
}

std::string flag_suffix(std::string_view kind, bool full) {
    if (!full) return {};
    if (kind == "claude" || kind == "agy") return " --dangerously-skip-permissions";
    if (kind == "codex") return " --dangerously-bypass-approvals-and-sandbox";
    return {};
}

std::string codex_probe(std::string_view quoted_executable) {
    return fmt::format("{} $({} --help 2>/dev/null | grep -q -e --no-daemon && echo --no-daemon)", quoted_executable,
                       quoted_executable);
}

std::string agent_launch_command(const AgentLaunchSpec& s) {
    const std::string flag = flag_suffix(s.kind, s.full_permissions);
    const std::string folder = q(s.folder);
    const std::string exe = q(s.executable);
    if (s.kind == "codex")
        return fmt::format("{}cd {} && {}{}{}{}", s.env_prefix, folder, s.probe, flag, kCodexStatusLine,
                           task_part(s.task_file));
    if (s.kind == "agy")
        return fmt::format("{}cd {} && {}{}{}", s.env_prefix, folder, exe, flag,
                           s.task_file ? fmt::format(" -i \"$(cat {})\"", q(*s.task_file)) : std::string());
    if (s.kind == "openai") {
        if (s.task_file)
            return fmt::format("{}cd {} && {} run --provider {} --task-file {} --cwd {}", s.env_prefix, folder, exe,
                               q(s.provider), q(*s.task_file), folder);
        return fmt::format("{}cd {} && {} chat {}", s.env_prefix, folder, exe, q(s.provider));
    }
    if (s.kind == "vareri") {
        if (s.task_file) return fmt::format("{}cd {} && {} -q{}", s.env_prefix, folder, exe, task_part(s.task_file));
        return fmt::format("{}cd {} && {}", s.env_prefix, folder, exe);
    }
    return fmt::format("{}cd {} && {}{}{}{}{}", s.env_prefix, folder, exe, s.extra_args, flag,
                       s.kind == "claude" ? std::string(kClaudeSettings) : std::string(), task_part(s.task_file));
}

Result<StartedAgentSession> start_agent_session_impl(const std::string& session, const std::string& cwd,
                                                     const std::string& agent, const std::string& machine_name,
                                                     const std::optional<std::string>& task,
                                                     const std::optional<std::string>& provider,
                                                     const VerifyPacing& pacing) {
    if (agent == "openai" && (!provider || provider->empty()))
        return fail("agent='openai' requires a 'provider' (a name from `brek-agent provider list`)");
    json machine_arg = json::object();
    machine_arg["machine_id"] = machine_name;
    const tmux::Machine machine = BREK_TRY(resolve_machine(machine_arg));
    const std::string folder = BREK_TRY(expand_folder(cwd, machine));
    // Outside text reaches tmux only as a checked name.
    if (!tmux::valid_session_name(session))
        return fail(fmt::format("invalid tmux session name {} (allowed: A-Z a-z 0-9 . _ -)", text::debug_quoted(session)));
    BREK_TRY_VOID(check_folder(folder, machine, machine_name));

    if (tmux::session_exists(session, machine)) {
        const std::string command = tmux::pane_command(session, machine).value_or("");
        if (!pane_is_idle_shell(command))
            return fail(fmt::format("Session '{}' is already running '{}'. Use a different session name.", session,
                                    text::trim(command)));
        (void)tmux::kill_session(session, machine);
        (void)tmux_link::unregister_mesh_session(session);
    }
    BREK_TRY_VOID(tmux::create_session(session, folder, machine));

    auto id = tmux_link::register_new_mesh_session(session, machine_name, project_name_of(folder, session), folder,
                                                   "engineer");
    if (!id) return fail(fmt::format("failed to register session '{}': {}", session, id.error().message));
    const int64_t sid = *id;
    (void)session_log::set_agent_kind(sid, agent);
    services().ensure_delivery(sid, session, machine_name);

    (void)tmux::setenv(session, "BREK_SESSION", session, machine);
    (void)tmux::setenv(session, "BREK_MACHINE_ID", machine_name, machine);
    (void)tmux::setenv(session, "BREK_SESSION_ID", std::to_string(sid), machine);
    if (auto panes = tmux::pane_ids(session, machine)) {
        (void)tmux_link::set_pane_binding(sid, panes->first, panes->second);
        (void)tmux::setenv(session, "BREK_PANE_ID", panes->first, machine);
    }
    if (auto native = tmux::session_native_id(session, machine))
        (void)tmux_link::set_session_native_id(sid, *native, tmux::session_created_at(session, machine));

    std::string executable;
    if (agent == "openai") {
        if (!machine.is_local())
            return fail("agent='openai' is currently local-only (the brek-agent binary isn't staged on remote machines yet)");
        executable = BREK_TRY(services().resolve_agent_binary());
    } else if (agent == "vareri") {
        if (!machine.is_local())
            return fail("agent='vareri' is currently local-only (the vareri shim + config are only provisioned on this Mac)");
        executable = env::value("HOME").value_or("") + "/.local/bin/vareri";
        std::error_code ec;
        if (!std::filesystem::is_regular_file(executable, ec))
            return fail("vareri shim not found at ~/.local/bin/vareri — Brek provisions it at launch once a `vareri` "
                        "binary is installed (`uv tool install vareri-agent`)");
    } else {
        executable = BREK_TRY(agent_paths::resolve(agent, machine.remote_opt()));
    }

    AgentLaunchSpec spec;
    spec.kind = agent;
    spec.env_prefix =
        fmt::format("export BREK_SESSION_ID={} BREK_SESSION={} BREK_MACHINE_ID={} && ", sid, q(session), q(machine_name));
    spec.folder = folder;
    spec.executable = executable;
    spec.probe = codex_probe(q(executable));
    spec.provider = provider.value_or("");
    if (task && !task->empty()) {
        const std::string path = fmt::format("{}/.brek-task-{}.md", folder, session);
        BREK_TRY_VOID(tmux::write_file(path, *task, machine));
        spec.task_file = path;
    }
    spec.full_permissions = full_permissions();
    log::info(kLog, "agent-session: '{}' starts {} with permission mode {}", session, agent,
              spec.full_permissions ? "full" : "ask");
    BREK_TRY_VOID(tmux::send_command(session, agent_launch_command(spec), machine));

    auto verified = verify_agent_session_started(session, machine, pacing);
    if (!verified) {
        agent_paths::invalidate(machine.remote() && machine.remote()->machine_id ? *machine.remote()->machine_id : "local",
                                agent);
        return std::unexpected(verified.error());
    }
    log::info(kLog, "agent-session: '{}' launched as {} ({} chars captured, apple={})", session, agent,
              verified->captured_chars, verified->verdict.value_or("none"));
    return StartedAgentSession{session, agent, verified->capture_excerpt, verified->verdict, verified->captured_chars};
}

Result<std::string> tool_start_agent_session(const json& arguments, const Caller& caller, const VerifyPacing& pacing) {
    auto session = string_arg(arguments, "session");
    if (!session) return fail("missing 'session'");
    auto cwd = string_arg(arguments, "cwd");
    if (!cwd) return fail("missing 'cwd'");
    const std::string agent = string_arg(arguments, "agent").value_or("claude");
    std::optional<std::string> task = string_arg(arguments, "task");
    if (task && task->empty()) task.reset();
    std::string chosen;
    if (auto m = string_arg(arguments, "machine_id"); m && !m->empty()) chosen = *m;
    else if (caller.origin_machine && !caller.origin_machine->empty()) chosen = *caller.origin_machine;
    const std::string machine = machine_id_new(chosen);
    if (machine == "local")
        if (auto refused = refuse_remote_caller(caller, "start_agent_session")) return fail(*refused);

    auto started = BREK_TRY(start_agent_session_impl(*session, *cwd, agent, machine, task,
                                                      string_arg(arguments, "provider"), pacing));

    std::optional<session_log::TmuxSessionRecord> row;
    if (auto r = session_log::find_session_by_name_and_machine(started.session, machine); r && *r) row = **r;
    else if (auto o = session_log::find_open_session_by_name_and_machine(started.session, machine); o && *o) row = **o;
    if (row) {
        const bool by_user = string_arg(arguments, "started_by") == "user";
        services().on_agent_started(row->id, caller.session_id, by_user, agent, task.value_or("(no task given)"));
        (void)session_log::set_delegated_by(row->id, std::nullopt);
    }

    json out = json::object();
    out["agent"] = started.agent;
    out["apple_verification"] = started.verdict ? json(*started.verdict) : json(nullptr);
    out["capture_excerpt"] = started.capture_excerpt;
    out["captured_chars"] = started.captured_chars;
    out["session"] = started.session;
    return with_machine_note(compact(out), caller, machine);
}

}  // namespace brek::session_tools
