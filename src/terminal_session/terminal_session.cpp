#include "terminal_session/terminal_session.h"

#include "central_stream/central_stream.h"

#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace brek::terminal_session {

namespace {

constexpr std::string_view kTarget = "brek_core::terminal_session";

std::string spawn_hint(const std::error_code& error) {
    switch (error.value()) {
        case EAGAIN:
            return "EAGAIN: process table full for this user (ulimit -u; zombies count) or no free pty "
                   "(/proc/sys/kernel/pty/max)";
        case EMFILE:
            return "EMFILE: this process has too many open files";
        case ENFILE:
            return "ENFILE: the system file table is full";
        case ENOMEM:
            return "ENOMEM: not enough memory to fork";
        case ENOENT:
            return "ENOENT: the shell or command binary does not exist";
        case EACCES:
            return "EACCES: the shell or command binary is not executable";
        default:
            return "see errno above";
    }
}


std::optional<LogRow> start_log(const std::string& program, uint16_t cols, uint16_t rows, const LogContext& c) {
    auto logger =
        session_log::start_session(program, cols, rows, c.cwd, c.project_name, c.project_path, c.tmux_session_id);
    if (!logger) {
        log::warn(kTarget, "session_log: start_session failed: {}", logger.error().message);
        return std::nullopt;
    }
    return LogRow{logger->session_uuid, logger->id, std::move(*logger)};
}

}  // namespace

Result<void> check_size(uint16_t cols, uint16_t rows) {
    if (cols <= kMaxCols && rows <= kMaxRows) return {};
    return fail(fmt::format("terminal size {}x{} exceeds the limit of {}x{}", cols, rows, kMaxCols, kMaxRows));
}

std::string account_shell() {
    if (const passwd* pw = ::getpwuid(::getuid());
        pw && pw->pw_shell && pw->pw_shell[0] == '/' && ::access(pw->pw_shell, X_OK) == 0)
        return pw->pw_shell;
    return "/bin/sh";
}

std::optional<std::string> current_folder() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    std::string text = dir.string();
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

Session::Session(brek::pty::Pty pty, uint16_t cols, uint16_t rows)
    : m_pty(std::move(pty)), m_emulator(cols, rows), m_cols(cols), m_rows(rows) {}

Session::~Session() {
    end_log();
}

Result<std::unique_ptr<Session>> Session::start(brek::pty::IoResult<brek::pty::Pty> spawned, const std::string& what,
                                                const std::string& program, LogContext context, uint16_t cols,
                                                uint16_t rows) {
    if (!spawned)
        return fail(fmt::format("pty spawn failed for {}: {} (os error {}) — {}", what, spawned.error().message(),
                                spawned.error().value(), spawn_hint(spawned.error())));
    std::unique_ptr<Session> session(new Session(std::move(*spawned), cols, rows));
    session->m_log = start_log(program, cols, rows, context);
    return session;
}

Result<std::unique_ptr<Session>> Session::start_shell(const std::string& shell, uint16_t cols, uint16_t rows) {
    BREK_TRY_VOID(check_size(cols, rows));  // before a child is started for it
    return start(brek::pty::Pty::spawn(shell, cols, rows), "shell " + text::debug_quoted(shell), shell,
                 LogContext{current_folder(), std::nullopt, std::nullopt, std::nullopt}, cols, rows);
}

Result<std::unique_ptr<Session>> Session::start_command(const std::string& program, std::span<const std::string> args,
                                                        LogContext context, uint16_t cols, uint16_t rows) {
    BREK_TRY_VOID(check_size(cols, rows));
    return start(brek::pty::Pty::spawn_cmd(program, args, context.cwd, cols, rows), text::debug_quoted(program), program,
                 std::move(context), cols, rows);
}

brek::Hook<OutputHandlers>& output_handlers() {
    static brek::Hook<OutputHandlers> hook;
    return hook;
}

void Session::process(std::span<const uint8_t> bytes) {
    std::vector<brek::terminal::PendingNotify> notes;
    {
        std::lock_guard lock(m_terminal_lock);
        m_emulator.process(bytes);
        notes = m_emulator.take_notifications();
    }
    const auto handlers = output_handlers().get();
    const auto name = session_name();
    if (handlers && handlers->ambient && name && !central_stream::enabled())
        handlers->ambient(*name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (notes.empty()) return;
    const std::string session = name.value_or("unknown");
    for (const auto& n : notes) {
        const std::string key = "brek.osc." + session + "." + n.title;
        if (handlers && handlers->notify_user) handlers->notify_user(session, n, key);
        else log::info(kTarget, "notification from {} (key {}): {} — {}", session, key, n.title, n.body);
    }
}

uint16_t Session::cols() {
    std::lock_guard lock(m_terminal_lock);
    return m_cols;
}

uint16_t Session::rows() {
    std::lock_guard lock(m_terminal_lock);
    return m_rows;
}

Result<void> Session::resize(uint16_t cols, uint16_t rows) {
    BREK_TRY_VOID(check_size(cols, rows));
    // A failed window-size request only means the child keeps its old size
    // until the next one; the grid follows the caller either way.
    if (auto r = m_pty.resize(cols, rows); !r)
        log::debug(kTarget, "resize: window size not applied: {}", r.error().message());
    std::lock_guard lock(m_terminal_lock);
    m_cols = cols;
    m_rows = rows;
    m_emulator.resize(cols, rows);
    return {};
}

uint64_t Session::grid_max_rows() {
    std::lock_guard lock(m_terminal_lock);
    // The main grid may hold its screen plus the history limit; the
    // alternate screen keeps no history.
    uint64_t rows = m_emulator.rows() + brek::grid::kScrollbackLimit;
    if (m_emulator.alt_screen_active()) rows += m_emulator.rows();
    return rows;
}

uint64_t Session::grid_rows_used() {
    std::lock_guard lock(m_terminal_lock);
    // While the alternate screen is up, the main grid is set aside with
    // its history; the active grid then holds just the alternate screen.
    uint64_t used = m_emulator.grid().storage().used;
    if (m_emulator.alt_screen_active()) used += m_emulator.rows();
    return used;
}

std::string Session::take_responses() {
    std::lock_guard lock(m_terminal_lock);
    return m_emulator.take_responses();
}

std::optional<int32_t> Session::exit_code() {
    auto status = m_pty.try_wait();
    if (!status || !*status) return std::nullopt;
    return static_cast<int32_t>(**status);
}

void Session::set_session_name(std::string name) {
    std::lock_guard lock(m_session_name_lock);
    if (name.empty())
        m_session_name.reset();
    else
        m_session_name = std::move(name);
}

std::optional<std::string> Session::session_name() {
    std::lock_guard lock(m_session_name_lock);
    return m_session_name;
}

void Session::end_log() {
    bool expected = false;
    if (!m_ended.compare_exchange_strong(expected, true)) return;
    if (m_log) m_log->logger.end_session(exit_code());
}

}  // namespace brek::terminal_session
