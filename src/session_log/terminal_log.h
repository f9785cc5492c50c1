#pragma once
// The terminal session log: one `sessions` row per terminal the application
// opens on a pseudo-terminal, the application run that owns it (an `app_runs`
// row plus a lock file held for the life of the process, so a crashed run can
// be told from a live one), the run's heartbeat, and the conversation events
// (turn ends, submissions) of tmux sessions.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

struct LogMessage {
    int64_t session_id = 0;
    std::optional<int32_t> exit_code;
};

// The sending end of the process-wide log channel; sending never blocks.
class LogSender {
public:
    struct Channel;
    LogSender() = default;
    explicit LogSender(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
    // False when the writer has gone (the message is dropped).
    bool send(LogMessage message) const;

private:
    std::shared_ptr<Channel> m_channel;
};

// One per terminal handle, dropped with it.
struct SessionLogger {
    LogSender tx;
    std::string session_uuid;
    int64_t id = 0;
    bool for_tmux = false;

    // Queues the end of this session for the writer thread and returns at once.
    void end_session(std::optional<int32_t> exit_code) const;
};

struct SessionInfo {
    int64_t id = 0;
    std::string session_uuid;
    std::string shell;
    int64_t cols = 0;
    int64_t rows = 0;
    std::optional<std::string> cwd;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;
    double started_at = 0;
    std::optional<double> ended_at;
    std::optional<int32_t> exit_code;
};

Result<SessionLogger> start_session(const std::string& shell, uint16_t cols, uint16_t rows,
                                    const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& project_name,
                                    const std::optional<std::string>& project_path,
                                    std::optional<int64_t> tmux_session_id);

Result<void> touch_session(const std::string& tmux_name);
Result<std::vector<SessionInfo>> list_sessions(int64_t limit);
Result<void> record_turn_end(const std::string& tmux_name, const std::string& machine_id, const std::string& content);
Result<void> record_submit_event(const std::string& tmux_name, const std::string& machine_id,
                                 const std::string& source);

// True when the pid cannot be judged dead: pid <= 0, a process that answers
// signal 0, or one that exists but belongs to someone else.
bool process_alive(int64_t pid);

// This process's application run, once registered (the first terminal session registers it).
std::optional<int64_t> app_run_id();

// The folder of run lock files beside sessions.db (private to this user).
Result<std::filesystem::path> runs_dir();

// A random (version 4) UUID in lowercase 8-4-4-4-12 form; from the clock alone
// when the random device cannot be opened.
std::string new_session_uuid();

namespace detail {
// The UUID read from a random device (new_session_uuid uses /dev/urandom).
std::string uuid_from_device(const char* device);
// The writer's heartbeat: app_runs.last_seen = now for this run, errors ignored.
void beat_app_run();
// Tests only: lets the writer finish what is queued, then forgets this run
// (its id and lock) and has the writer open sessions.db afresh, so the next
// test's HOME gets a run and a connection of its own.
void reset_app_run_for_tests();
}  // namespace detail

}  // namespace brek::session_log
