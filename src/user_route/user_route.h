#pragma once
// Only a Manager reaches the user. A request for the user from any other
// agent (notify, speak, ring) goes as a card into its delegator's or its
// Manager's inbox; this module decides where, builds the card and the answer
// the tool gives the agent.

#include "base/error.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brek::user_route {

using session_log::TmuxSessionRecord;

struct UserRoute {
    struct User {};
    struct Delegator {
        TmuxSessionRecord session;
    };
    struct Manager {
        TmuxSessionRecord session;
    };
    std::variant<User, Delegator, Manager> to;

    bool is_user() const { return std::holds_alternative<User>(to); }
    // The session the card goes to (none for User).
    const TmuxSessionRecord* target() const;
};

bool is_manager_role(std::string_view role);
// The caller's row; the tool server passes the proven session id. Registry
// errors give none.
std::optional<TmuxSessionRecord> sender_record(std::optional<int64_t> session_id, const std::string& name,
                                               const std::optional<std::string>& machine);
UserRoute route_for(const std::optional<TmuxSessionRecord>& sender);
UserRoute route_with(const std::optional<TmuxSessionRecord>& sender, const std::optional<TmuxSessionRecord>& delegator,
                     const std::optional<TmuxSessionRecord>& manager);
std::string card_body(std::string_view label, std::string_view title, std::string_view text);
// The new inbox id, or "could not deliver to session ..." as the error.
Result<int64_t> send_card(const TmuxSessionRecord& from, const TmuxSessionRecord& to, const std::string& body);
nlohmann::ordered_json routed_reply(const UserRoute& route, const std::string& tool, int64_t inbox_id);

}  // namespace brek::user_route
