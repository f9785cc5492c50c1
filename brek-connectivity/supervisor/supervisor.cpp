#include "supervisor/supervisor.h"

#include "base/json.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "supervisor/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "brek::supervisor";

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

uint64_t whole_ms(Clock::duration d) {
    if (d <= Clock::duration::zero()) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string hex_u64(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string percent_doubled(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

struct SpawnedMaster {
    pid_t pid = -1;
    int stderr_read = -1;
};

// Starts a long-lived master: stdin and stdout on the null device, stderr into a
// pipe, leader of a new process group, default signal handling.
Result<SpawnedMaster> spawn_master(const process::Command& command) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(system_text(errno));
    UniqueFd read_end(err_pipe[0]);
    UniqueFd write_end(err_pipe[1]);
    const auto pid = process::spawn(command, process::Stdio{-1, -1, write_end.get()});
    write_end.reset();  // the child holds its own copy; ours would keep the pipe from ever ending
    if (!pid) return fail(pid.error());
    return SpawnedMaster{*pid, read_end.release()};
}

}  // namespace


std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::transport: return "transport";
        case FailureKind::authentication: return "authentication";
        case FailureKind::host_identity: return "host_identity";
        case FailureKind::capacity: return "capacity";
        case FailureKind::timeout: return "timeout";
        case FailureKind::cancelled: return "cancelled";
    }
    return "transport";
}

std::optional<FailureKind> failure_kind_from_name(std::string_view name) {
    for (auto k : {FailureKind::transport, FailureKind::authentication, FailureKind::host_identity,
                   FailureKind::capacity, FailureKind::timeout, FailureKind::cancelled}) {
        if (failure_kind_name(k) == name) return k;
    }
    return std::nullopt;
}

FailureKind failure_kind(std::string_view text) {
    const std::string t = text::ascii_lower(text);
    auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
    if (has("host key") || has("host identification") || has("identity not enrolled")) return FailureKind::host_identity;
    if (has("permission denied") || has("authentication failures")) return FailureKind::authentication;
    if (has("session open refused") || has("administratively prohibited")) return FailureKind::capacity;
    if (has("cancelled")) return FailureKind::cancelled;
    if (has("deadline") || has("timed out")) return FailureKind::timeout;
    return FailureKind::transport;
}

FailureKind failure_kind(const Error& error) {
    return error.kind<FailureKind>().value_or(failure_kind(error.message));
}

json MachineStatus::to_json() const {
    json out = json::object();
    out["configuration_valid"] = configuration_valid;
    out["failure_kind"] = failure_kind ? json(std::string(failure_kind_name(*failure_kind))) : json(nullptr);
    out["identity_pinned"] = identity_pinned;
    out["last_error"] = last_error ? json(*last_error) : json(nullptr);
    out["machine_id"] = machine_id;
    out["retry_after_ms"] = retry_after_ms;
    out["revision"] = revision;
    out["ssh_ready"] = ssh_ready;
    out["verified_age_ms"] = verified_age_ms ? json(*verified_age_ms) : json(nullptr);
    return out;
}

ReverseCheck::~ReverseCheck() {
    if (listener >= 0) ::close(listener);
    if (permit) permit->fetch_sub(1, std::memory_order_acq_rel);
}

// ---- Master --------------------------------------------------------------

Master::Master(ConnectionPlan p, fs::path path, pid_t pid, std::optional<parent_guard::GuardPair> guard_pair)
    : plan(std::move(p)), control_path(std::move(path)), m_pid(pid), m_guard_pair(std::move(guard_pair)) {}

Master::~Master() {
    {
        std::lock_guard lock(m_process);
        if (!m_reaped) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_reaped = true;
        }
    }
    ::unlink(control_path.c_str());
    m_stderr_tail.reset();
    m_guard_pair.reset();
}

bool Master::alive() {
    if (retired.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(m_process);
    if (m_reaped) return false;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r == m_pid) m_reaped = true;
    return false;
}

void Master::verified_now() {
    std::lock_guard lock(m_verified);
    m_verified_at = Clock::now();
}

void Master::clear_verified() {
    std::lock_guard lock(m_verified);
    m_verified_at.reset();
}

std::optional<Clock::duration> Master::verified_age() {
    std::lock_guard lock(m_verified);
    if (!m_verified_at) return std::nullopt;
    return Clock::now() - *m_verified_at;
}

std::string Master::stderr_text() { return m_stderr_tail ? m_stderr_tail->text() : std::string(); }

// ---- Machine -------------------------------------------------------------

Machine::Machine(MachineConfig c) : config(std::move(c)), revision(MachineConfig::revision(config)) {}

void Machine::failed(std::string_view text, bool grow) {
    {
        std::lock_guard lock(m_last_failure_mutex);
        m_last_failure = first_chars(text, 4096);
    }
    std::lock_guard lock(m_health_mutex);
    m_health.kind = failure_kind(text);
    if (!grow) return;
    if (m_health.failures < UINT32_MAX) ++m_health.failures;
    const auto d = digest::sha256(config.id + ":" + std::to_string(m_health.failures));
    const uint64_t jitter = d[0];
    const uint32_t shift = std::min<uint32_t>(m_health.failures - 1, 7);
    const uint64_t base = std::min<uint64_t>(250ULL << shift, 30000);
    m_health.retry_at = Clock::now() + std::chrono::milliseconds(base + jitter);
}

void Machine::recovered() {
    {
        std::lock_guard lock(m_health_mutex);
        m_health = Health{};
    }
    std::lock_guard lock(m_last_failure_mutex);
    m_last_failure.reset();
}

Clock::duration Machine::retry_after() {
    std::lock_guard lock(m_health_mutex);
    if (!m_health.retry_at) return Clock::duration::zero();
    const auto now = Clock::now();
    return *m_health.retry_at > now ? *m_health.retry_at - now : Clock::duration::zero();
}

std::optional<std::string> Machine::last_failure() {
    std::lock_guard lock(m_last_failure_mutex);
    return m_last_failure;
}

Health Machine::health() {
    std::lock_guard lock(m_health_mutex);
    return m_health;
}

void Machine::touch_requested() {
    std::lock_guard lock(m_requested_mutex);
    m_last_requested = Clock::now();
}

std::optional<Clock::time_point> Machine::last_requested() {
    std::lock_guard lock(m_requested_mutex);
    return m_last_requested;
}

// ---- opening -------------------------------------------------------------

Supervisor::Supervisor(fs::path state_dir, int lock_fd, ssh_identity::IdentityStore identities,
                       forwarding::ForwardStore forwards)
    : m_state_dir(std::move(state_dir)),
      m_identity_store(std::move(identities)),
      m_forward_store(std::move(forwards)),
      m_ownership_lock(lock_fd) {}

Supervisor::~Supervisor() {
    stop_leases();
    {
        std::lock_guard lock(m_tailnet_mutex);
        m_tailnet.reset();
    }
    // Machines (and through them their masters) go before the folder is released
    // to another service.
    {
        std::lock_guard lock(m_registry_lock);
        m_inventory.machines.clear();
    }
    if (m_ownership_lock >= 0) ::close(m_ownership_lock);
}

Result<std::unique_ptr<Supervisor>> Supervisor::open(const fs::path& state_dir) {
    if (!state_dir.is_absolute()) return fail("service state directory must be absolute");
    BREK_TRY_VOID(brek::paths::private_directory(state_dir));
    const fs::path marker = state_dir / ".brekd-state-v1";
    const bool marked = path_exists(marker);
    if (!marked) {
        std::error_code ec;
        fs::directory_iterator it(state_dir, ec);
        if (ec) return fail(ec.message());
        if (it != fs::directory_iterator())
            return fail("refusing to use an unmarked, nonempty directory for service state");
    }
    const fs::path lock_path = state_dir / "node.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_text(errno));
    auto close_fd = [fd](auto err) {
        ::close(fd);
        return err;
    };
    const auto first = Clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if (err != EINTR && err != EWOULDBLOCK) return close_fd(fail("service ownership lock: " + system_text(err)));
        if (Clock::now() - first >= 1s) return close_fd(fail("another service already owns this state directory"));
        std::this_thread::sleep_for(5ms);
    }
    if (!marked) {
        if (auto r = brek::paths::write_atomic(marker, "1\n"); !r) return close_fd(std::unexpected(r.error()));
    }
    if (auto r = brek::paths::private_directory(state_dir / "ssh"); !r) return close_fd(std::unexpected(r.error()));

    const bool has_source = path_exists(state_dir / "source.json");
    std::vector<MachineConfig> cached;
    std::optional<std::string> cache_error;
    if (auto cache = read_machine_cache(state_dir / "machines.json")) {
        cached = std::move(*cache);
    } else if (has_source) {
        cache_error = cache.error().message;
    } else {
        return close_fd(std::unexpected(cache.error()));
    }
    for (const auto& c : cached) {
        if (auto r = MachineConfig::validate(c); !r) return close_fd(std::unexpected(r.error()));
    }

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string epoch = hex_u64(ns > 0 ? static_cast<uint64_t>(ns) : 0);

    std::optional<ConfigurationSource> source;
    auto source_text = brek::paths::read_file(state_dir / "source.json");
    if (source_text) {
        try {
            auto parsed = brek::json::parse(*source_text);
            if (!parsed) return close_fd(std::unexpected(parsed.error()));
            const json& v = *parsed;
            source = ConfigurationSource{std::nullopt, v.at("path").get<std::string>(), v.at("home").get<std::string>()};
        } catch (const json::exception& e) {
            return close_fd(fail(e.what()));
        }
    } else if (source_text.error() != ENOENT) {
        return close_fd(fail(system_text(source_text.error())));
    }

    auto identities = ssh_identity::IdentityStore::open(state_dir / "trust");
    if (!identities) return close_fd(std::unexpected(identities.error()));
    auto forwards = forwarding::ForwardStore::open(state_dir);
    if (!forwards) return close_fd(std::unexpected(forwards.error()));

    std::unique_ptr<Supervisor> sup(
        new Supervisor(state_dir, fd, std::move(*identities), std::move(*forwards)));
    sup->m_service_epoch = epoch;
    sup->m_source = std::move(source);
    sup->m_inventory.cache_error = cache_error;
    for (auto& c : cached) {
        auto id = c.id;
        sup->m_inventory.machines[id] = std::make_shared<Machine>(std::move(c));
    }
    sup->m_routes = read_learned_routes(state_dir / "routes.json");
    sup->reap_previous_masters();
    return sup;
}

void Supervisor::reap_previous_masters() {
    static const std::atomic<bool> never{false};
    const std::string dir = (m_state_dir / "ssh").string() + "/";
    const std::string marker = "ControlPath=" + dir;
    // Masters are started with "-S <path>", so a socket path inside this
    // folder's `ssh` after "-S" marks one as well as the option form does.
    auto carries_marker = [&](const std::vector<std::string_view>& words, size_t from) {
        for (size_t i = from; i < words.size(); ++i) {
            if (words[i].starts_with(marker)) return true;
            if (words[i] == "-S" && i + 1 < words.size() && words[i + 1].starts_with(dir)) return true;
        }
        return false;
    };
    process::Command ps("/bin/ps");
    ps.add_args({"-axo", "pid=,uid=,pgid=,command="});
    auto listing = process::run_cancellable(ps, "", process::Deadline::after(3s), 4194304, never);
    if (!listing) return;
    const std::string listed = text::utf8_lossy(listing->stdout_bytes);
    for (const auto line : text::lines(listed)) {
        const auto words = text::words(line);
        if (words.size() < 4) continue;
        long long pid = 0, uid = 0, pgid = 0;
        try {
            size_t used = 0;
            pid = std::stoll(std::string(words[0]), &used);
            if (used != words[0].size()) continue;
            uid = std::stoll(std::string(words[1]), &used);
            if (used != words[1].size()) continue;
            pgid = std::stoll(std::string(words[2]), &used);
            if (used != words[2].size()) continue;
        } catch (...) {
            continue;
        }
        if (pid <= 1 || pid != pgid || uid != static_cast<long long>(::geteuid()) || words[3] != m_ssh_program ||
            !carries_marker(words, 4))
            continue;
        process::Command check("/bin/ps");
        check.add_args({"-p", std::to_string(pid), "-o", "command="});
        auto again = process::run_cancellable(check, "", process::Deadline::after(1s), 65536, never);
        if (!again) continue;
        if (carries_marker(text::words(brek::text::utf8_lossy(again->stdout_bytes)), 0)) {
            log::info(kLogTarget, "supervisor: ending master {} left by an earlier service", pid);
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
    }
}

// ---- ssh masters ---------------------------------------------------------

Supervisor::SshArgs Supervisor::ssh_args(const MachineConfig& config, const Endpoint& route,
                                         const std::string& control_path, const std::string& known_hosts_path,
                                         const std::string& alias) {
    SshArgs out;
    out.base = {"-F",
                "/dev/null",
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                "GlobalKnownHostsFile=/dev/null",
                "-o",
                "KnownHostsCommand=none",
                "-o",
                "VerifyHostKeyDNS=no",
                "-o",
                "CheckHostIP=no",
                "-o",
                "UpdateHostKeys=no",
                "-o",
                "ConnectTimeout=15",
                "-o",
                "ServerAliveInterval=15",
                "-o",
                "ServerAliveCountMax=3",
                "-S",
                percent_doubled(control_path),
                "-p",
                std::to_string(route.port),
                "-o",
                "UserKnownHostsFile=" + ssh_option_path(known_hosts_path),
                "-o",
                "HostKeyAlias=" + alias};
    if (config.identity_file) {
        out.base.insert(out.base.end(), {"-i", *config.identity_file, "-o", "IdentitiesOnly=yes"});
    }
    const std::string destination = config.user + "@" + route.host;
    out.master = out.base;
    out.master.insert(out.master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-o",
                                         "ClearAllForwardings=yes", "-N", "-T", destination});
    out.client = out.base;
    out.client.insert(out.client.end(), {"-o", "ControlMaster=no", "-o", "ProxyCommand=/usr/bin/false", "-o",
                                         "ClearAllForwardings=yes", destination});
    return out;
}

Result<void> Supervisor::probe_master(Master& master, process::Deadline deadline, const std::atomic<bool>& cancel) {
    const std::string marker = "brek-probe-" + m_service_epoch + "-" + fresh_id();
    process::Command cmd(m_ssh_program);
    cmd.add_args(master.plan.ssh_args);
    cmd.arg("printf %s " + quote_argv({marker}));
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
    auto out = process::run_cancellable(wrapped.command, "", deadline, 4096, cancel);
    wrapped.pair.reset();
    if (!out) {
        using Kind = process::RunError::Kind;
        const auto kind = out.error().kind;
        if (kind == Kind::Cancelled) return fail(FailureKind::cancelled, out.error().text());
        if (kind == Kind::DeadlineExceeded) return fail(FailureKind::timeout, out.error().text());
        return fail(out.error().text());
    }
    if (!out->success()) {
        std::string text = "SSH probe failed: " + brek::text::trim(brek::text::utf8_lossy(out->stderr_bytes));
        const FailureKind kind = failure_kind(text);  // ssh's stderr tells what kind of failure it was
        return fail(kind, std::move(text));
    }
    if (out->stdout_bytes != marker) return fail("SSH endpoint did not return the expected execution challenge");
    master.verified_now();
    return {};
}

Result<std::shared_ptr<Master>> Supervisor::ensure_checked(const std::shared_ptr<Machine>& machine,
                                                           process::Deadline deadline,
                                                           const std::atomic<bool>& cancel, bool force) {
    if (machine->config.local) return std::shared_ptr<Master>();
    machine->touch_requested();
    auto lock = BREK_TRY(bounded_lock(machine->connection, deadline, cancel));
    const auto usable = [](const std::shared_ptr<Master>& m) { return m && m->alive() && path_exists(m->control_path); };

    if (usable(machine->master) && !force) {
        const auto age = machine->master->verified_age();
        if (age && std::chrono::duration_cast<std::chrono::seconds>(*age).count() <= 4) return machine->master;
    }

    if (const auto wait = machine->retry_after(); wait > Clock::duration::zero()) {
        bool skip = false;
        std::optional<uint64_t> generation;
        {
            std::lock_guard tl(m_tailnet_mutex);
            if (m_tailnet) generation = m_tailnet->generation();
        }
        if (generation) {
            std::lock_guard rl(m_routes_lock);
            auto& record = m_routes[machine->config.id];
            skip = record.tailnet_generation && *record.tailnet_generation != *generation;
            record.tailnet_generation = *generation;
        }
        if (!skip) {
            std::string text = "SSH reconnect backing off for " + std::to_string(whole_ms(wait)) + "ms";
            if (auto last = machine->last_failure()) text += "; last failure: " + *last;
            return fail(text);
        }
    }

    if (usable(machine->master)) {
        const auto remaining = deadline.remaining();
        const Clock::duration budget = remaining < 4s ? Clock::duration(2s) : std::min<Clock::duration>(remaining / 2, 5s);
        auto probed = probe_master(*machine->master, process::Deadline::after(std::min(budget, remaining)), cancel);
        if (probed) {
            machine->recovered();
            return machine->master;
        }
        const std::string e = probed.error().message;
        const FailureKind kind = failure_kind(probed.error());
        if (!force && budget < 5s && kind == FailureKind::timeout) {
            machine->failed(e, false);
            return fail(e);
        }
        machine->master->clear_verified();
        if (cancel.load(std::memory_order_acquire) || (remaining < budget && deadline.expired())) {
            machine->failed(e, false);
            return fail(e);
        }
        if (kind == FailureKind::capacity) {
            machine->failed(e, true);
            return fail(e);
        }
    }

    // A new master. The old one ends when its last holder lets go.
    machine->master.reset();
    const MachineConfig& config = machine->config;
    const uint64_t n = m_master_counter.fetch_add(1) + 1;
    const std::string epoch_tail =
        m_service_epoch.size() > 12 ? m_service_epoch.substr(m_service_epoch.size() - 12) : m_service_epoch;
    const fs::path control_path =
        m_state_dir / "ssh" / (machine->revision.substr(0, 12) + "-" + epoch_tail + "-" + hex_u64(n));
    if (control_path.string().size() > kMaxControlPathBytes)
        return fail("service state directory is too long for an SSH control socket");
    ::unlink(control_path.c_str());

    std::vector<Endpoint> candidates = config.endpoints;
    {
        std::lock_guard rl(m_routes_lock);
        if (auto it = m_routes.find(config.id); it != m_routes.end()) {
            for (const auto& r : it->second.routes) {
                if (std::find(candidates.begin(), candidates.end(), r) == candidates.end()) candidates.push_back(r);
            }
        }
    }
    paths::Names names;
    if (auto peers = tailnet_peers()) {
        for (const auto& p : *peers) {
            if (p.online) names.insert(text::ascii_lower(p.dns_name));
        }
    }
    auto ranked = paths::rank(candidates, names, deadline);
    const size_t total = ranked.size();
    std::string last = "no SSH endpoint connected";
    std::vector<Endpoint> tried;

    for (int round = 0; round < 2; ++round) {
        for (const auto& path : ranked) {
            const bool cancelled = cancel.load(std::memory_order_acquire);
            if (deadline.expired() || cancelled) {
                const std::string text = cancelled ? "SSH connection cancelled before dispatch"
                                                   : "SSH connection deadline exceeded before dispatch";
                machine->failed(text, !cancelled);
                return fail(text);
            }
            auto known = m_identity_store.known_hosts(config.id);
            if (!known) {
                machine->failed(known.error().message, false);
                return std::unexpected(known.error());
            }
            const auto args =
                ssh_args(config, path.endpoint, control_path.string(), known->second.string(), known->first.alias());
            process::Command cmd(m_ssh_program);
            cmd.add_args(args.master);
            auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
            auto spawned = BREK_TRY(spawn_master(wrapped.command));
            ConnectionPlan plan{config.id, machine->revision, path.endpoint, control_path.string(), args.client};
            auto master = std::make_shared<Master>(std::move(plan), control_path, spawned.pid, std::move(wrapped.pair));
            auto tail = process::LogTail::drain(spawned.stderr_read);
            if (!tail) {
                master.reset();  // kills the group and reaps the child
                return fail(tail.error());
            }
            master->set_stderr_tail(std::move(*tail));

            const auto budget = path.reachable ? Clock::duration(20s) : Clock::duration(2s);
            const auto ready = process::Deadline::after(std::min(budget, deadline.remaining()));
            for (;;) {
                if (ready.expired() || !master->alive() || path_exists(control_path) ||
                    cancel.load(std::memory_order_acquire))
                    break;
                std::this_thread::sleep_for(10ms);
            }
            if (path_exists(control_path) && master->alive()) {
                auto probed = probe_master(*master, ready, cancel);
                if (probed) {
                    const std::string line = "machine " + config.id + " connected via " + path.endpoint.display() +
                                             " (" + std::to_string(tried.size() + 1) + " of " + std::to_string(total) +
                                             " path(s) tried)";
                    std::fprintf(stderr, "%s\n", line.c_str());
                    log::info(kLogTarget, "supervisor: {}", line);
                    machine->master = master;
                    machine->recovered();
                    remember_route(config, path.endpoint);
                    return master;
                }
                last = probed.error().message;
            } else {
                const std::string tail_text = master->stderr_text();
                if (ready.expired()) last = "SSH connection/probe deadline exceeded before command dispatch";
                if (cancel.load(std::memory_order_acquire)) last = "SSH connection cancelled before command dispatch";
                if (!tail_text.empty()) {
                    last = last == "no SSH endpoint connected" ? tail_text : last + "\n" + tail_text;
                }
            }
            master.reset();
            tried.push_back(path.endpoint);
        }
        if (round == 1) break;
        auto found = rediscover(config, tried, deadline, cancel);
        if (found.empty()) break;
        ranked = paths::rank(found, names, deadline);
        if (ranked.empty()) break;
        last += "\nretrying on " + std::to_string(ranked.size()) + " rediscovered address(es)";
    }
    machine->failed(last, !cancel.load(std::memory_order_acquire));
    return fail(last);
}

Result<ConnectionPlan> Supervisor::connect(std::string_view id, process::Deadline deadline,
                                           const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(id));
    auto master = BREK_TRY(ensure_checked(m, deadline, cancel, false));
    if (!master) return ConnectionPlan{m->config.id, m->revision, std::nullopt, std::nullopt, {}};
    return master->plan;
}

Result<void> Supervisor::probe(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(id));
    BREK_TRY(ensure_checked(m, deadline, cancel, true));
    return {};
}

Result<void> Supervisor::disconnect(std::string_view id, process::Deadline deadline) {
    static const std::atomic<bool> never{false};
    auto m = BREK_TRY(retained_machine(id));
    std::shared_ptr<Master> old;
    {
        auto lock = BREK_TRY(bounded_lock(m->connection, deadline, never));
        old = std::move(m->master);
        m->master.reset();
    }
    return {};
}

Result<void> Supervisor::heal_machine(std::string_view id, process::Deadline deadline,
                                      const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(id));
    {
        std::unique_lock lock(m->connection, std::try_to_lock);
        if (!lock.owns_lock()) return {};
    }
    BREK_TRY(ensure_checked(m, deadline, cancel, false));
    return {};
}

// ---- guard, tailnet, discovery -------------------------------------------

void Supervisor::set_guard_executable(std::optional<fs::path> path) {
    std::lock_guard lock(m_guard_mutex);
    m_guard_executable = std::move(path);
}

std::optional<fs::path> Supervisor::guard_executable() {
    std::lock_guard lock(m_guard_mutex);
    return m_guard_executable;
}

void Supervisor::watch_tailnet() {
    std::lock_guard lock(m_tailnet_mutex);
    if (!m_tailnet) m_tailnet.emplace(tailnet::Tailnet::watch());
}

void Supervisor::set_tailnet(tailnet::Tailnet watcher) {
    std::lock_guard lock(m_tailnet_mutex);
    m_tailnet.emplace(std::move(watcher));
}

std::optional<std::vector<tailnet::Peer>> Supervisor::tailnet_peers() {
    std::lock_guard lock(m_tailnet_mutex);
    if (!m_tailnet) return std::nullopt;
    return m_tailnet->peers();
}

}  // namespace brek::supervisor
