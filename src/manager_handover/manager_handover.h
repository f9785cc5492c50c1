#pragma once
// The part of a Manager handover that follows the new Manager's start: the
// journal beat, the handover pending until the new Manager's first tool call,
// and the finish on a thread of its own (voice moved when the old Manager held
// it, the new Manager asked to close the old sessions itself, the user told).
// Pending handovers live in memory only: a restart drops them with nothing
// half done.

#include "base/error.h"
#include "base/sqlite.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brek::manager_handover {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kPendingLifetime{1800};

struct RemotePredecessor {
    std::string machine;
    std::string tmux_name;
    int64_t session_id = 0;
    bool operator==(const RemotePredecessor&) const = default;
};

struct PendingHandover {
    std::vector<int64_t> old_ids;
    std::string project_name;
    std::optional<RemotePredecessor> remote;
    Clock::time_point registered_at{};
    int64_t new_session_id = 0;
};

class Pending {
public:
    void register_with_remote(int64_t new_session_id, const std::vector<int64_t>& old_ids,
                              std::optional<RemotePredecessor> remote, std::string project_name, Clock::time_point now);
    void register_handover(int64_t new_session_id, const std::vector<int64_t>& old_ids, std::string project_name,
                   Clock::time_point now);
    // Drops every entry 1800 s old or older, then removes and gives the session's.
    std::optional<PendingHandover> take_due(int64_t session_id, Clock::time_point now);
    size_t size() const { return m_entries.size(); }

private:
    std::unordered_map<int64_t, PendingHandover> m_entries;
};

// What the handover needs from layers above: the journal, the voice bridge and
// the user's notices. The tool server's start installs them; an empty member
// means the service is not there (no beat is written, nobody holds the voice,
// no notice reaches the user).
struct Services {
    // (connection, project, author, headline, body, tag, session id) -> beat id
    std::function<Result<int64_t>(sql::Connection&, int64_t, const std::optional<std::string>&, const std::string&,
                                  const std::string&, const std::string&, std::optional<int64_t>)>
        append_beat;
    std::function<bool(int64_t session_id)> voice_held_by;
    // (old, new) -> none on success, else why the voice did not move
    std::function<std::optional<std::string>(int64_t, int64_t)> move_voice;
    // (sender tmux name, kind, title, body, notice key)
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&)>
        notify_user;
};
void set_services(Services services);

struct OldManager {
    int64_t session_id = 0;
    std::string author;
};
std::string beat_headline(const std::optional<OldManager>& old, int64_t new_session_id, const std::string& time_text);
Result<int64_t> record_beat_into(sql::Connection& conn, int64_t project_id, const std::optional<OldManager>& old,
                                 int64_t new_session_id, const std::string& time_text, const std::string& handover_text);
Result<int64_t> record_beat(int64_t project_id, const std::optional<OldManager>& old, int64_t new_session_id,
                            const std::string& time_text, const std::string& handover_text);

void register_with_remote(int64_t new_session_id, const std::vector<int64_t>& old_ids,
                          std::optional<RemotePredecessor> remote, std::string project_name);
void register_handover(int64_t new_session_id, const std::vector<int64_t>& old_ids, std::string project_name);

// Called by the tool-call dispatcher with the caller's proven, canonical
// session id for every call; finishes that session's pending handover on a
// thread of its own and returns at once.
void on_tool_call(bool caller_known, int64_t caller_id);
void finish(PendingHandover handover);

enum class Step { MoveVoice, AskToClose, TellUser };
struct PlannedStep {
    Step step;
    int64_t old_id = 0;  // MoveVoice: the session that holds the voice
};
// The ordered steps of a finish; the voice move comes first when an old Manager holds it.
std::vector<PlannedStep> plan(const PendingHandover& handover);

std::string handover_request(const std::string& project_name, std::optional<int64_t> project_id,
                             const std::vector<int64_t>& to_close, const std::optional<RemotePredecessor>& remote);
std::string close_request(const std::string& project_name, std::optional<int64_t> project_id,
                          const std::vector<int64_t>& to_close);
std::string handover_line(int64_t new_id, const std::string& project_name, const std::vector<int64_t>& to_close);
std::string remote_handover_line(int64_t new_id, const std::string& project_name, const RemotePredecessor& remote);

namespace detail {
// Waits for the finishes started by tool calls (tests).
void wait_idle();
// Forgets every pending handover, as a restart does.
void forget_pending();
size_t pending_count();
}  // namespace detail

}  // namespace brek::manager_handover
