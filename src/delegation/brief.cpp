// The first message of a delegated session and the roll call of a new Manager.

#include "delegation/delegation.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "house_rules/house_rules.h"
#include "role_docs/role_docs.h"
#include "role_split/role_split.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/manager_notice.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace brek::delegation {

namespace {

constexpr const char* kLog = "brek_core::mcp_handler";

constexpr std::string_view kHeaderFallback =
    "_Engineer on project {proj}. 🔧 Before you start, read **How we work here** at the bottom of this message — use "
    "Brek's tools (code_search / delegate / converse / research), not the native Claude Code equivalents._";

constexpr std::string_view kGenericFooter =
    "\n\n---\n**Reporting back: report to your delegator, not to the user.** Another session started you, so your "
    "reports go to it. When you finish this task or hit a hard blocker, report the outcome to your delegator via "
    "`brek_converse` — a delegated session does NOT auto-notify whoever spawned it. Use `search_sessions` to find "
    "them, then send a one-line status plus the key file:lines you changed. Where the guide below says to report to "
    "the user, report to your delegator instead.";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string roll_call_body(int64_t manager_id, const std::string& display, const std::string& project) {
    const auto reply = session_log::reply_to(manager_id);
    const std::string arg = std::holds_alternative<session_log::ReplyTo::Project>(reply.target)
                                ? fmt::format("to_project_id={}", std::get<session_log::ReplyTo::Project>(reply.target).id)
                                : fmt::format("to_session_id={}", manager_id);
    return fmt::format(
        "[brek-system] 👔 {} ({}) is now the Manager for project \"{}\". Report your status, blockers, and completed "
        "work to them — reply with `converse` ({}).",
        display, reply.label(), project, arg);
}

size_t manager_roll_call(const std::string& tmux_name, const std::string& machine, int64_t session_id,
                         const std::string& display, const std::string& project) {
    if (session_id <= 0) return 0;
    std::optional<session_log::TmuxSessionRecord> manager;
    if (auto row = session_log::load_session(session_id); row && *row) manager = std::move(**row);
    if (!manager)
        if (auto row = session_log::find_session_by_name_and_machine(tmux_name, machine); row && *row)
            manager = std::move(**row);
    if (!manager || !manager->project_id) return 0;
    auto rows = session_log::sessions_for_project_id(*manager->project_id);
    if (!rows) return 0;
    const std::string body = roll_call_body(manager->id, display, project);
    size_t told = 0;
    for (const auto& row : *rows) {
        if (row.status == "closed" || row.id == manager->id || row.tmux_name == manager->tmux_name) continue;
        // Plain terminals have no agent to read a roll call.
        if (!row.agent_kind || row.agent_kind->empty()) continue;
        agent_inbox::Message m;
        m.from_session = manager->tmux_name;
        m.from_machine = manager->machine_id;
        m.to_session = row.tmux_name;
        m.to_machine = row.machine_id;
        m.body = body;
        m.kind = "message";
        m.from_session_id = manager->id;
        m.to_session_id = row.id;
        if (agent_inbox::send(m)) ++told;
    }
    return told;
}

std::string delegate_brief_header(const std::string& project) {
    const std::string text =
        role_split::bundled_default_in(role_split::bundle_defaults_dir(), "brief-header.md", kHeaderFallback);
    return replace_all(std::string(text::trim_end_unicode(text)), "{proj}", project);
}

std::string report_back_footer(std::optional<int64_t> caller_id) {
    if (!caller_id) return std::string(kGenericFooter);
    const auto reply = session_log::reply_to(*caller_id);
    std::string label, target;
    if (auto* p = std::get_if<session_log::ReplyTo::Project>(&reply.target)) {
        label = reply.label();
        target = fmt::format("to_project_id: {}", p->id);
    } else {
        label = fmt::format("session {}", *caller_id);
        target = fmt::format("to_session_id: {}", *caller_id);
    }
    return fmt::format(
        "\n\n---\n**Reporting back: report to your delegator, {}, not to the user.** {} started you, so your reports go "
        "to it. When you finish this task or hit a hard blocker, call `brek_converse` with {} with a one-line status "
        "plus the key file:lines you changed — a delegated session does NOT auto-notify whoever spawned it. Your "
        "`notify_user` is delivered to {}, not the user's Dashboard; where the guide below says to report to the user, "
        "report to {} instead. Use `await_human` only when only a human can unblock you (a secret, a permission "
        "prompt).",
        label, label, target, label, label);
}

std::string relay_report_back_footer(const std::string& home, int64_t home_id) {
    const std::string address = fmt::format("relay:{}/{}", home, home_id);
    return fmt::format(
        "\n\n---\n**Reporting back: report to your delegator, session {} on {}, not to the user.** It started you from "
        "another Mac. When you finish this task or hit a hard blocker, call `brek_converse` with session: \"{}\" with a "
        "one-line status plus the key file:lines you changed — a delegated session does NOT auto-notify whoever "
        "spawned it. Where the guide below says to report to the user, report there instead. Use `await_human` only "
        "when only a human can unblock you (a secret, a permission prompt).",
        home_id, home, address);
}

std::string compose_brief(const BriefInput& in) {
    const auto ctx = house_rules::RuleCtx::for_new_session(in.project, in.machine, in.session);
    if (in.manager) return role_docs::manager_briefing_for(in.project, in.task_text, ctx);

    std::string footer;
    if (in.origin && in.origin->home && in.origin->home_id) {
        footer = relay_report_back_footer(*in.origin->home, *in.origin->home_id);
    } else {
        if (!in.caller_id)
            log::warn(kLog,
                      "tool_delegate: caller session id unresolved (no from_session_id arg, no $BREK_SESSION_ID) — "
                      "appending generic report-back footer without an explicit id");
        footer = report_back_footer(in.caller_id);
    }
    std::string manager_line;
    if (auto address = in.origin ? in.origin->manager_address() : std::nullopt)
        manager_line = fmt::format(
            "**Your Manager:** project {}, on another Mac. Reach it with `converse session: \"{}\"` (a bare "
            "to_project_id names a project of this Mac).",
            *address, *address);
    else
        manager_line = session_log::manager_notice::manager_line(in.project_id);
    return fmt::format("{}\n\n{}{}\n\n{}\n\n---\n\n{}", delegate_brief_header(in.project), in.task_text, footer,
                       manager_line, role_docs::engineer_briefing_for(in.project, ctx));
}

std::optional<std::string> SpawnOrigin::manager_address() const {
    if (!project_id || !home) return std::nullopt;
    return fmt::format("P{}@{}", *project_id, *home);
}

}  // namespace brek::delegation
