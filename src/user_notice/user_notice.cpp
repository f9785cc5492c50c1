#include "user_notice/user_notice.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "receipts/receipts.h"
#include "session_log/delegation.h"
#include "session_log/manager_watch.h"
#include "user_route/user_route.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <algorithm>

namespace brek::user_notice {
namespace {

constexpr const char* kLog = "brek_core::mcp_handler";
constexpr const char* kComm = "brek::comm";

Hook<DashboardSink> s_dashboard;

bool returns_to_delegator(std::string_view kind) {
    static constexpr std::array<std::string_view, 5> kKinds{"idle", "build", "report", "generic", "claude-stop"};
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

std::string kept_for_delegator(int64_t delegator_id) {
    return fmt::format(
        "Not raised on the user's Dashboard: this session was started by session {} through delegate.", delegator_id);
}

Result<std::string> raise_on_dashboard(DashboardNotice notice) {
    auto sink = s_dashboard.get();
    if (!sink)
        return fail("notification not delivered: the desktop app is not running and no remote subscribers are "
                    "listening (notification dropped)");
    DashboardReply reply = BREK_TRY((*sink)(notice));
    std::string to;
    if (reply.desktop) to = "desktop app";
    if (reply.subscribers > 0) {
        if (!to.empty()) to += " + ";
        to += fmt::format("{} remote subscriber(s)", reply.subscribers);
    }
    if (to.empty())
        return fail("notification not delivered: the desktop app is not running and no remote subscribers are "
                    "listening (notification dropped)");
    std::string receipt;
    if (reply.receipt)
        receipt = fmt::format(" Read receipt: {} (delivery_status receipt:\"{}\").", *reply.receipt, *reply.receipt);
    return fmt::format("Notification delivered to {}.{}", to, receipt);
}

}  // namespace

Hook<DashboardSink>& dashboard_hook() { return s_dashboard; }

std::optional<std::pair<TmuxSessionRecord, TmuxSessionRecord>> delegated_sender(
    std::optional<int64_t> sender_id, const std::string& name, const std::optional<std::string>& machine,
    const std::string& kind) {
    if (!returns_to_delegator(kind)) return std::nullopt;
    auto sender = user_route::sender_record(sender_id, name, machine);
    if (!sender) return std::nullopt;
    auto delegator = session_log::live_delegator(sender->id);
    if (!delegator || !*delegator) return std::nullopt;
    return std::pair(std::move(*sender), std::move(**delegator));
}

Result<std::string> report_to_delegator(const TmuxSessionRecord& sender, const TmuxSessionRecord& delegator,
                                        const std::string& title, const std::string& body) {
    agent_inbox::Message m;
    m.from_session = sender.tmux_name;
    m.from_machine = sender.machine_id;
    m.to_session = delegator.tmux_name;
    m.to_machine = delegator.machine_id;
    m.body = user_route::card_body("notify_user", title, body);
    m.kind = "message";
    m.from_session_id = sender.id;
    m.to_session_id = delegator.id;
    if (auto sent = agent_inbox::send(m); !sent)
        return fail(fmt::format("could not deliver to your delegator (session {}): {}", delegator.id,
                                sent.error().message));
    return fmt::format(
        "Delivered to your delegator, session {} ({}), not the user's Dashboard: a session started through delegate "
        "reports to the session that started it.",
        delegator.id, delegator.tmux_name);
}

Result<std::string> dispatch_notify_user_from(std::optional<int64_t> sender_id, const std::string& name,
                                              const std::optional<std::string>& machine, const std::string& kind,
                                              const std::string& title, const std::string& body,
                                              const std::string& source) {
    if (auto delegated = delegated_sender(sender_id, name, machine, kind)) {
        log::info(kComm, "notify: {} (session {}) was delegated by session {}; {} kept off the Dashboard: {}", name,
                  delegated->first.id, delegated->second.id, kind, title);
        return kept_for_delegator(delegated->second.id);
    }
    auto sender = user_route::sender_record(sender_id, name, machine);
    auto route = user_route::route_for(sender);
    if (const TmuxSessionRecord* to = route.target()) {
        if (kind == "human-gate" && sender) {
            // The Manager learns that its agent waits for a person; the notice's answer does not hang on it.
            if (auto sent = user_route::send_card(*sender, *to, user_route::card_body("waiting", title, body)); !sent)
                log::warn(kLog, "notify: {}", sent.error().message);
        }
        log::info(kComm, "notify: {} is not a Manager; {} kept off the Dashboard (its Manager is session {}): {}", name,
                  kind, to->id, title);
        return fmt::format(
            "Not raised on the user's Dashboard: only Managers reach the user. Report to session {} ({}) by converse.",
            to->id, to->tmux_name);
    }
    if (kind != "human-gate") {
        if (auto seen = receipts::seen_recently(sender ? std::optional(sender->id) : std::nullopt, title, body)) {
            log::info(kComm, "notify: {} {} not repeated: {}", name, kind, *seen);
            return *seen;
        }
    }
    DashboardNotice notice;
    notice.session_id = sender ? std::optional(sender->id) : sender_id;
    notice.name = name;
    notice.machine = machine;
    notice.kind = kind;
    notice.title = title;
    notice.body = body;
    notice.source = source;
    return raise_on_dashboard(std::move(notice));
}

Result<std::string> dispatch_notify_user(const std::string& name, const std::optional<std::string>& machine,
                                         const std::string& kind, const std::string& title, const std::string& body,
                                         const std::string& source) {
    return dispatch_notify_user_from(std::nullopt, name, machine, kind, title, body, source);
}

Result<std::string> tool_notify_user(const nlohmann::json& arguments, std::optional<int64_t> caller) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = arguments.find(key);
        if (it == arguments.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto title = text_arg("title");
    if (!title) return fail("missing 'title'");
    const auto body = text_arg("body");
    if (!body) return fail("missing 'body'");
    if (title->starts_with("brek-manager-reply:")) return fail("System Manager replies are no longer supported.");
    if (text::trim(*title).empty()) return fail("'title' is empty");
    if (text::trim(*body).empty()) return fail("'body' is empty");

    // The sender is the proven caller alone: a claimed name or id would let any
    // process speak to the user as a Manager, or into another session's Manager.
    std::optional<TmuxSessionRecord> sender;
    if (caller) sender = user_route::sender_record(*caller, "", std::nullopt);
    const std::string name = sender ? sender->tmux_name : "unknown";
    std::optional<std::string> machine;
    if (auto m = text_arg("from_machine"); m && !text::trim(*m).empty()) machine = text::trim(*m);
    if (sender && machine) {
        const std::string claimed = *machine == "host" ? "local" : *machine;
        if (claimed != sender->machine_id)
            return fail(fmt::format("from_machine '{}' does not match session {} on '{}'", *machine, sender->id,
                                    sender->machine_id));
    }
    const std::string kind = text_arg("kind").value_or("") == "human-gate" ? "human-gate" : "report";

    if (sender)
        session_log::manager_watch::on_agent_reported_to(sender->id, kind == "human-gate" ? "blocked" : "done",
                                                         fmt::format("{}: {}", *title, *body), std::nullopt);

    auto route = user_route::route_for(sender);
    if (sender && route.target()) {
        int64_t inbox_id = BREK_TRY(
            user_route::send_card(*sender, *route.target(), user_route::card_body("notify_user", *title, *body)));
        return user_route::routed_reply(route, "notify_user", inbox_id).dump();
    }
    if (auto delegated = delegated_sender(sender ? std::optional(sender->id) : std::nullopt, name, machine, kind))
        return report_to_delegator(delegated->first, delegated->second, *title, *body);
    return dispatch_notify_user_from(sender ? std::optional(sender->id) : std::nullopt, name,
                                     machine ? machine : sender ? std::optional(sender->machine_id) : std::nullopt,
                                     kind, *title, *body, fmt::format("brek.notify_user.{}", name));
}

}  // namespace brek::user_notice
