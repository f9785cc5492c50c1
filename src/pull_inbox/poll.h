#pragma once
// The pull inboxes working by themselves: the "pull-inbox" thread claims due
// inboxes every 60 s, keeps them within their caps, polls each, stores the
// mail that passes the filter and wakes the owner (or the top-level Manager)
// about it. One poll runs at a time in the whole process.

#include "base/error.h"
#include "pull_inbox/fetch.h"
#include "pull_inbox/store.h"
#include "session_log/record.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brek::pull_inbox {

// What waking needs of the layers above; their start installs the real ones.
struct WakeServices {
    // Whether the session's pane runs its coding agent.
    std::function<bool(const session_log::TmuxSessionRecord&)> session_has_live_agent;
    // Starts the session's pane delivery worker unless it runs.
    std::function<void(int64_t session_id, const std::string& tmux_name, const std::string& machine_id)>
        ensure_pane_worker;
    struct Notice {
        std::optional<int64_t> from_session_id;
        std::string from_name;
        std::optional<std::string> from_machine;
        std::string kind;
        std::string title;
        std::string body;
        std::string topic;
    };
    // A notice to the user, routed as the notify-user tool routes it.
    std::function<Result<void>(const Notice&)> notify_user;
    // The current Manager among a project's rows (leave-out id 0 for none).
    std::function<std::optional<session_log::TmuxSessionRecord>(std::vector<session_log::TmuxSessionRecord>, int64_t)>
        current_manager;
};
// Until the layers above install theirs: a registered agent kind on an open
// row counts as live, no worker is started, and user notices fail.
WakeServices default_wake_services();
void set_wake_services(WakeServices services);
WakeServices wake_services();

// Mail text is outside text: control characters and anything that could pass
// for a delivery marker or a system notice are taken out before it reaches an agent.
std::string outside_text(std::string_view s);

std::string wake_text(const Inbox& inbox, const std::vector<Item>& items);
Result<std::vector<Inbox>> claim_due(sql::Connection& conn, double now);
std::string poll_and_apply(const Inbox& inbox);
void tick();
// Starts the thread once per process.
void start();

}  // namespace brek::pull_inbox
