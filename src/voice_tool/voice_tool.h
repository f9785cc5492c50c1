#pragma once
// The voice tool: how an agent session talks to the user by voice. It is a
// careful client of the local voice bridge: it works out who the caller is as
// a voice owner, turns a request from a session below a Manager into a card
// for that Manager, carries the call to the Mac that holds the voice, and
// words the bridge's answer for the agent. Also: the computer's voice choice,
// and handing back what a closing, resting or handed-over session holds.
//
// The caller is always the proven one: a session id that a front door proved,
// or, for a call carried here from another Mac, the owner reference of the
// authenticated fleet header. Nothing the agent writes into its arguments
// names the caller.

#include "base/error.h"
#include "base/hook.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::voice_tool {

// Who calls, as the tool server proved it.
struct VoiceCaller {
    // The calling session (canonical id), only when a front door proved it.
    std::optional<int64_t> session_id;
    // Only on a call carried from another Mac: the original caller's owner
    // reference, from the authenticated fleet header.
    std::optional<std::string> owner_ref;
    // The Mac that carried the call here (empty for a call made on this Mac).
    std::string origin_machine;
    bool proven = false;
};

// ---- The bridge -------------------------------------------------------------

struct BridgeReply {
    int status = 0;
    std::string body;
};

// BREK_VOICE_BRIDGE_URL as it stands, else http://127.0.0.1:8460.
std::string voice_bridge_base();
// One exchange with the bridge within `limit`; the error is the HTTP client's
// description of why no answer came.
Result<BridgeReply> bridge_get(std::string_view url, std::chrono::milliseconds limit);
Result<BridgeReply> bridge_post(std::string_view url, const nlohmann::json& body, std::chrono::milliseconds limit);
// POST {base}/floor/release (5 s): the reply JSON ({} when not JSON) below
// status 400; {"http_status": S, "result": ..} from 400 on (still a success);
// "voice-bridge unreachable: .." when no answer came.
Result<nlohmann::json> voice_bridge_post(std::string_view base, const nlohmann::json& body);

// ---- Owners -----------------------------------------------------------------

// What the owner resolution and the fleet need from the layers above; each
// has a default fit for a Mac on its own.
struct Services {
    // An owner text to the open session that owns it (canonical id), or why not.
    std::function<Result<int64_t>(const std::string& owner)> resolve_voice_owner;
};
Hook<Services>& services_hook();
// The installed resolver, or the registry's own: "id:<n>" of an open session.
Result<int64_t> resolve_voice_owner(const std::string& owner);

// The voice owner of the caller: the fleet's local owner for a carried call's
// owner reference, else "id:<n>" for the proven session; an error otherwise.
Result<std::string> voice_owner_for_call(const VoiceCaller& caller);
// "<machine>/id:<n>" for a carried call whose owner reference names a machine
// and whose arguments carry origin_owner "id:<n>"; none otherwise.
std::optional<std::string> voice_origin_for_call(const VoiceCaller& caller, const nlohmann::json& arguments);
// "id:<n>" for a session of this registry to its fleet-wide reference
// "<machine>/<tmux native id>@<tmux creation>"; none when it has none.
std::optional<std::string> owner_to_ref(std::string_view owner);

// ---- The fleet link ---------------------------------------------------------

// A tool answer from another Mac: its first text, and whether it is an error.
struct CarriedAnswer {
    std::string text;
    bool is_error = false;
};

struct FleetLink {
    // This Mac's fleet name; none when it is not in a fleet.
    std::function<std::optional<std::string>()> self_name;
    // An owner reference that arrived with a carried call to "id:<n>" here, or why not.
    std::function<Result<std::string>(const std::string& ref)> owner_for_ref;
    // Calls a tool on another Mac as the origin reference; the error: the call could not be made.
    std::function<Result<CarriedAnswer>(const std::string& machine, const std::string& tool,
                                        const nlohmann::json& arguments, const std::string& origin_ref,
                                        std::chrono::seconds limit)>
        call_tool_on;
};
Hook<FleetLink>& fleet_link_hook();
// The installed link, each missing part replaced by its default.
FleetLink fleet_link();

// The fleet carry over HTTP: one JSON-RPC tools/call to a peer's tool
// endpoint, with this Mac's name and the origin reference in the fleet headers.
Result<CarriedAnswer> post_tool_call(std::string_view endpoint, const std::string& origin_machine,
                                     const std::string& tool, const nlohmann::json& arguments,
                                     const std::string& origin_ref, std::chrono::seconds limit);
// The receiving end, for a peer the fleet layer has authenticated: the owner
// reference comes from its header only (one in the arguments is dropped), and
// the call runs as relayed for the origin Mac. The JSON-RPC answer text.
std::optional<std::string> handle_carried_call(std::string_view request, std::string_view origin_machine,
                                               std::string_view owner_ref);
// The fleet header's owner reference of the carried call this thread is
// handling; none elsewhere (an owner_ref in a relayed call's arguments alone
// names nobody, whoever wrote it).
std::optional<std::string> carried_owner_ref();
// Sets carried_owner_ref() for the life of one carried call on this thread.
// Only a front door that knows the call came through the fleet (the fleet
// node vouched for it) makes one; a local process never names an owner.
class CarriedOwnerRef {
public:
    explicit CarriedOwnerRef(std::optional<std::string> ref);
    ~CarriedOwnerRef();
    CarriedOwnerRef(const CarriedOwnerRef&) = delete;
    CarriedOwnerRef& operator=(const CarriedOwnerRef&) = delete;

private:
    std::optional<std::string> m_before;
};

// ---- The tool ---------------------------------------------------------------

Result<std::string> tool_voice(const VoiceCaller& caller, const nlohmann::json& arguments);

// The carry step: the answer from the Mac that holds the voice, or none when
// the call stays here.
std::optional<Result<std::string>> forward_voice_if_remote(const VoiceCaller& caller, const nlohmann::json& arguments,
                                                           std::string_view base);

Result<std::string> voice_start_result(int status, const std::string& body);
bool speak_counts_as_heard(std::string_view status);

// ---- The computer's voice ---------------------------------------------------

// The voice that speaks while another downloads: the title of row "en-p1" up
// to " (", trimmed; "Kestin" without one.
std::string fallback_name(const nlohmann::json& list);
std::string resolve_voice_id(std::string_view asked, const nlohmann::json& list);
std::string set_voice_reply(const std::string& id, const std::string& status, const nlohmann::json& list);

// ---- Holds of a session that goes away --------------------------------------

// Ends the live voice session this session holds, else releases its floor; the report.
nlohmann::json release_voice_hold(int64_t session_id);
void release_voice_hold_for_rest(int64_t session_id);
// The bridge has a live voice session held by this session.
bool voice_hold_held_by(int64_t session_id);
// Says the handover line as the old holder, asks the application to move the
// voice to the new session and waits up to 3 s for it to arrive there.
std::optional<std::string> move_voice_for_handover(int64_t old_id, int64_t new_id);

namespace detail {
// The pause after the handover line and the wait for the move (tests shorten them).
void set_handover_timing(std::chrono::milliseconds playback, std::chrono::milliseconds wait);
void reset();
}  // namespace detail

}  // namespace brek::voice_tool
