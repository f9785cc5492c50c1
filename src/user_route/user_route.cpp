#include "user_route/user_route.h"

#include "agent_inbox/agent_inbox.h"
#include "base/text.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/managers.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brek::user_route {
namespace {

bool open_other(const std::optional<TmuxSessionRecord>& row, int64_t sender_id) {
    return row && row->id != sender_id && row->status != "closed";
}

}  // namespace

const TmuxSessionRecord* UserRoute::target() const {
    if (auto* d = std::get_if<Delegator>(&to)) return &d->session;
    if (auto* m = std::get_if<Manager>(&to)) return &m->session;
    return nullptr;
}

bool is_manager_role(std::string_view role) {
    const std::string r = text::trim(role);
    return r == "manager" || r == "pm";
}

std::optional<TmuxSessionRecord> sender_record(std::optional<int64_t> session_id, const std::string& name,
                                               const std::optional<std::string>& machine) {
    if (session_id) {
        int64_t id = *session_id;
        if (id > 0)
            if (auto ro = session_log::shared_ro())
                if (auto canonical = session_log::canonical_session_id_in(*ro, id)) id = *canonical;
        auto row = session_log::load_session(id);
        if (!row) return std::nullopt;
        return std::move(*row);
    }
    const std::string trimmed = text::trim(name);
    if (trimmed.empty() || trimmed == "unknown") return std::nullopt;
    std::string on = machine ? text::trim(*machine) : std::string();
    if (on.empty()) on = "local";
    auto ro = session_log::shared_ro();
    if (!ro) return std::nullopt;
    auto found = session_log::lookup_caller_by_name_in(*ro, trimmed, on);
    if (!found) return std::nullopt;
    return std::move(*found).unique();
}

UserRoute route_with(const std::optional<TmuxSessionRecord>& sender, const std::optional<TmuxSessionRecord>& delegator,
                     const std::optional<TmuxSessionRecord>& manager) {
    if (!sender || is_manager_role(sender->role)) return {UserRoute::User{}};
    if (open_other(delegator, sender->id)) return {UserRoute::Delegator{*delegator}};
    if (open_other(manager, sender->id)) return {UserRoute::Manager{*manager}};
    return {UserRoute::User{}};
}

UserRoute route_for(const std::optional<TmuxSessionRecord>& sender) {
    if (!sender || is_manager_role(sender->role)) return {UserRoute::User{}};
    std::optional<TmuxSessionRecord> delegator;
    if (auto d = session_log::live_delegator(sender->id); d && *d) delegator = std::move(**d);
    std::optional<TmuxSessionRecord> manager;
    if (sender->project_id)
        if (auto e = session_log::effective_manager_of_project(*sender->project_id); e && *e)
            manager = std::move((*e)->manager);
    if (!manager)
        if (auto top = session_log::brek_project_id(); top && *top)
            if (auto rows = session_log::sessions_for_project_id(**top); rows)
                manager = session_log::current_manager(std::move(*rows), 0);
    return route_with(sender, delegator, manager);
}

std::string card_body(std::string_view label, std::string_view title_in, std::string_view text_in) {
    const std::string title = text::trim(title_in);
    const std::string body = text::trim(text_in);
    if (title.empty() || body.starts_with(title)) return fmt::format("[{}] {}", label, body);
    if (body.empty()) return fmt::format("[{}] {}", label, title);
    return fmt::format("[{}] {}: {}", label, title, body);
}

Result<int64_t> send_card(const TmuxSessionRecord& from, const TmuxSessionRecord& to, const std::string& body) {
    agent_inbox::Message m;
    m.from_session = from.tmux_name;
    m.from_machine = from.machine_id;
    m.to_session = to.tmux_name;
    m.to_machine = to.machine_id;
    m.body = body;
    m.kind = "message";
    m.from_session_id = from.id;
    m.to_session_id = to.id;
    auto id = agent_inbox::send(m);
    if (!id) return fail(fmt::format("could not deliver to session {} ({}): {}", to.id, to.tmux_name, id.error().message));
    return *id;
}

nlohmann::ordered_json routed_reply(const UserRoute& route, const std::string& tool, int64_t inbox_id) {
    nlohmann::ordered_json out;
    const TmuxSessionRecord* to = route.target();
    if (!to) {
        out["status"] = "user";
        return out;
    }
    const char* who = std::holds_alternative<UserRoute::Delegator>(route.to) ? "your delegator" : "your Manager";
    out["inbox_id"] = inbox_id;
    out["note"] = fmt::format(
        "Only Managers reach the user. This went to {}, session {} ({}), as a message. It decides or asks the user; its "
        "answer comes back to you by converse.",
        who, to->id, to->tmux_name);
    out["status"] = "routed_to_manager";
    out["to"] = to->tmux_name;
    out["to_session_id"] = to->id;
    out["tool"] = tool;
    return out;
}

}  // namespace brek::user_route
