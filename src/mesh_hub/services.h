#pragma once
// What the hub uses of modules above it, or of modules still being built: one
// slot each, filled by their owners when they start (the flat interface's
// start, or the module itself). An empty slot means the service is absent and
// the hub does without it: no worker, no wake, no extra text.

#include "base/error.h"
#include "base/hook.h"
#include "mesh_wire/mesh_wire.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::session_log {
struct TmuxSessionRecord;
}

namespace brek::mesh {

struct Services {
    // ---- Delivery into panes
    // Makes sure a delivery worker serves the session's pane (id, tmux name, machine).
    std::function<void(int64_t, const std::string&, const std::string&)> ensure_pane_worker;
    // Stops the delivery workers of every session of that tmux name.
    std::function<void(const std::string&)> stop_pane_workers;
    // Tells the project's Manager that an engineer registered.
    std::function<void(const session_log::TmuxSessionRecord&)> tell_manager;
    // Wakes a resting session; the reason when it could not be woken.
    std::function<std::optional<std::string>(int64_t session_id)> wake_if_resting;
    // Escape into the session's pane, then the message as its next turn; a detail text.
    std::function<Result<std::string>(int64_t session_id, const std::optional<std::string>& from_machine,
                                      const std::string& from, const std::optional<std::string>& message)>
        interrupt_and_inject;

    // ---- Engineer briefing
    // The engineer's role document, generated when missing; its path.
    std::function<std::optional<std::string>()> engineer_role_file;
    // The inline house rules for a session, or empty.
    std::function<std::string(const session_log::TmuxSessionRecord&)> inline_house_rules;

    // ---- World snapshot parts (JSON null or an empty list when absent)
    std::function<Json()> open_previews;
    std::function<Json()> open_decisions;
    std::function<Json()> voice_cues_summary;
    std::function<Json()> voices_snapshot;
    std::function<std::optional<std::string>()> artifacts_url;

    // ---- Requests the WebSocket takes
    // The closed decision {"id","answer","by"}, or why not.
    std::function<Result<Json>(const std::string& id, const std::string& answer)> answer_decision;
    // The receipt book's answer to a device's receipt: its status code and body ({"status":..}).
    std::function<std::pair<int, Json>(const Json& receipt)> report_receipt;
    // The voice choice's answer ({"status":..}).
    std::function<Json(const std::string& id)> choose_voice;
    // The voice cue answer for a client that has `have`.
    std::function<Json(const std::optional<std::string>& have)> voice_cues_reply;

    // ---- Notices
    // Files a session's report in the world feed; its key ("report:{n}").
    std::function<std::string(std::optional<int64_t> session_id, const std::string& display, const std::string& name,
                              const std::optional<std::string>& project, const std::string& title,
                              const std::string& body)>
        world_report;
    // The phone's preferences: (notify_done, notify_questions); both on when absent.
    std::function<std::pair<bool, bool>()> phone_prefs;

    // ---- Background services the hub's start brings up, in this order
    // (each guards itself against a second start).
    std::function<void()> ensure_role_docs;       // role documents reachable
    std::function<void()> start_pane_workers;     // every session's delivery worker
    std::function<void()> start_transcript_sweep;
    std::function<void()> close_stale_gates;      // run once on its own thread
    std::function<void()> start_core_brief_keeper;
    std::function<bool()> chat_channels_on;
    std::function<void()> start_chat_outbox;
    std::function<void()> start_scheduler;
    std::function<void()> app_pass_sync;          // run once on its own thread
    std::function<void()> start_system_watch;
    std::function<void()> start_pull_inbox;
    std::function<void()> start_pages_server;
    std::function<void()> start_fleet_node_provision;
};

// The slot. Install with services_hook().update(...) to fill a part without
// losing what another module installed.
Hook<Services>& services_hook();
// The installed services (empty slots when nothing is installed).
std::shared_ptr<const Services> services();

}  // namespace brek::mesh
