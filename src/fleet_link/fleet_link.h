#pragma once
// The core's client of this computer's fleet node: it reads the node's roster
// and self files to know the fleet (our fleet name, the peers, the hubs and the
// key the node addresses each member by), and relays one tool call to another
// computer's tool server through the node's control socket. Nothing is kept
// between calls: every operation reads the files anew and opens its own
// connection, so any thread may call any of them.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::fleet_link {

// ~/.brek/fleet, or none when HOME is not set.
std::optional<std::filesystem::path> fleet_dir();
// The file's JSON, or none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// This computer's fleet name (self.json "name", when not empty).
std::optional<std::string> self_name();
// The static key of the one roster entry named exactly `name`.
std::optional<std::string> member_key(std::string_view name);
// The name this computer gives itself to a peer: its fleet name, else its host name
// (without ".local"). Never empty: a call that named no origin would read as one
// made on the peer itself.
std::string sender_name();
// The other members' names, trimmed, unique, in roster order.
std::vector<std::string> peers();
bool is_peer(std::string_view name);
// The names of the members with a rendezvous address (this computer included).
std::vector<std::string> hub_names();

// One JSON-RPC request on the peer's tool server; its response, or a sentence saying why not.
Result<nlohmann::json> rpc_on(std::string_view peer, const nlohmann::json& request, std::string_view owner_ref,
                              std::chrono::nanoseconds timeout);
// A tools/call on the peer: (is_error, text); relay failures are error outcomes.
std::pair<bool, std::string> call_tool_on(std::string_view peer, std::string_view tool, const nlohmann::json& arguments,
                                          std::string_view owner_ref, std::chrono::nanoseconds timeout);
// The fleet name the peer's Brek gives for itself (none when it gives none).
Result<std::optional<std::string>> brek_name_on(std::string_view peer, std::chrono::nanoseconds timeout);
// The sentence for an answer that is not HTTP 200.
std::string status_error(std::string_view peer, const nlohmann::json& reply, std::string_view body);

// "<machine>/id:<n>" to the owner "id:<n>" of an open session of that machine here, or the refusal.
// Any other reference ("<machine>/<tmux native id>@<creation time>") names the one open session it matches.
Result<std::string> owner_for_ref(std::string_view ref);
// The reference of the owner "id:<n>": "<machine>/<tmux native id>@<creation time>", this Mac
// named by its fleet name; none when the session or its tmux identity is unknown.
std::optional<std::string> owner_ref_for(std::string_view owner);

// An optional sign and decimal digits, nothing else, within 64 bits: the numbers
// of owner references and relay addresses.
std::optional<int64_t> signed_decimal(std::string_view text);

// The longest reply line read from the node: a node that sends more is not answering a tool call.
inline constexpr size_t kMaxReplyLine = size_t{16} << 20;

}  // namespace brek::fleet_link
