#include "session_log/manager_notice.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace brek::session_log {
namespace {

constexpr std::string_view kTarget = "brek_core::manager_notice";

struct ToldSet {
    std::mutex mutex;
    std::set<manager_notice::Told> told;
};

ToldSet& told_set() {
    static ToldSet s;
    return s;
}

const std::string& name_of(const TmuxSessionRecord& row) {
    return row.display_name && !row.display_name->empty() ? *row.display_name : row.tmux_name;
}

}  // namespace

namespace manager_notice {

bool first_time(const Told& told) {
    auto& s = told_set();
    std::lock_guard lock(s.mutex);
    return s.told.insert(told).second;
}

bool send(const TmuxSessionRecord& to, const std::string& text) {
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = to.tmux_name;
    m.to_machine = to.machine_id;
    m.body = text;
    m.kind = "system_nudge";
    m.to_session_id = to.id;
    if (auto sent = agent_inbox::send(m); !sent) {
        log::warn(kTarget, "manager_notice: message to #{} failed: {}", to.id, sent.error().message);
        return false;
    }
    return true;
}

std::string manager_line_from(std::optional<int64_t> project_id, const std::optional<EffectiveManager>& manager) {
    if (!project_id || !manager)
        return "**Your Manager:** no Manager is open for this project right now. Report to your delegator if you have "
               "one, else to the user.";
    const int64_t p = *project_id;
    const std::string& name = name_of(manager->manager);
    if (!manager->top_level_stands_in)
        return fmt::format("**Your Manager:** {}, Manager P{} of this project. Reach it with `converse to_project_id: "
                           "{}`. Your reports go there, and your Manager answers each one.",
                           name, p, p);
    return fmt::format("**Your Manager:** this project has no Manager of its own, so Brek, the top-level Manager "
                       "(session {}, P{}), manages it. Reach it with `converse to_project_id: {}`: this project's ID "
                       "reaches Brek now, and its own Manager once it has one. Your reports go there, and your Manager "
                       "answers each one.",
                       name, manager->project_id, p);
}

std::string manager_line(std::optional<int64_t> project_id) {
    std::optional<EffectiveManager> manager;
    if (project_id)
        if (auto found = effective_manager_of_project(*project_id); found) manager = std::move(*found);
    return manager_line_from(project_id, manager);
}

bool maybe_tell_manager(const TmuxSessionRecord& session) {
    if (session.role == "pm" || session.role == "manager" || !session.project_id) return false;
    auto found = effective_manager_of_project(*session.project_id);
    if (!found || !*found) return false;
    const auto& manager = **found;
    if (manager.manager.id == session.id) return false;
    if (!first_time({session.id, manager.manager.id, manager.top_level_stands_in})) return false;
    return send(session, "[brek-system] " + manager_line_from(session.project_id, *found));
}

namespace detail {
void forget_told() {
    auto& s = told_set();
    std::lock_guard lock(s.mutex);
    s.told.clear();
}
}  // namespace detail

}  // namespace manager_notice

size_t project_got_manager(int64_t project_id, const TmuxSessionRecord& manager) {
    auto rows = sessions_for_project_id(project_id);
    if (!rows) return 0;
    const std::string text = fmt::format(
        "[brek-system] Your project now has its own Manager: {}, P{}. `converse to_project_id: {}` reaches it instead "
        "of Brek; send your reports there.",
        name_of(manager), project_id, project_id);
    size_t told = 0;
    for (const auto& row : *rows) {
        if (row.status == "closed" || row.id == manager.id) continue;
        if (!manager_notice::send(row, text)) continue;
        (void)manager_notice::first_time({row.id, manager.id, false});
        ++told;
    }
    return told;
}

}  // namespace brek::session_log
