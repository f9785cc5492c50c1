#pragma once
// Messages between agent sessions: converse finds the one session a message
// is meant for, checks the sender may reach it, hands it to the inbox and
// waits for the recipient's pane to confirm it; interrupt presses Escape in a
// session's pane and gives it a correction as its next turn.

#include "base/error.h"
#include "session_log/record.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

enum class DirectTag { Quick, UserNamed, Emergency };
std::string_view tag_name(DirectTag tag);
// `direct` read from the arguments: none, a tag, or the refusal of an unknown one.
Result<std::optional<DirectTag>> tag_from_args(const nlohmann::json& arguments);
// "[direct: tag: why] message", or "[direct: tag] message" without a reason.
std::string tagged_body(DirectTag tag, std::string_view why, std::string_view message);
// The Manager's copy: "[cc: Brek -> target (session id), direct tag: why] " and the first 300 characters.
std::string cc_body(DirectTag tag, std::string_view why, std::string_view target_name, int64_t target_id,
                    std::string_view body);

// The addresses a name may hold.
struct RelayAddress {
    std::string machine;
    int64_t id = 0;
};
std::optional<RelayAddress> parse_relay_address(std::string_view text);                       // relay:<m>/<id>
std::optional<std::pair<int64_t, std::string>> parse_project_address(std::string_view text);  // P<n>@<m>
std::optional<std::string> parse_brek_address(std::string_view text);                         // brek@<m>, lower-cased

// What the Manager routing rules say about a message from one row to another.
struct RouteVerdict {
    enum class Kind { Allow, Direct, Refuse };
    Kind kind = Kind::Allow;
    std::string refusal;                   // Refuse
    std::optional<int64_t> manager_id;     // Direct: the project's Manager, who gets a copy
};

// The rules and the fleet hand-offs that live in modules above this one; each
// default is what a computer without a fleet and without routing rules does.
struct MessagingServices {
    std::function<RouteVerdict(const session_log::TmuxSessionRecord& from, const session_log::TmuxSessionRecord& to,
                               std::optional<DirectTag> tag)>
        route;
    // The copy to the Manager of a message let through by its direct tag.
    std::function<void(const session_log::TmuxSessionRecord& from, int64_t manager_id, const std::string& body)> send_cc;
    // A converse relayed by another machine's Brek (arguments with a `relay` object).
    std::function<Result<std::string>(const nlohmann::json& arguments, const Caller& caller)> relay_accept;
    std::function<Result<std::string>(const RelayAddress& address, const session_log::TmuxSessionRecord& from,
                                      const std::string& body, const std::optional<std::string>& message_id)>
        send_to_address;
    std::function<Result<std::string>(const std::string& machine, int64_t project_id,
                                      const session_log::TmuxSessionRecord& from, const std::string& body,
                                      const std::optional<std::string>& message_id)>
        send_to_project;
    // A message to Brek's own agent of a machine.
    std::function<Result<std::string>(const std::string& machine, const nlohmann::json& arguments, const Caller& caller)>
        converse_brek;
    // Whether a machine is a fleet peer, and whether that peer runs a Brek of its own.
    std::function<bool(const std::string& machine)> is_peer;
    std::function<bool(const std::string& machine)> peer_runs_brek;
    std::function<std::vector<std::string>()> peers;
    // The report-shape gate: nothing to pass, a replacement body, or a refusal.
    std::function<Result<std::optional<std::string>>(const session_log::TmuxSessionRecord& from,
                                                     const session_log::TmuxSessionRecord& to, const std::string& body)>
        report_gate;
    // Goal moves from the report lines of a body.
    std::function<void(int64_t from_id, const std::string& body, int64_t to_id)> apply_report;
};
void set_messaging_services(MessagingServices services);
// The installed services, each missing one replaced by its default.
MessagingServices messaging_services();
// Changes the installed services in place, keeping what other modules installed.
void update_messaging_services(const std::function<void(MessagingServices&)>& change);

Result<std::string> tool_converse(const nlohmann::json& arguments, const Caller& caller);

Result<std::string> tool_interrupt_session(const nlohmann::json& arguments, const Caller& caller);
// Escape in the target's pane, then (after 450 ms) the message as its next turn.
Result<std::string> interrupt_and_inject(int64_t target_id, const std::optional<std::string>& message,
                                         const std::string& caller_name, std::optional<int64_t> caller_id,
                                         const std::optional<std::string>& caller_machine);

namespace detail {
void reset_messaging_services();
}

}  // namespace brek::session_tools
