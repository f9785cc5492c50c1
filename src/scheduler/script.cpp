#include "scheduler/script.h"

#include "base/fd.h"
#include "base/text.h"
#include "base/thread.h"
#include "process.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace brek::scheduler {
namespace {

// What the waiting thread and the reader share; outlives the call when a
// process outside the group still holds the pipe.
struct Tail {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string bytes;
    bool done = false;
};

// The core's own variables and anything that looks like a secret stay out of a task's script.
bool private_variable(std::string_view name) {
    if (name.starts_with("BREK_")) return true;
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "APIKEY", "CREDENTIAL"})
        if (name.find(word) != std::string_view::npos) return true;
    return false;
}

void read_all(int fd, const std::shared_ptr<Tail>& tail) {
    char chunk[kScriptTail];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(tail->mutex);
        tail->bytes.append(chunk, static_cast<size_t>(n));
        keep_tail(tail->bytes, kScriptTail);
    }
    ::close(fd);
    std::lock_guard lock(tail->mutex);
    tail->done = true;
    tail->done_cv.notify_all();
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

void keep_tail(std::string& buf, size_t n) {
    if (buf.size() > n) buf.erase(0, buf.size() - n);
}

ScriptOutcome run_script(std::string_view script, const std::optional<std::filesystem::path>& folder,
                         std::chrono::nanoseconds limit) {
    process::Command cmd("/bin/sh");
    cmd.arg("-c").arg("exec 2>&1\n" + std::string(script));
    if (folder && !folder->empty()) cmd.current_dir(*folder);
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        if (private_variable(name)) cmd.unset_env(name);
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {CouldNotStart{errno_text(errno)}};
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto pid = process::spawn(cmd, process::Stdio{-1, write_end.get(), -1}, process::Group::Own);
    write_end.reset();  // only the child holds the write end now
    if (!pid) return {CouldNotStart{pid.error()}};

    auto tail = std::make_shared<Tail>();
    const int reader_fd = read_end.release();
    auto reader = thread::spawn_detached("script-output", [reader_fd, tail] { read_all(reader_fd, tail); });
    if (!reader) {
        ::close(reader_fd);
        ::kill(-*pid, SIGKILL);
        int ignored = 0;
        ::waitpid(*pid, &ignored, 0);
        return {CouldNotStart{reader.error().message}};
    }

    const auto start = std::chrono::steady_clock::now();
    // Woken the moment the child ends through a descriptor for it; where the
    // kernel has none, asked every 50 ms.
    UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    int status = 0;
    bool timed_out = false;
    for (;;) {
        const pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) break;
        if (r < 0 && errno != EINTR) {
            const std::string why = errno_text(errno);
            ::kill(-*pid, SIGKILL);
            return {CouldNotStart{why}};
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= limit) {
            ::kill(-*pid, SIGKILL);
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            timed_out = true;
            break;
        }
        if (child.open()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed).count();
            pollfd p{child.get(), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string output;
    {
        std::unique_lock lock(tail->mutex);
        if (!tail->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return tail->done; })) {
            // Something the script left behind still holds the pipe: its
            // group goes too, so no child outlives the run (the reader then
            // ends at once, or on its own if the holder escaped the group).
            ::kill(-*pid, SIGKILL);
        }
        output = text::utf8_lossy(tail->bytes);
    }
    while (!output.empty() && (output.back() == ' ' || output.back() == '\n' || output.back() == '\t' ||
                               output.back() == '\r' || output.back() == '\f' || output.back() == '\v'))
        output.pop_back();

    if (timed_out)
        return {TimedOut{static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                         std::move(output)}};
    std::optional<int32_t> code;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    return {Exited{code, std::move(output)}};
}

std::string ScriptOutcome::summary() const {
    if (auto e = std::get_if<Exited>(&value))
        return e->code ? fmt::format("script exit {}", *e->code) : std::string("script killed by a signal");
    if (auto t = std::get_if<TimedOut>(&value)) return fmt::format("script timed out after {} s", t->limit_secs);
    return "script could not start";
}

std::string script_section(std::string_view script, const ScriptOutcome& outcome) {
    std::string status;
    std::string output;
    if (auto e = std::get_if<Exited>(&outcome.value)) {
        status = e->code ? fmt::format("exited {}", *e->code) : std::string("was killed by a signal");
        output = e->output;
    } else if (auto t = std::get_if<TimedOut>(&outcome.value)) {
        status = fmt::format("timed out after {} s and was killed", t->limit_secs);
        output = t->output;
    } else {
        status = "could not start: " + std::get<CouldNotStart>(outcome.value).error;
    }
    const std::string part = output.empty()
                                 ? std::string("(no output)")
                                 : fmt::format("last {} bytes of output:\n```\n{}\n```", output.size(), output);
    return fmt::format("\n\nScript `{}` {}; {}", script, status, part);
}

}  // namespace brek::scheduler
