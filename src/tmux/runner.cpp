#include "tmux/runner.h"

#include "base/log.h"
#include "base/text.h"
#include "node_client/node_client.h"
#include "tmux/ssh.h"
#include "tmux_socket/tmux_socket.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace brek::tmux {

bool is_executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string resolve_tmux_path(const std::optional<std::string>& executable,
                              const std::function<bool(const std::string&)>& is_exec) {
    if (executable) {
        for (fs::path p(*executable); !p.empty(); p = p.parent_path()) {
            if (p.filename() == "Contents") {
                const auto candidate = (p / "Resources" / "tmux" / "tmux").string();
                if (is_exec(candidate)) return candidate;
                break;
            }
            if (p == p.parent_path()) break;
        }
    }
    for (const char* c : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"})
        if (is_exec(c)) return c;
    return "tmux";
}

std::string local_binary() {
    static const std::string path = [] {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        return resolve_tmux_path(ec ? std::nullopt : std::optional<std::string>(exe.string()), is_executable);
    }();
    return path;
}

std::optional<uint64_t> nofile_target(uint64_t soft, uint64_t hard) {
    const uint64_t target = std::min<uint64_t>(hard, 4096);
    if (soft < target) return target;
    return std::nullopt;
}

void raise_nofile_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
        auto target = nofile_target(lim.rlim_cur, lim.rlim_max);
        if (!target) return;
        const auto old = lim.rlim_cur;
        lim.rlim_cur = *target;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            log::warn("brek::tmux", "open-file limit: setrlimit to {} failed: {}", *target, std::strerror(errno));
        else
            log::info("brek::tmux", "open-file limit raised from {} to {}", old, *target);
    });
}

process::Command cmd() {
    process::Command c(local_binary());
    tmux_socket::ensure();
    raise_nofile_limit();
    // tmux cannot make the socket's folder itself; the rate-limited repair may
    // not have run yet for this HOME.
    tmux_socket::make_private_dir(tmux_socket::socket_dir());
    c.add_args({"-u", "-S", tmux_socket::canonical()});
    return c;
}

bool is_no_server(const Error& error) {
    const auto& m = error.message;
    if (m.find("no server running") != std::string::npos || m.find("no sessions") != std::string::npos) return true;
    // tmux 3.3 words a missing socket file differently from a refused one.
    return m.find("error connecting to ") != std::string::npos &&
           m.find("(No such file or directory)") != std::string::npos;
}

bool is_read_only(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == ";") return false;
    if (args.empty()) return false;
    static const char* const kReads[] = {"ls",           "list-panes",   "has-session",     "list-windows",
                                         "capture-pane", "show-options", "list-sessions",   "display-message",
                                         "show-environment"};
    for (const char* r : kReads)
        if (args.front() == r) return true;
    return false;
}

std::vector<std::string> routed_argv(const std::vector<std::string>& args, const Machine& machine) {
    std::vector<std::string> argv;
    if (machine.is_local()) argv = {local_binary(), "-u", "-L", tmux_socket::kLabel};
    else argv = {"/bin/sh", "-c", std::string(kRemoteWrapper), "brek-tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string remote_tmux_command(const std::vector<std::string>& args) {
    std::string line = "ulimit -S -n 4096 2>/dev/null; PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH "
                       "LC_CTYPE=UTF-8 tmux -u -L brek";
    for (const auto& a : args) line += " " + shell_escape(a);
    return line;
}

namespace {

std::string failure(const std::vector<std::string>& args, const process::Output& out) {
    return "tmux " + (args.empty() ? std::string() : args.front()) +
           " failed: " + text::trim(text::utf8_lossy(out.stderr_bytes));
}

}  // namespace

Result<std::string> run(const std::vector<std::string>& args, const std::optional<RemoteMachine>& machine) {
    return run_on_before(args, Machine::from_opt(machine), process::Deadline::after(kTmuxDeadline));
}

Result<std::string> run_on_before(const std::vector<std::string>& args, const Machine& machine,
                                  process::Deadline deadline) {
    const bool read_only = is_read_only(args);
    if (auto routed = node_client::execute_with_readiness(machine.remote_opt(), routed_argv(args, machine), "",
                                                          deadline, true, read_only)) {
        if (!*routed) return std::unexpected(routed->error());
        return checked_output(**routed, "tmux");
    }

    if (machine.is_local()) {
        auto out = process::run(cmd().add_args(args), "", deadline, kOutputLimit);
        if (!out) {
            // Nothing remote is involved: a client left waiting means our own server did not answer.
            if (out.error().kind == process::RunError::Kind::DeadlineExceeded)
                return fail("the local tmux server did not answer in time (tmux " +
                            (args.empty() ? std::string() : args.front()) +
                            "): it may be stopped or busy, and the command may or may not have run");
            return fail(out.error().text());
        }
        // tmux 3.3 exits 0 when the server it started could not create its socket.
        if (out->success() && !out->stderr_bytes.starts_with("error creating "))
            return text::utf8_lossy(out->stdout_bytes);
        return fail(failure(args, *out));
    }

    const RemoteMachine& m = *machine.remote();
    const std::string command = remote_tmux_command(args);
    const int attempts = read_only ? 3 : 1;
    for (int attempt = 1;; ++attempt) {
        const auto address = resolve_best_host_before(m, deadline);
        auto out = capture(ssh_to(m, address, command), "", deadline);
        if (!out) return std::unexpected(out.error());
        if (out->success()) return text::utf8_lossy(out->stdout_bytes);
        if (out->exit_code() != 255 || attempt >= attempts) {
            if (out->exit_code() == 255) invalidate_best_host(m);
            return fail(failure(args, *out));
        }
        // ssh itself failed (connection, authentication, host key): only a
        // command that reads may run again, so nothing is ever done twice.
        invalidate_best_host(m);
        constexpr auto kPause = std::chrono::milliseconds(400);
        if (deadline.remaining() > kPause) std::this_thread::sleep_for(kPause);
    }
}

}  // namespace brek::tmux
