#pragma once
// Notices for the user. Only a project's Manager reaches the user's Dashboard;
// an engineer's notice becomes a card in its Manager's or delegator's inbox,
// and a delegated session's report goes back to the session that delegated it.
// The notify tool and the notices the core raises by itself share one road.

#include "base/error.h"
#include "base/hook.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brek::user_notice {

using session_log::TmuxSessionRecord;

// A notice on its way to the Dashboard (the hub's notify request).
struct DashboardNotice {
    std::optional<int64_t> session_id;
    std::string name;
    std::optional<std::string> machine;
    std::string kind;
    std::string title;
    std::string body;
    std::string source;
};

// What the hub answered: who took the notice, and its read receipt.
struct DashboardReply {
    bool desktop = false;
    uint64_t subscribers = 0;
    std::optional<std::string> receipt;
};

// The hub's notify request, filled by the layer that runs the hub. Empty: no
// desktop app and no subscribers can take a notice. The error is the hub's text.
using DashboardSink = Result<DashboardReply>(const DashboardNotice&);
Hook<DashboardSink>& dashboard_hook();

// The notify tool. `caller` is the session the tool server proved (none for a
// caller it could not prove); ids written into the arguments are not read.
Result<std::string> tool_notify_user(const nlohmann::json& arguments, std::optional<int64_t> caller);

// The shared road for notices the core raises itself (and the tool's Dashboard case).
Result<std::string> dispatch_notify_user_from(std::optional<int64_t> sender_id, const std::string& name,
                                              const std::optional<std::string>& machine, const std::string& kind,
                                              const std::string& title, const std::string& body,
                                              const std::string& source);
Result<std::string> dispatch_notify_user(const std::string& name, const std::optional<std::string>& machine,
                                         const std::string& kind, const std::string& title, const std::string& body,
                                         const std::string& source);

// The sender's row and its live delegator's row, for the notice kinds a
// delegated session sends back to its delegator ("idle", "build", "report",
// "generic", "claude-stop"); nothing otherwise.
std::optional<std::pair<TmuxSessionRecord, TmuxSessionRecord>> delegated_sender(
    std::optional<int64_t> sender_id, const std::string& name, const std::optional<std::string>& machine,
    const std::string& kind);

// A delegated session's notice as one message in its delegator's inbox; the text that says so, or why it could not go.
Result<std::string> report_to_delegator(const TmuxSessionRecord& sender, const TmuxSessionRecord& delegator,
                                        const std::string& title, const std::string& body);

}  // namespace brek::user_notice
