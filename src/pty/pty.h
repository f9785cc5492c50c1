#pragma once
// One child program on a pseudo-terminal of its own. The owner reads the
// child's output from the master side (non-blocking), writes keystrokes and
// emulator replies back, resizes it and learns how the child ended.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brek::pty {

// Pseudo-terminal operations report the operating system's error number, so a
// caller can tell "no output waiting" (would-block) from a real failure and can
// explain a failed spawn.
template <typename T>
using IoResult = std::expected<T, std::error_code>;

// True when the error only means "nothing to do right now".
bool is_would_block(const std::error_code& error);

// Exit code of a wait status: bits 8..15 for a normal exit, -1 for a child
// that ended by a signal.
std::int64_t exit_code_from_status(int status);

class Pty {
public:
    // Marks an exit status that is not known yet.
    static constexpr std::int64_t kExitUnknown = INT64_MIN;

    // Starts `shell` as a login shell ("-l") in the home folder ($HOME; the
    // caller's folder when HOME is unset).
    static IoResult<Pty> spawn(std::string_view shell, std::uint16_t cols, std::uint16_t rows);

    // Starts `program` with `args` (argv[0] is the program itself) in `cwd`
    // when given, on a new pseudo-terminal of cols x rows.
    static IoResult<Pty> spawn_cmd(std::string_view program, std::span<const std::string> args,
                                   const std::optional<std::string>& cwd, std::uint16_t cols,
                                   std::uint16_t rows);

    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // Reaps the child when it has ended, otherwise sends it SIGHUP; closes the master.
    ~Pty();

    // One read on the master (EINTR retried); 0 once the child side is closed.
    IoResult<std::size_t> read(std::span<char> buffer);
    // One write on the master, no retry.
    IoResult<std::size_t> write(std::string_view bytes);
    // Writes as much as the child accepts, waiting for it to drain its input
    // for at most 100 rounds of 100 ms; returns the count written (can be short).
    IoResult<std::size_t> write_all(std::string_view bytes);
    IoResult<void> resize(std::uint16_t cols, std::uint16_t rows);

    // Blocks until the child ends; does not record the code.
    IoResult<std::int64_t> wait();
    // The child's code once it has ended, nothing while it runs.
    IoResult<std::optional<std::int64_t>> try_wait();

    int master_fd() const { return m_master; }
    pid_t child_pid() const { return m_pid; }
    // The recorded exit code, or kExitUnknown.
    std::int64_t exit_status() const { return m_exit_status.load(); }

private:
    Pty(pid_t pid, int master) : m_pid(pid), m_master(master) {}
    void release();

    // Records a code unless one was recorded already; returns the code that stays.
    std::int64_t record_exit(std::int64_t code);

    std::atomic<std::int64_t> m_exit_status{kExitUnknown};
    pid_t m_pid = -1;
    int m_master = -1;
};

}  // namespace brek::pty
