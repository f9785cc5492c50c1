#pragma once
// Everything this computer asks of another computer's Brek, and what it
// answers when another computer asks: one tool call on the peer's tool server
// (through the fleet node, else ssh running curl on the peer), whether a peer
// runs a Brek of its own, fleet-wide asks with a back-off per silent peer,
// relay addresses, relayed messages (sent and accepted), spawns handed to a
// peer's Brek, and transcript pages of sessions that run on another computer.

#include "agent_inbox/agent_inbox.h"
#include "base/error.h"
#include "remote_machine/remote_machine.h"
#include "session_log/record.h"
#include "session_snapshot/page.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::hub_relay {

// ---- relay addresses

// One session of another computer's registry: "relay:<machine>/<id>".
struct Address {
    std::string machine;
    int64_t id = 0;
    std::string text() const;
    bool operator==(const Address&) const = default;
};
std::optional<Address> parse_address(std::string_view text);
// "P<n>@<machine>": (project id, machine).
std::optional<std::pair<int64_t, std::string>> parse_project_address(std::string_view text);
// {"relay":{"home":..,"id":..}} of a reply address.
std::optional<std::string> meta_for(const std::optional<Address>& address);
// The reply address text that inbox metadata carries.
std::optional<std::string> reply_address(const std::optional<std::string>& meta);

// ---- tool calls on other computers

// One tools/call on the peer: through the fleet node, then over ssh when the peer has a route.
Result<std::string> call_peer_tool(const std::string& peer, const std::optional<remote_machine::RemoteMachine>& route,
                                   const std::string& tool, const nlohmann::json& arguments, double limit_seconds,
                                   bool flag = false);
// A tool's answer from another computer: its first text, and whether the tool failed there.
struct PeerAnswer {
    std::string text;
    bool is_error = false;
};
// One tools/call made for a caller of this computer whose owner reference rides
// in X-Brek-Owner-Ref: through the fleet node, then over ssh when the peer has a
// route. The tool's answer (a tool that failed there ran, and is not run again
// over ssh), or why the call could not be carried at all.
Result<PeerAnswer> carry_tool_call(const std::string& peer, const std::optional<remote_machine::RemoteMachine>& route,
                                   const std::string& tool, const nlohmann::json& arguments,
                                   const std::string& owner_ref, double limit_seconds);
// Whether the peer runs a Brek of its own (its name probe, cached for 60 s).
bool peer_runs_brek(const std::string& peer);
// One tool on one named peer with the arguments made for peers.
Result<std::string> call_peer_brek(const std::string& machine, const std::string& tool, const nlohmann::json& arguments);
// The tool on every peer that runs Brek at once; (peer, answer JSON or error text) in peer order.
std::vector<std::pair<std::string, Result<nlohmann::json>>> ask_peer_breks(const std::string& tool,
                                                                           const nlohmann::json& arguments);

// ---- relayed messages

Result<std::string> send_to_brek(const std::string& peer, const std::optional<std::string>& for_machine,
                                 const std::string& message, const session_log::TmuxSessionRecord& from,
                                 const std::optional<std::string>& message_id);
Result<std::string> send_to_address(const Address& address, const session_log::TmuxSessionRecord& from,
                                    const std::string& message, const std::optional<std::string>& message_id);
Result<std::string> send_to_project(const std::string& machine, int64_t project_id,
                                    const session_log::TmuxSessionRecord& from, const std::string& message,
                                    const std::optional<std::string>& message_id);
// The delivery worker's hand-over of an inbox message whose target lives on the hub Mac: the hub's inbox id.
Result<int64_t> forward_to_hub(const agent_inbox::InboxEntry& entry, int64_t inbox_id, const std::string& tmux_name,
                               int64_t old_id, const std::string& hub,
                               const std::optional<remote_machine::RemoteMachine>& route);
// A converse call with a relay object, from the peer named in "origin_machine": the receipt.
Result<std::string> accept(const nlohmann::json& arguments);

// ---- spawns on other computers

std::optional<std::string> spawn_peer_for(const std::string& machine);
std::optional<std::string> spawn_peer_with(const std::string& machine);
nlohmann::json peer_spawn_args(const nlohmann::json& arguments, const std::optional<std::string>& fleet_name,
                               const std::optional<session_log::TmuxSessionRecord>& caller, bool is_manager);
Result<std::string> delegate_on_peer(const std::string& peer, const nlohmann::json& arguments,
                                     const std::optional<session_log::TmuxSessionRecord>& caller, bool is_manager);
std::optional<int64_t> peer_session_id(std::string_view answer);
// The peer's relay_target description of its session, when it gives one with a tmux name.
std::optional<nlohmann::json> probe_target(const std::string& machine, int64_t session_id);

// ---- transcript pages

// The page from the session's own computer, or none (read this computer's copy).
std::optional<nlohmann::json> peer_transcript_page(const session_log::TmuxSessionRecord& session, int64_t limit,
                                                   double before, double after);
Result<std::string> serve_transcript_page(const nlohmann::json& arguments);
nlohmann::json page_json(const session_snapshot::SessionTranscriptPage& page);

namespace detail {
// Forgets the name-probe cache and every back-off.
void reset();
// The peer's tool server port that the ssh path posts to (54322 unless a test moves it).
void set_peer_mcp_port(uint16_t port);
// The time before which ask_peer_breks leaves the peer out, when it has one; and
// every such time moved into the past, as if the back-offs had run out.
std::optional<double> status_backoff(const std::string& peer);
void expire_backoffs();
}  // namespace detail

}  // namespace brek::hub_relay
