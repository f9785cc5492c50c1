#include "channel_client/channel_client.h"

#include "base/json.h"
#include "cli.h"
#include "ipc/client.h"
#include "ipc/wire.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

extern char** environ;

namespace brek::channel_client {

std::atomic<bool> STOP{false};

extern "C" void stop(int) { STOP.store(true); }

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kLeaseTtlMs = 30000;
constexpr auto kTick = 20ms;
constexpr auto kRenewEvery = 5s;
constexpr auto kRenewRetry = 250ms;
constexpr auto kReleaseLimit = 250ms;
constexpr auto kReadyPoll = 500ms;
constexpr const char* kSsh = "/usr/bin/ssh";

const char* const kValueOptions[] = {"--socket",           "--machine",          "--machine-json",
                                     "--revision",         "--timeout-ms",       "--ready-timeout-ms",
                                     "--tmux-executable",  "--tmux-socket"};

std::optional<uint64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct Limits {
    std::optional<Clock::time_point> overall;
    std::optional<Clock::time_point> ready;

    static Clock::duration until(Clock::time_point t) {
        const auto now = Clock::now();
        return t > now ? t - now : Clock::duration::zero();
    }
    // Readiness calls: time to the readiness deadline, at most 30 s.
    Clock::duration call() const {
        if (ready) return std::min<Clock::duration>(until(*ready), 30s);
        return renewal();
    }
    // Everything else: time to the overall deadline, at most 8 s.
    Clock::duration renewal() const {
        if (overall) return std::min<Clock::duration>(until(*overall), 8s);
        return 8s;
    }
    bool overall_passed() const { return overall && Clock::now() >= *overall; }
};

// Releases the lease however the channel ends, even if it was never granted.
class LeaseOwner {
public:
    LeaseOwner(const ipc::Client& client, std::string lease_id, std::string epoch)
        : m_client(client), m_lease_id(std::move(lease_id)), m_epoch(std::move(epoch)) {}
    ~LeaseOwner() { (void)m_client.call(ipc::op::ReleaseLease{m_epoch, m_lease_id}, kReleaseLimit); }
    LeaseOwner(const LeaseOwner&) = delete;
    LeaseOwner& operator=(const LeaseOwner&) = delete;

private:
    const ipc::Client& m_client;
    std::string m_lease_id;
    std::string m_epoch;
};

// The terminal settings of standard input as they were before ssh started.
class TerminalMode {
public:
    TerminalMode() { m_saved = ::tcgetattr(STDIN_FILENO, &m_mode) == 0; }
    ~TerminalMode() {
        if (m_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_mode);
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

private:
    termios m_mode{};
    bool m_saved = false;
};

// The running ssh child: killed and reaped when it has not ended by itself.
class OwnedClient {
public:
    explicit OwnedClient(pid_t pid) : m_pid(pid) {}
    ~OwnedClient() {
        if (m_reaped) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    OwnedClient(const OwnedClient&) = delete;
    OwnedClient& operator=(const OwnedClient&) = delete;

    // The exit code once ssh has ended, nothing while it runs.
    Result<std::optional<int>> poll() {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r < 0) return fail(std::strerror(errno));
        if (r == 0) return std::optional<int>{};
        m_reaped = true;
        if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
        return std::optional<int>(129);
    }

private:
    pid_t m_pid;
    bool m_reaped = false;
};

struct Parsed {
    cli::Parsed options;
    std::string command;
};

Result<Parsed> parse(const std::vector<std::string>& args) {
    auto sep = std::find(args.begin(), args.end(), "--");
    if (sep == args.end()) return fail("channel requires -- followed by one remote command");
    if (std::next(sep) == args.end() || std::next(sep, 2) != args.end())
        return fail("channel takes exactly one remote shell command after --");
    static const cli::Spec kSpec{{std::begin(kValueOptions), std::end(kValueOptions)},
                                 {"--pty", "--require-tmux"},
                                 "unknown channel option ",
                                 "duplicate channel option "};
    return Parsed{BREK_TRY(cli::parse({args.begin(), sep}, kSpec)), *std::next(sep)};
}

std::optional<std::string> value(const Parsed& p, const std::string& name) {
    const std::string* v = p.options.value(name);
    if (!v) return std::nullopt;
    return *v;
}

Result<wire::LeaseReply> lease_reply(const json& value) { return wire::LeaseReply::from_json(value); }

}  // namespace

std::string readiness_reason(std::string_view reason) {
    std::string text(reason);
    if (const size_t tag = text.rfind(" [request "); tag != std::string::npos) {
        const std::string_view after = std::string_view(text).substr(tag + 10);
        if (!after.empty() && after.ends_with(']')) text.erase(tag);
    }
    constexpr std::string_view kUnconfirmed = "; result unconfirmed for request ";
    if (const size_t at = text.rfind(kUnconfirmed); at != std::string::npos)
        return text.substr(0, at) + "; result unconfirmed";
    constexpr std::string_view kBackoff = "SSH reconnect backing off for ";
    if (text.size() >= kBackoff.size() && text.starts_with(kBackoff)) {
        const size_t ms = text.find("ms", kBackoff.size());
        if (ms != std::string::npos && ms > kBackoff.size()) {
            const std::string_view digits = std::string_view(text).substr(kBackoff.size(), ms - kBackoff.size());
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return "SSH reconnect backing off" + text.substr(ms + 2);
        }
    }
    return text;
}

Result<int> run(const std::vector<std::string>& args) {
    // 1. Arguments.
    const Parsed p = BREK_TRY(parse(args));
    std::filesystem::path socket;
    if (auto s = value(p, "--socket"))
        socket = *s;
    else if (const char* env = std::getenv("BREK_NODE_SOCKET"))
        socket = env;
    else
        socket = ipc::default_directory() / ipc::kSocketName;
    if (!socket.is_absolute()) return fail("node socket must be absolute");

    Limits limits;
    const auto start = Clock::now();
    if (auto t = value(p, "--timeout-ms")) {
        auto ms = decimal(*t);
        if (!ms || *ms < 1 || *ms > 3600000) return fail("invalid channel timeout");
        limits.overall = start + std::chrono::milliseconds(*ms);
    }
    uint64_t ready_ms = 120000;
    if (auto t = value(p, "--ready-timeout-ms")) {
        auto ms = decimal(*t);
        if (!ms || *ms < 1 || *ms > 120000) return fail("invalid readiness timeout");
        ready_ms = *ms;
    }
    if (p.options.flags.contains("--require-tmux")) {
        const auto ready = start + std::chrono::milliseconds(ready_ms);
        limits.ready = limits.overall ? std::min(ready, *limits.overall) : ready;
    }
    wire::TmuxProbe probe;
    probe.executable = value(p, "--tmux-executable");
    if (auto s = value(p, "--tmux-socket")) probe.socket_name = *s;
    BREK_TRY_VOID(probe.validate());

    const ipc::Client client(socket);

    // 2. Health.
    const json health = BREK_TRY(client.call(ipc::op::Health{}, limits.call()));
    if (p.options.flags.contains("--require-tmux")) {
        auto caps = health.find("capabilities");
        bool supported = false;
        if (caps != health.end() && caps->is_array())
            for (const auto& c : *caps)
                if (c.is_string() && c.get<std::string>() == "tmux_readiness_v1") supported = true;
        if (!supported)
            return fail("node service does not support tmux readiness; update the service; remote command not dispatched");
    }
    if (auto err = health.find("configuration_error"); err != health.end() && !err->is_null())
        return fail("node configuration unavailable");
    auto epoch_it = health.find("epoch");
    if (epoch_it == health.end() || !epoch_it->is_string()) return fail("node service epoch missing");
    const std::string epoch = epoch_it->get<std::string>();

    // 3. Machine.
    std::string machine_id;
    std::string revision;
    const auto machine_opt = value(p, "--machine");
    const auto revision_opt = value(p, "--revision");
    if (auto snapshot = value(p, "--machine-json")) {
        auto parsed = brek::json::parse(*snapshot);
        if (!parsed) return fail("invalid machine snapshot: " + parsed.error().message);
        const json& record = *parsed;
        const char* home = std::getenv("HOME");
        if (!home) return fail("controller home unavailable");
        const auto config = BREK_TRY(wire::MachineConfig::from_brek(record, home));
        if (config.local) return fail("channel requires an SSH machine");
        if (machine_opt && *machine_opt != config.id) return fail("machine ID and snapshot disagree");
        if (revision_opt && *revision_opt != config.revision()) return fail("machine snapshot and revision disagree");
        machine_id = config.id;
        revision = config.revision();
    } else if (machine_opt && revision_opt) {
        machine_id = *machine_opt;
        revision = *revision_opt;
    } else if (machine_opt) {
        bool found = false;
        if (auto machines = health.find("machines"); machines != health.end() && machines->is_array()) {
            for (const auto& m : *machines) {
                auto id = m.find("machine_id");
                if (id == m.end() || !id->is_string() || id->get<std::string>() != *machine_opt) continue;
                auto rev = m.find("revision");
                if (rev != m.end() && rev->is_string()) {
                    revision = rev->get<std::string>();
                    found = true;
                }
                break;
            }
        }
        if (!found) return fail("machine is not configured");
        machine_id = *machine_opt;
    } else {
        return fail("channel requires --machine or --machine-json");
    }

    // 4. Signals and owner.
    struct sigaction sa {};
    sa.sa_handler = stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
    const pid_t owner = ::getppid();
    const auto owner_gone = [&] {
        if (::getppid() != owner) {
            STOP.store(true);
            return true;
        }
        return false;
    };

    // 5. Readiness wait.
    if (p.options.flags.contains("--require-tmux")) {
        std::string reason = "tmux unavailable";
        std::string printed;
        for (;;) {
            if (owner_gone() || STOP.load())
                return fail("channel cancelled before tmux readiness; remote command not dispatched");
            if (Limits::until(*limits.ready) == Clock::duration::zero())
                return fail("tmux readiness deadline exceeded: " + reason + "; remote command not dispatched");
            auto report = client.call(ipc::op::ProbeTmux{epoch, machine_id, revision, probe}, limits.call());
            if (!report) {
                const std::string& text = report.error().message;
                if (contains(text, "epoch mismatch") || contains(text, "configuration mismatch") ||
                    contains(text, "unknown machine"))
                    return fail("tmux readiness changed: " + text + "; remote command not dispatched");
                reason = text;
            } else {
                const auto cap = BREK_TRY(wire::TmuxCapability::from_json(*report));
                if (cap.ready) break;
                reason = cap.error.value_or("tmux not ready");
            }
            const std::string shown = readiness_reason(reason);
            if (shown != printed) {
                std::fprintf(stderr, "Waiting for tmux readiness: %s\n", shown.c_str());
                printed = shown;
            }
            const auto until = Clock::now() + kReadyPoll;
            while (Clock::now() < until && !STOP.load() && Limits::until(*limits.ready) > Clock::duration::zero())
                std::this_thread::sleep_for(kTick);
        }
    }

    // 6. Lease.
    const std::string lease_id = ipc::fresh_id();
    LeaseOwner lease_owner(client, lease_id, epoch);
    ipc::Request acquire;
    acquire.id = lease_id;
    acquire.deadline_ms =
        ipc::now_ms() + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.call()).count());
    acquire.operation = ipc::op::AcquireLease{epoch, lease_id, machine_id, revision, kLeaseTtlMs};
    auto sent = Clock::now();
    auto response = BREK_TRY(client.request(acquire));
    const json granted = BREK_TRY(std::move(response).into_result());
    const auto first = BREK_TRY(lease_reply(granted));
    if (first.service_epoch != epoch) return fail("lease reply came from another service epoch");
    if (first.lease_id != lease_id || first.plan.machine_id != machine_id || first.plan.revision != revision)
        return fail("leased stream target or configuration mismatch");
    const auto lease_end_from = [](const wire::LeaseReply& r, Clock::time_point sent_at) {
        const auto now = Clock::now();
        const auto elapsed = now - sent_at;
        const auto granted_for = std::chrono::milliseconds(r.expires_in_ms);
        return granted_for > elapsed ? now + (granted_for - elapsed) : now;
    };
    auto lease_end = lease_end_from(first, sent);
    if (STOP.load() || limits.overall_passed()) return fail("channel cancelled before command dispatch");
    if (first.plan.ssh_args.empty() || !first.plan.control_path) return fail("invalid leased SSH plan");

    // 7. Dispatch.
    std::vector<std::string> ssh_args = first.plan.ssh_args;
    if (p.options.flags.contains("--pty")) ssh_args.insert(ssh_args.end() - 1, "-tt");
    ssh_args.push_back(p.command);
    std::vector<char*> argv;
    std::string program = kSsh;
    argv.push_back(program.data());
    for (auto& a : ssh_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    TerminalMode terminal;
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, kSsh, nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail(std::strerror(rc));
    OwnedClient ssh(pid);

    // 8. Streaming and renewal.
    auto next_renewal = Clock::now() + kRenewEvery;
    for (;;) {
        if (auto code = BREK_TRY(ssh.poll())) return *code;
        if (owner_gone()) return fail("channel owner exited; closing the orphaned stream");
        if (STOP.load() || limits.overall_passed())
            return fail("channel cancelled or timed out; remote execution may be uncertain");
        if (Clock::now() < next_renewal) {
            std::this_thread::sleep_for(kTick);
            continue;
        }
        sent = Clock::now();
        auto renewed = client.call(ipc::op::RenewLease{epoch, lease_id, kLeaseTtlMs}, limits.renewal());
        if (!renewed) {
            const std::string& text = renewed.error().message;
            const bool final = contains(text, "epoch mismatch") || contains(text, "lease expired") ||
                               contains(text, "lease released") || contains(text, "lease unknown");
            if (!final && Clock::now() + 1s < lease_end) {
                next_renewal = Clock::now() + kRenewRetry;
                continue;
            }
            return fail("stream lease no longer confirmed: " + text);
        }
        const auto reply = BREK_TRY(lease_reply(*renewed));
        if (reply.service_epoch != first.service_epoch || reply.plan.control_path != first.plan.control_path ||
            reply.lease_id != lease_id || reply.plan.machine_id != machine_id || reply.plan.revision != revision)
            return fail("leased connection generation changed; command not replayed");
        lease_end = lease_end_from(reply, sent);
        next_renewal = Clock::now() + kRenewEvery;
    }
}

}  // namespace brek::channel_client
