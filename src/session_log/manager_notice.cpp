#include "session_log/manager_notice.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "session_log/records.h"

namespace brek::session_log {

size_t project_got_manager(int64_t project_id, const TmuxSessionRecord& manager) {
    auto rows = sessions_for_project_id(project_id);
    if (!rows) return 0;
    const std::string name =
        manager.display_name && !manager.display_name->empty() ? *manager.display_name : manager.tmux_name;
    const std::string text = fmt::format(
        "[brek-system] Your project now has its own Manager: {}, P{}. `converse to_project_id: {}` reaches it instead "
        "of Brek; send your reports there.",
        name, project_id, project_id);
    size_t told = 0;
    for (const auto& row : *rows) {
        if (row.status == "closed" || row.id == manager.id) continue;
        agent_inbox::Message m;
        m.from_session = "brek";
        m.from_machine = "local";
        m.to_session = row.tmux_name;
        m.to_machine = row.machine_id;
        m.body = text;
        m.kind = "system_nudge";
        m.to_session_id = row.id;
        if (auto sent = agent_inbox::send(m); !sent) {
            log::warn("brek_core::manager_notice", "manager_notice: message to #{} failed: {}", row.id,
                      sent.error().message);
            continue;
        }
        ++told;
    }
    return told;
}

}  // namespace brek::session_log
