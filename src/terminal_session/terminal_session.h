#pragma once
// One terminal session: a child on a pseudo-terminal, the emulator fed with
// its output, and the terminal's row in the session log. The emulator lives
// behind the session's lock; the pseudo-terminal's descriptor and exit status
// need none (they never change, or change atomically), so reads and writes
// run beside snapshots.

#include "base/error.h"
#include "base/hook.h"
#include "pty/pty.h"
#include "session_log/terminal_log.h"
#include "terminal/terminal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brek::terminal_session {

// Where the session's log row says it started; the shell or program, size and
// start time are filled in by the session itself.
struct LogContext {
    std::optional<std::string> cwd;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;
    std::optional<int64_t> tmux_session_id;
};

// The terminal's row in the session log. A session whose log could not be
// started (no database) runs without one.
struct LogRow {
    std::string session_uuid;
    int64_t id = -1;
    session_log::SessionLogger logger;
};

// The account's login shell: what a new terminal runs when the caller names none.
std::string account_shell();

// The current folder as UTF-8 text; nothing when it is gone or not UTF-8.
std::optional<std::string> current_folder();

// The largest terminal a session opens or is resized to: beyond any screen
// (a 7680-pixel display at a 4-pixel cell is 1920 columns), yet small enough
// that one grid cannot take the machine's memory.
inline constexpr uint16_t kMaxCols = 2000;
inline constexpr uint16_t kMaxRows = 1000;

// Fails with "terminal size {cols}x{rows} exceeds the limit of 2000x1000" beyond those.
Result<void> check_size(uint16_t cols, uint16_t rows);

// Where a terminal's output goes after the emulator took it. The ambient
// house-rule detector and the notify-user routing of the agent tools live in
// layers above; the flat interface installs them when it starts. Each runs
// outside the terminal's lock.
struct OutputHandlers {
    // Raw output of a named session, while the central stream is off.
    std::function<void(const std::string& session, std::string_view chunk)> ambient;
    // An OSC 777 notification, from the session's name ("unknown" without one).
    std::function<void(const std::string& session, const brek::terminal::PendingNotify& note, const std::string& key)>
        notify_user;
};
brek::Hook<OutputHandlers>& output_handlers();

class Session {
public:
    // A login shell in the home folder; the log row records the current folder.
    // The error says what could not be started and the likely reason.
    static Result<std::unique_ptr<Session>> start_shell(const std::string& shell, uint16_t cols, uint16_t rows);
    // `program` with `args` in `cwd` (the home folder when absent).
    static Result<std::unique_ptr<Session>> start_command(const std::string& program, std::span<const std::string> args,
                                                          LogContext context, uint16_t cols, uint16_t rows);

    // Ends the log row (once), then releases the emulator, then the
    // pseudo-terminal (which reaps an ended child or hangs up a running one).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Feeds the child's output to the emulator, then hands the bytes and the
    // notifications they raised to the output handlers.
    void process(std::span<const uint8_t> bytes);

    // Runs `f` with the emulator under the session's lock, so what it reads
    // or changes is one consistent screen.
    template <typename F>
    decltype(auto) with_emulator(F&& f) {
        std::lock_guard lock(m_terminal_lock);
        return std::forward<F>(f)(m_emulator);
    }

    // The size the caller last asked for.
    uint16_t cols();
    uint16_t rows();
    // The child's window and the grid follow; a failed window-size request
    // only means the child keeps its old size until the next one. A size
    // beyond the limits is refused and the terminal keeps its size.
    Result<void> resize(uint16_t cols, uint16_t rows);

    // The most rows the grids may hold now, and how many they hold.
    uint64_t grid_max_rows();
    uint64_t grid_rows_used();

    // The replies owed to the child, taken from the emulator.
    std::string take_responses();

    brek::pty::Pty& pty() { return m_pty; }
    // The child's exit status once it ended; nothing while it runs or when the look fails.
    std::optional<int32_t> exit_code();

    // The tmux session this terminal shows, for naming its notifications; empty clears it.
    void set_session_name(std::string name);
    std::optional<std::string> session_name();

    const std::optional<LogRow>& log_row() const { return m_log; }
    // Ends the log row with the exit status if known. Only the first call acts.
    void end_log();

private:
    Session(brek::pty::Pty pty, uint16_t cols, uint16_t rows);
    static Result<std::unique_ptr<Session>> start(brek::pty::IoResult<brek::pty::Pty> spawned, const std::string& what,
                                                  const std::string& program, LogContext context, uint16_t cols,
                                                  uint16_t rows);

    // Declared in the order that makes destruction release the emulator,
    // then the pseudo-terminal, then the log row.
    std::optional<LogRow> m_log;
    brek::pty::Pty m_pty;
    std::mutex m_terminal_lock;
    brek::terminal::Terminal m_emulator;
    uint16_t m_cols;
    uint16_t m_rows;
    std::mutex m_session_name_lock;
    std::optional<std::string> m_session_name;
    std::atomic<bool> m_ended{false};
};

}  // namespace brek::terminal_session
