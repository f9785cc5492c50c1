#pragma once
// The one runner for every bounded child process (ssh, sftp, tmux, ps, sh, ...):
// it starts a prepared command in a process group of its own, feeds its input,
// captures both outputs under one byte budget, and returns within a deadline.
// On every path but a normal exit the whole process group is killed and
// reaped before the call returns, so no child outlives its operation.

#include "base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brek::process {

// A point on the monotonic clock by which an operation must be finished.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }
    static Deadline at(Clock::time_point t) { return Deadline(t); }

    Clock::duration remaining() const {
        const auto now = Clock::now();
        return now >= m_at ? Clock::duration::zero() : m_at - now;
    }
    bool expired() const { return remaining() == Clock::duration::zero(); }
    Clock::time_point point() const { return m_at; }

private:
    explicit Deadline(Clock::time_point t) : m_at(t) {}
    Clock::time_point m_at;
};

// A prepared child command: program (looked up on PATH when it has no slash),
// arguments, environment changes and working folder. Never goes through a shell.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
    bool env_clear = false;
    std::optional<std::filesystem::path> cwd;
    // Descriptors the child keeps under their own numbers (everything else of
    // ours is close-on-exec); the caller's copies stay close-on-exec.
    std::vector<int> inherit_fds;

    Command() = default;
    explicit Command(std::string prog) : program(std::move(prog)) {}
    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& add_args(std::initializer_list<std::string_view> list) {
        for (auto a : list) args.emplace_back(a);
        return *this;
    }
    Command& add_args(const std::vector<std::string>& list) {
        args.insert(args.end(), list.begin(), list.end());
        return *this;
    }
    Command& env(std::string key, std::string value) {
        env_set.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Command& unset_env(std::string key) {
        env_remove.push_back(std::move(key));
        return *this;
    }
    Command& inherit_fd(int fd) {
        inherit_fds.push_back(fd);
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) {
        cwd = std::move(dir);
        return *this;
    }
    // "program arg arg" for log lines (not for running).
    std::string display() const;
};

// What a finished child left: both outputs in order and its wait status.
struct Output {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;  // raw wait status

    bool exited() const;
    std::optional<int> exit_code() const;   // nothing when a signal ended it
    std::optional<int> signal() const;
    bool success() const { return exit_code() == 0; }
};

struct RunError {
    enum class Kind { Cancelled, DeadlineExceeded, OutputLimit, Io };
    Kind kind = Kind::Io;
    std::string io_text;  // the system's text, for Io

    static RunError io(std::string text) { return RunError{Kind::Io, std::move(text)}; }
    std::string text() const;
};

using RunResult = std::expected<Output, RunError>;

// Runs a command to its end (see the file comment). `limit` bounds stdout and
// stderr together; a run may capture exactly `limit` bytes.
RunResult run(const Command& command, std::string_view input, Deadline deadline, uint64_t limit);

// As run, also ending early when another thread sets `cancel`.
RunResult run_cancellable(const Command& command, std::string_view input, Deadline deadline, uint64_t limit,
                          const std::atomic<bool>& cancel);

// The newest 16 KiB of a long-lived child's stream (an ssh master's stderr),
// drained by a background thread ("ssh-diagnostics") so the child never blocks
// on a full pipe and the owner never blocks on reading.
class LogTail {
public:
    static constexpr size_t kKeep = 16384;

    // Takes ownership of a readable descriptor; gives the system's text on failure (fd is closed).
    static std::expected<std::unique_ptr<LogTail>, std::string> drain(int fd);
    ~LogTail();
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    // The buffered tail decoded as UTF-8 (invalid sequences as U+FFFD), trimmed.
    std::string text();

    struct Shared;

private:
    LogTail() = default;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    int m_wake = -1;
};

}  // namespace brek::process
