#pragma once
// The mesh hub: this computer's local message hub on a loopback TCP port (one
// JSON object per line). It owns the listener and its watchdog, the client
// connections, the registry of subscribers that pushed messages go to, the
// dispatcher that turns a request into a reply, and the fan-out of new inbox
// rows and transcript entries.

#include "base/error.h"
#include "mesh_wire/mesh_wire.h"
#include "outbox/outbox.h"
#include "session_log/record.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::agent_inbox {
struct InboxEntry;
}

namespace brek::mesh {

inline constexpr uint16_t kDefaultPort = 54323;
inline constexpr uint16_t kWsPort = 54324;
// Simultaneous TCP connections served; one more is closed unread and logged.
inline constexpr size_t kMaxConnections = 512;

// ---- Callers -------------------------------------------------------------

// Who sent a request, as the connection proved it (never as the request
// claims). Handlers compare claimed identities with this.
struct Caller {
    enum class Kind {
        InProcess,     // a core module calling the dispatcher directly
        LocalSession,  // a local process whose BREK_SESSION_ID names an agent session
        LocalProcess,  // a local process of this user outside any agent session
        SshForward,    // this user's ssh process: the reverse forward of another machine
        WebSocket,     // a WebSocket client admitted by the peer check
    };
    Kind kind = Kind::InProcess;
    std::optional<int> pid;
    std::optional<int64_t> session_id;  // LocalSession only
    std::string device;                 // WebSocket: the admitted device's name on the private network

    static Caller in_process() { return Caller{}; }
};

// ---- Lifecycle -------------------------------------------------------------

// Starts the hub on 127.0.0.1:port (0 picks a free port), installs the inbox's
// insert callback and starts the watchdog once per process. A failed bind is
// returned, yet the rest still starts and the watchdog keeps trying the bind.
Result<void> start(uint16_t port);
// The WebSocket front door on 127.0.0.1 and this machine's private-network
// addresses at `port` (0 picks a free port); the hub's start opens it on 54324.
Result<void> start_ws_listener(uint16_t port);
// The port of the WebSocket listener opened last (0 when none).
uint16_t ws_port();
// Stops the listener; the watchdog starts it again at its next round.
void stop();
bool is_running();
// The port the hub binds (after a bind, the port actually bound).
uint16_t port();

// The watchdog's work once: restarts a dead listener, then sweeps liveness.
void watchdog_round();
// Closes registry rows whose tmux session is gone and idle client-device rows.
void liveness_sweep();

// ---- Dispatcher -------------------------------------------------------------

MeshResponse process_request(MeshRequest request, const Caller& caller = Caller::in_process());
MeshResponse dispatch_request(MeshRequest request, const Caller& caller = Caller::in_process());

// Refuses a sender the connection does not prove: a "from_id" or "from" naming
// a local session must be the caller's own session; a sender on another
// machine or a device only comes through an admitted device or this user's ssh
// link. The refusal sentence, or nothing when the claim stands.
std::optional<std::string> refuse_claim(const Caller& caller, std::optional<int64_t> from_id, const std::string& from,
                                        const std::optional<std::string>& from_machine);

// ---- Sending ----------------------------------------------------------------

// "@brek" (any case, blanks around it): the Brek manager session.
bool is_brek_address(std::string_view to);
// Clients without a tmux pane: "android", "iphone", "web", "ios".
bool is_virtual_machine(std::string_view machine);
// Seconds "send" waits for the paste confirmation: BREK_MESH_DELIVERY_CONFIRM_SECS 1..9, else 6.
int delivery_confirm_timeout();
// One session by name, on a machine when one is given; an error when the name is ambiguous.
Result<std::optional<session_log::TmuxSessionRecord>> resolve_session_target(const std::string& name,
                                                                             const std::optional<std::string>& machine);
// The entry's status once it reads "read", or its last status after `seconds`.
Result<std::string> wait_until_read(int64_t inbox_id, int seconds);

// A message from the application into a session's inbox (sender "manager" on
// "local", kind "report_reply"); success means stored.
Result<void> send_to_session(const std::string& tmux_name, const std::string& text);
Result<void> send_to_session_with_machine(const std::string& tmux_name, const std::string& machine,
                                          const std::string& text);
// "id:N" or "name[@machine]" to one open session.
Result<session_log::TmuxSessionRecord> resolve_voice_owner(const std::string& owner);
std::string voice_owner_for_id(int64_t id);
std::string report_display_name(const std::optional<std::string>& display, const std::string& fallback);
// The Enter key into the owner's pane.
Result<void> send_enter_to_session(const std::string& owner);
// A spoken line into the owner's inbox ("voice_transcript" from "voice"), also
// offered to the open spoken questions.
Result<void> send_voice_to_session(const std::string& owner, const std::string& line);

// The one briefing an engineer session gets per process (per machine and name).
void maybe_send_engineer_briefing(const std::string& session, const std::string& machine, const std::string& project);

// ---- Subscribers -------------------------------------------------------------

using Outbox = outbox::Sender<MeshResponse>;

struct Subscriber {
    Subscriber(Outbox sender) : outbox(std::move(sender)) {}  // NOLINT
    std::optional<int64_t> session_id;
    std::optional<int64_t> transcript_session_id;
    Outbox outbox;
    std::string stream_id;
    std::string session;
    std::string machine;
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::string> topic;
    std::optional<std::pair<std::string, std::string>> transcript;  // session name, machine ("" = any)
    std::mutex hold_mutex;
    std::optional<std::vector<MeshResponse>> hold;
    std::atomic<uint64_t> last_inbox_id{0};
    std::atomic<bool> lagging{false};
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

// Registry operations (each takes the registry lock).
void register_subscriber(SubscriberPtr subscriber);
void register_subscriber_dual(SubscriberPtr subscriber);
void deregister_subscriber(const std::string& stream_id);
void deregister_subscribers(const std::vector<std::string>& stream_ids);

// An in-process consumer: a new outbox of 256 places (no invalidation when full).
outbox::Receiver<MeshResponse> register_inproc_subscriber(
    std::string stream_id, std::optional<int64_t> session_id, std::string session, std::string machine,
    std::optional<std::vector<std::string>> kinds, std::optional<std::string> topic = std::nullopt);

// ---- Fan-out -------------------------------------------------------------

// Queues one response for one subscriber (parked while its catch-up runs).
void deliver(Subscriber& subscriber, MeshResponse response);
void fanout_inbox_row(const agent_inbox::InboxEntry& row);
void fanout_transcript_delta(const std::string& session, const std::string& machine, const std::string& kind,
                             const std::string& text, double timestamp);
uint64_t transcript_seq_head(const std::string& session, const std::optional<std::string>& machine);
void set_local_transcript_focus(const std::string& session, const std::string& machine, bool focused);
std::vector<std::pair<std::string, std::string>> focused_transcript_sessions();

using InboxArrivedCallback = std::function<void(int64_t session_id, const std::string& session, const std::string& machine,
                                                const std::string& from, const std::string& body)>;
// from, session, machine, kind, title, body, identifier, subtitle ("" when absent).
using NotifyCallback =
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&, const std::string&, const std::string&)>;
// The clipboard as one compact JSON text {"formats","from_machine","hash","ts_ms"}.
using ClipboardCallback = std::function<void(const std::string& clipboard)>;
void set_inbox_arrived_callback(InboxArrivedCallback callback);
void set_notify_callback(NotifyCallback callback);
void set_clipboard_callback(ClipboardCallback callback);

// ---- Client and small pieces --------------------------------------------------

// Sends one request to the hub on 127.0.0.1:port and gives its first reply.
Result<MeshResponse> client_request(uint16_t port, const MeshRequest& request);

// 8 lower-case hex digits of the clock's sub-second nanoseconds.
std::string fastrand_id();

// The node list entry of one registry row.
MeshNode record_to_node(int64_t id, const std::string& tmux_name, const std::string& machine,
                        const std::optional<std::string>& project, const std::string& role, double created_at,
                        std::optional<double> last_seen_at);

namespace detail {
// Tests: the watchdog's period (30 s by default).
void set_watchdog_period(std::chrono::milliseconds period);
// Tests: forgets subscribers, sequences, focus, callbacks and briefed sessions.
void reset_for_tests();
// Tests: whether start() brings up the other modules' background services
// and the WebSocket listener on its fixed port (on by default; a test that
// starts the hub in its own process turns them off).
void set_background_services(bool on);
// Tests: closes the WebSocket listeners (connections already open go on).
void stop_ws_listeners();
size_t subscriber_count();
}  // namespace detail

}  // namespace brek::mesh
