#pragma once
// The Manager routing rule: Brek (the top-level Manager agent) talks to a
// project's Manager, not to its engineers, unless it tags the message direct
// ("quick", "user_named" or "emergency"); a tagged message goes through and
// the Manager gets a copy. Nobody else is held back by it. The rules are
// plain functions; the checks read the registry, and for a session on another
// computer ask that computer what the session is.

#include "base/error.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brek::manager_route {

struct Party {
    std::optional<int64_t> project_id;
    std::string tmux_name;
    std::string machine;
    std::string role;
    int64_t session_id = 0;
    static Party from(const session_log::TmuxSessionRecord& row);
};

enum class Tag { Quick, UserNamed, Emergency };
std::optional<Tag> parse_tag(std::string_view text);
std::string_view tag_name(Tag tag);

struct Allow {};
struct Direct {
    Party manager;
    Tag tag;
};
struct Refuse {
    Party manager;
    std::string text;
};
using Verdict = std::variant<Allow, Direct, Refuse>;

bool is_manager_role(std::string_view role);
bool is_brek(const Party& party, std::optional<int64_t> brek_manager_id, std::optional<int64_t> brek_project_id);
Verdict verdict(bool sender_is_brek, const Party& target, const std::optional<Party>& live_manager,
                std::optional<int64_t> brek_manager_id, std::optional<Tag> tag);
std::string refusal_text(const Party& target, const Party& manager);
std::string tagged_body(Tag tag, std::string_view reason, std::string_view body);
std::string cc_body(Tag tag, std::string_view reason, const Party& target, std::string_view body);

// `direct` and `why` of a tool call: none, (tag, reason), or the refusal of an unknown tag.
Result<std::optional<std::pair<Tag, std::string>>> tag_from_args(const nlohmann::json& arguments);
std::optional<Party> live_manager(std::optional<int64_t> project_id);
Verdict check_row(const session_log::TmuxSessionRecord& sender, const session_log::TmuxSessionRecord& target,
                  std::optional<Tag> tag);
Verdict check_relay(const session_log::TmuxSessionRecord& sender, const std::string& fleet_name, int64_t session_id,
                    std::optional<Tag> tag);
std::optional<std::string> machine_for_fleet(std::string_view fleet_name, std::string_view machine_uuid);
std::optional<std::string> machine_in_config(const nlohmann::json& config, std::string_view fleet_name,
                                             std::string_view machine_uuid);
// The copy to the Manager, through the hub's own send.
void send_cc(const session_log::TmuxSessionRecord& sender, const Party& manager, const std::string& text);
// A session of this computer described for a peer: id, tmux_name, role, status.
Result<nlohmann::json> describe_local(int64_t session_id);

}  // namespace brek::manager_route
