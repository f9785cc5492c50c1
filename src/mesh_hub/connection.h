#pragma once
// The hub's pieces that its own files share: serving one connection, its
// writer, proving the peer, and the inbox reads of a catch-up.

#include "agent_inbox/agent_inbox.h"
#include "base/fd.h"
#include "mesh_hub/mesh_hub.h"

namespace brek::mesh {

void handle_connection(UniqueFd socket, Caller caller, std::string peer);
void run_writer(UniqueFd socket, outbox::Receiver<MeshResponse> receiver, outbox::Invalidation invalidation,
                std::string peer);

// Who is on the other end of an accepted loopback socket: its process and the
// session its pane proves. An error for a peer that is not this Unix user or
// that claims a session its pane does not back (the connection is then closed unread).
Result<Caller> prove_peer(int fd);

// The newest inbox row id (0 for an empty inbox).
Result<int64_t> inbox_head_id();
// At most 32 rows with since < id <= head addressed to the subscriber, oldest first (the
// caller filters kinds, so that skipped rows still move its cursor on).
Result<std::vector<agent_inbox::InboxEntry>> inbox_catchup_page(int64_t since, int64_t head,
                                                                std::optional<int64_t> session_id,
                                                                const std::string& session, const std::string& machine);

// A number for each hub connection (TCP and WebSocket), as the terminal mirror tells them apart.
uint64_t next_connection_number();

// The catch-up of an inbox subscription: every matching row after since_id
// (a "gap" first when since_id lies beyond the newest row), paced (10 s
// without progress or 300 s in all end it), then the rows the fan-out parked
// meanwhile, less those the catch-up sent. `send` writes one frame by the
// deadline given, or says it could not.
using Deadline = std::chrono::steady_clock::time_point;
using SendFrame = std::function<bool(MeshResponse frame, Deadline deadline)>;
Result<void> replay_inbox(Subscriber& s, int64_t since_id, const SendFrame& send);

// The session a subscription follows: the id given, none for a wildcard, else the row of that name and machine.
std::optional<int64_t> resolve_subscribe_id(std::optional<int64_t> session_id, const std::string& session,
                                            const std::string& machine);

struct FocusTarget {
    std::optional<int64_t> session_id;
    std::string session;
    std::string machine;
};
FocusTarget resolve_focus_target(std::optional<int64_t> session_id, const std::string& session,
                                 const std::optional<std::string>& machine);

// The request as the mirror reads it: its tag beside its members.
nlohmann::json whole_request(const MeshRequest& request);

// Handlers of the dispatcher, one per request kind.
MeshResponse handle_send(const MeshRequest& r, const Caller& caller);
MeshResponse handle_interrupt(const MeshRequest& r, const Caller& caller);
MeshResponse handle_inbox_fetch(const MeshRequest& r);
MeshResponse handle_mark_delivered(const MeshRequest& r);
MeshResponse handle_delivery_status(const MeshRequest& r);
MeshResponse handle_publish(const MeshRequest& r);
MeshResponse handle_notify(const MeshRequest& r);
MeshResponse handle_clipboard_set(const MeshRequest& r);
MeshResponse handle_transcript_fetch(const MeshRequest& r);
MeshResponse handle_voice_cues(const MeshRequest& r);
MeshResponse handle_preview_fetch(const MeshRequest& r);
MeshResponse handle_hub_set(const MeshRequest& r);
// The world snapshot a hello gets when it cannot resume.
MeshResponse world_snapshot();
// "decision_closed" or "error" for a decision answer.
MeshResponse decision_answer_response(const std::string& id, const std::string& answer);

// "notify:{ms hex}-{n}": a new key under which a push is recorded.
std::string new_notify_key();
// Calls the application's callback when one is installed (false otherwise).
bool call_notify_callback(const std::string& from, const std::string& session, const std::string& machine,
                          const std::string& kind, const std::string& title, const std::string& body,
                          const std::string& identifier, const std::string& subtitle);
bool call_clipboard_callback(const std::string& text);
// The subscribers a notice about (session, machine) reaches: exact ones first, then matching wildcards.
std::vector<SubscriberPtr> notify_candidates(const std::string& session, const std::string& machine);

namespace detail {
void reset_subscribers_for_tests();
void reset_briefed_for_tests();
}

}  // namespace brek::mesh
