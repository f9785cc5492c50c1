#pragma once
// The terminal mirror: the application's terminal panes register here under a
// session id so that the companion phone, and other computers through the mesh
// hub, can list them, watch their output and frames, type into them and
// resize them. One mesh connection at a time subscribes to a terminal; while
// it holds the terminal the pane takes the phone's size, and it gets its own
// size back when the user works in it here or the phone lets go.
//
// Callbacks. The slots a pane installs (input, resize, snapshot, grid changed,
// phone attached, phone connected) run while the mirror's registry lock is
// held, so that what they see and do is ordered with every other mirror
// operation. A slot must therefore be quick and must never call a function of
// this module, directly or from another thread it waits for. A direct call
// from inside a slot is detected and refused (functions with a result answer
// kReentrantCall, the others do nothing and log a warning) instead of
// deadlocking. The attach callback is the exception: it runs with no mirror
// lock held and may call back (it normally calls set_prior_id).

#include "base/error.h"
#include "outbox/outbox.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::mirror {

// A hub response as it goes on the wire: a JSON object tagged by `type`, its
// members kept in the order they were written (the tag first).
using MeshResponse = nlohmann::ordered_json;
// The sending half of one mesh connection's outbox.
using Subscriber = outbox::Sender<MeshResponse>;
// The hub's number for one mesh connection, the same for every request that
// connection makes. Client operations are accepted only from the connection
// that subscribed to the terminal.
using ConnectionId = uint64_t;

inline constexpr size_t kReplayCapacity = 65536;

// Answers the mesh hub turns into terminal_error messages.
inline constexpr std::string_view kPoisoned = "mirror registry poisoned";
inline constexpr std::string_view kReentrantCall =
    "mirror: call from inside a terminal callback refused (the mirror's lock is held)";

struct TerminalInfo {
    std::string session_id;
    std::string machine;
    std::string project;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::string state;
    std::optional<std::string> display_name;
    std::optional<std::string> machine_label;
    std::string project_group;
    std::string machine_color;
    std::optional<std::string> prior_session_id;
    std::optional<std::string> tmux_name;
    std::optional<std::string> activity;
    std::optional<double> last_activity_at;
    std::optional<std::string> liveness;
    std::optional<std::string> role;
    std::optional<int64_t> db_session_id;
};

// Members in the order of the record; absent optional members are left out.
nlohmann::ordered_json to_json(const TerminalInfo& info);
// Needs session_id, machine, project, cols and rows; ignores unknown members.
Result<TerminalInfo> terminal_info_from_json(const nlohmann::json& j);
Result<std::vector<TerminalInfo>> terminal_infos_from_json(const nlohmann::json& j);

struct ActiveSessionMeta {
    std::string session_id;
    std::optional<std::string> machine;
    std::optional<std::string> display_name;
    std::optional<std::string> machine_label;
    std::optional<std::string> project_group;
    std::optional<std::string> machine_color;
};
Result<std::vector<ActiveSessionMeta>> active_metas_from_json(const nlohmann::json& j);

// Slot types. The C forms carry the application's context pointer first.
using InputFn = std::function<void(std::string_view bytes)>;
using ResizeFn = std::function<void(uint16_t cols, uint16_t rows)>;
using SnapshotFn = std::function<std::string()>;
using GridChangedFn = void (*)(void* context, uint16_t cols, uint16_t rows);
using FlagFn = void (*)(void* context, bool value);
using AttachFn = void (*)(const char* session_id);

// ---- Registry ----

// Registers (or replaces, dropping the old subscriber and callbacks) a terminal.
void register_session(const std::string& session_id, const std::string& machine, const std::string& project,
                      uint16_t cols, uint16_t rows);
void unregister_session(const std::string& session_id);
// An empty name clears it.
void set_tmux_name(const std::string& session_id, const std::string& name);
// Records the session this terminal continues and announces attach_completed.
void set_prior_id(const std::string& session_id, const std::string& prior_session_id);
void set_detached_sessions(std::vector<TerminalInfo> sessions);
void set_active_metadata(const std::vector<ActiveSessionMeta>& metas);

// Slot setters; see the note on callbacks at the top of this file. On an
// unknown id the callable is released without being called.
void set_input_callback(const std::string& session_id, InputFn fn);
void set_resize_callback(const std::string& session_id, ResizeFn fn);
void set_snapshot_callback(const std::string& session_id, SnapshotFn fn);
void set_grid_changed_callback(const std::string& session_id, GridChangedFn fn, void* context);
void set_phone_attached_callback(const std::string& session_id, FlagFn fn, void* context);
void set_phone_connected_callback(const std::string& session_id, FlagFn fn, void* context);
// The process's one attach callback; null clears it. Runs with no mirror lock held.
void set_attach_callback(AttachFn fn);

// Registered terminals (with activity, liveness, role and stored row) then the
// detached sessions that are not registered.
std::vector<TerminalInfo> list_terminals();

// ---- Subscription, output, input and size hand-over ----

// Makes the connection the terminal's one subscriber (displacing an older
// one), sends it the size and the screen, and gives the answer to send after
// them: terminal_image with the last frame, or ok. On an error nothing is
// sent and the sender is released.
Result<MeshResponse> subscribe(const std::string& session_id, ConnectionId connection, Subscriber sender);
// Drops the connection's subscription and gives the size back to the Mac. A
// connection that is not (or no longer) the subscriber changes nothing.
void unsubscribe(const std::string& session_id, ConnectionId connection);
void feed_pty_bytes(const std::string& session_id, std::string_view bytes);
void emit_image(const std::string& session_id, std::string_view jpeg, uint32_t width, uint32_t height);
// Bytes typed on the phone; refused unless the connection is the terminal's subscriber.
Result<void> handle_input(const std::string& session_id, ConnectionId connection, std::string_view bytes);
// The phone's size; refused unless the connection is the terminal's subscriber.
Result<void> handle_resize(const std::string& session_id, ConnectionId connection, uint16_t cols, uint16_t rows);
void mark_mac_active(const std::string& session_id, uint16_t cols, uint16_t rows);
void mark_phone_active(const std::string& session_id);
bool is_phone_attached(const std::string& session_id);
// "pending" (the application was asked to attach), "no_match" or "error".
std::string handle_terminal_attach(const std::string& session_id);

// ---- Activity ----

// Activity pushes replace the whole map: by tmux name (resolved to stored
// rows) or by row id. Changes between working and idle become world events.
void set_activity(const std::map<std::string, double>& by_name);
void set_activity_by_id(const std::map<int64_t, double>& by_id);
// (row id) -> (tmux name, time)
using ActivityMap = std::map<int64_t, std::pair<std::string, double>>;
void emit_activity_edges(const ActivityMap& map);
// "working" when less than 30 s before now (or in the future), else "idle".
std::string activity_word(double t, double now);

using NameMap = std::map<std::string, std::vector<std::optional<int64_t>>>;
NameMap attached_pane_ids_by_name();
std::optional<int64_t> resolve_attached_pane_in(const NameMap& names, const std::string& tmux_name);
std::optional<int64_t> resolve_attached_pane(const std::string& tmux_name);

}  // namespace brek::mirror
