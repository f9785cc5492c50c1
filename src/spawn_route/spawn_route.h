#pragma once
// Three plain decisions of the hand-over of a spawn to another computer's
// Brek: which machine text names a peer to hand it to, whether a peer runs a
// Brek of its own (from its answer to the name probe), and whether an error
// shows that nothing serves the tool server there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brek::spawn_route {

// The trimmed machine when the spawn is for a fleet peer (and, when given, that peer runs Brek).
std::optional<std::string> spawn_peer(std::string_view machine, bool is_this_mac, bool is_fleet_peer,
                                      const std::function<bool(const std::string&)>& runs_brek = {});

// The peer's answer to "which Brek do you use": a name, no name, or an error text.
struct NameError {
    std::string text;
};
using NameAnswer = std::variant<std::optional<std::string>, NameError>;
bool runs_own_brek(std::string_view peer, const std::optional<std::string>& self_name, const NameAnswer& answer);

bool no_mcp_there(std::string_view error);

}  // namespace brek::spawn_route
