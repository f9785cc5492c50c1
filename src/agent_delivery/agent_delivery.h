#pragma once
// Durable delivery of inbox messages into coding agents: one queue job per
// durable message, stored with its inbox row in one transaction and pinned to
// the target's tmux generation; draining hands the message to the agent's own
// message socket or types it into the pane and confirms it against the
// agent's transcript or pane; recovery settles what could not be confirmed;
// upkeep prunes finished jobs.

#include "agent_inbox/agent_inbox.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "delivery/delivery.h"
#include "tmux/machine.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace brek::agent_delivery {

using agent_inbox::InboxEntry;
using delivery::Receipt;

enum class BoxHint { Ours, Empty, Other, Unknown };
std::string_view name(BoxHint hint);

// ---- Services of other modules that are not built yet, as replaceable slots.
// Each has a default good enough for this computer alone; the module that
// owns the real service installs it when it starts.
struct Services {
    // The Claude Code transcript (JSON lines) of a registered session, or nothing.
    std::function<std::optional<std::filesystem::path>(int64_t session_id)> claude_transcript;
    // The Codex rollout of a registered session, or nothing.
    std::function<std::optional<std::filesystem::path>(int64_t session_id)> codex_rollout;
    // The text to deliver for an entry: its kind's form with headers and hints.
    std::function<std::string(const std::string& tmux_name, const InboxEntry&)> decorated_body;
    // The voice kinds' form and their device line.
    std::function<std::string(const InboxEntry&)> format_for_kind;
    std::function<std::string(const InboxEntry&, const std::string&)> with_device_line;
    // Related-item hints: started for each new unread row, attached to delivery texts.
    std::function<void(const InboxEntry&)> recall_prefetch;
    std::function<std::string(const InboxEntry&)> recall_attach;
    // The Manager of a project on a machine: (session name, machine, session id).
    std::function<std::optional<std::tuple<std::string, std::string, int64_t>>(const std::string& machine,
                                                                                const std::string& project)>
        resolve_project_manager;
    // The ssh target configured for another machine id, or nothing (this computer or unknown).
    std::function<std::optional<tmux::RemoteMachine>(const std::string& machine_id)> resolve_machine;
    // Whether deliveries to that machine's sessions are handed to the hub.
    std::function<bool(const tmux::RemoteMachine&)> leaves_to_hub;
    // Hands a message to the hub's inbox; the hub's inbox id or why not.
    std::function<Result<int64_t>(const InboxEntry&, int64_t inbox_id, const std::string& tmux_name,
                                  int64_t session_id, const std::string& machine, const tmux::RemoteMachine&)>
        forward_to_hub;
};
// The defaults: transcripts found through the row's agent conversation id under
// ~/.claude/projects and ~/.codex/sessions, bodies as written, no hints, no
// Manager, no other machines.
Services default_services();
void set_services(Services services);
Services services();

// ---- Jobs
int64_t now_ms();
bool is_durable_kind(std::string_view kind, std::string_view topic, std::string_view to_machine);

// Stores a message (the inbox's storing path, installed as its backend).
Result<int64_t> store_message(const agent_inbox::Message& message);
// Installs store_message as the inbox's backend.
void install_inbox_backend();

struct InboxRow {
    std::string from_session, from_machine, to_session, to_machine, body, kind;
    std::optional<int64_t> reply_to;
    std::optional<std::string> meta;
    std::optional<int64_t> from_session_id, to_session_id;
    std::string topic;
};
Result<int64_t> accept(sql::Connection conn, const std::optional<std::string>& key, const std::string& from_session,
                       const std::string& from_machine, std::optional<int64_t> from_session_id, int64_t to_session_id,
                       const std::string& to_machine, const std::string& kind, const std::string& payload,
                       const InboxRow& row);

Result<std::string> generation(int64_t session_id);
Result<delivery::Store> store(sql::Connection conn);
Result<bool> has_jobs(sql::Connection& conn);
Result<bool> has_due(sql::Connection& conn, int64_t session_id, std::string_view machine);
Result<std::optional<std::pair<int64_t, std::optional<InboxEntry>>>> job_row(int64_t job_id);
Result<Receipt> resolve(int64_t inbox_id, int64_t caller_session_id, std::string_view action,
                        const std::optional<std::string>& reason);
Result<bool> first_time(int64_t job_id, std::string_view action);
Result<void> ensure_action_table(sql::Connection& conn);
std::string dispatch_body(const std::string& tmux_name, const InboxEntry& entry, int64_t inbox_id);
BoxHint box_hint(std::string_view capture, std::string_view typed);
Result<std::optional<Receipt>> receipt_for_inbox(int64_t inbox_id);

// A flag that opens once and wakes every waiter.
class Latch {
public:
    void open();
    bool is_open();
    // True when open within the time.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};
Latch& legacy_voice_retired();

// ---- Confirmation
bool transcript_shows(const std::filesystem::path& path, int64_t inbox_id, bool codex);
struct Confirmation {
    bool accepted = false;
    std::string text;  // evidence when accepted, reason otherwise
};
Confirmation confirm_typed_submit(int64_t session_id, const std::string& pane_target, const std::string& label,
                                  int64_t inbox_id, const std::string& typed,
                                  const std::optional<tmux::RemoteMachine>& remote, bool codex);
std::string submit_evidence(const std::string& pane_target, bool busy, const std::optional<tmux::RemoteMachine>& remote);
std::string voice_line_timing(int64_t inbox_id, int64_t session_id, const std::string& session_name,
                              int64_t dispatch_ms, std::optional<int64_t> typed_ms, int64_t done_ms,
                              std::string_view route, std::string_view text);

// ---- Recovery and recheck
Result<void> recover_uncertain(int64_t session_id, const std::string& machine);
Result<void> alert_blocked(int64_t job_id, int64_t session_id, const std::string& machine, const std::string& label,
                           int64_t inbox_id, const std::string& reason);
Result<void> tell_sender_blocked(const InboxEntry& entry, int64_t inbox_id, const std::string& addressed,
                                 const std::string& reason, const std::string& meta);
Result<void> tell_sender_not_arrived(int64_t job_id, const InboxEntry& entry, int64_t inbox_id,
                                     const std::string& tmux_name, bool busy, BoxHint box);
Result<std::optional<std::string>> stale_notice_reason(const std::optional<std::string>& meta, int64_t inbox_id,
                                                       int64_t session_id);
Result<void> recheck_unacknowledged(int64_t session_id, const std::string& machine);

// ---- Draining
Result<bool> drain_one(int64_t session_id, const std::string& machine);
// The outcome text, or (unexpected) the reason the socket route failed.
std::expected<std::string, std::string> socket_deliver(int64_t session_id, const std::string& native_id,
                                                       const std::string& label, int64_t inbox_id,
                                                       const std::string& text, bool wait);

// ---- Upkeep
void start_upkeep_in_background();
void retire_legacy_voice_jobs_in_background();
Result<int64_t> prune_finished(sql::Connection& conn, int64_t cutoff_ms);
Result<bool> add_open_indexes(sql::Connection& conn);
Result<int64_t> retire_legacy_voice_jobs();

}  // namespace brek::agent_delivery
