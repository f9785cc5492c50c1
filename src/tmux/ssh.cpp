#include "tmux/ssh.h"

#include "base/log.h"
#include "base/text.h"
#include "node_client/node_client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace brek::tmux {
namespace {

using Clock = std::chrono::steady_clock;

struct HostEntry {
    std::string address;
    Clock::time_point stored;
};

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, HostEntry>& host_cache() {
    static std::map<std::string, HostEntry> cache;
    return cache;
}

std::string home_text() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

process::Deadline deadline_in(double seconds) {
    return process::Deadline::after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string debug_duration(Clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    return fmt::format("{:.3f}ms", ms);
}

}  // namespace

std::vector<std::string> ssh_base_args(const RemoteMachine& m) {
    // Host keys are pinned in ~/.brek/known_hosts when a machine is set up; a
    // key seen for the first time here is refused rather than trusted blindly,
    // and a changed one is always refused.
    std::vector<std::string> a = {
        "-o", "StrictHostKeyChecking=yes",
        "-o", "UserKnownHostsFile=" + home_text() + "/.brek/known_hosts",
        "-o", "ConnectTimeout=5",
        "-o", "BatchMode=yes",
        "-o", "ClearAllForwardings=yes",
        "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=3",
        "-o", "ControlMaster=no",
    };
    if (m.machine_id) {
        const auto sock = control_socket_path(*m.machine_id);
        if (file_exists(sock)) {
            a.push_back("-o");
            a.push_back("ControlPath=" + sock);
        }
    }
    bool has_control_path = false;
    for (const auto& w : a) has_control_path |= w.starts_with("ControlPath=");
    if (!has_control_path) {
        a.push_back("-o");
        a.push_back("ControlPath=none");
    }
    if (m.port) {
        a.push_back("-p");
        a.push_back(std::to_string(*m.port));
    }
    if (m.identity_file) {
        a.push_back("-i");
        a.push_back(*m.identity_file);
    }
    return a;
}

std::string control_socket_path(std::string_view name) {
    return home_text() + "/.brek/ssh-sockets/" + std::string(name) + "." + std::to_string(::getpid());
}

process::Command ssh_to(const RemoteMachine& m, const std::string& address, const std::string& remote_command) {
    process::Command c(kSshProgram);
    c.add_args(ssh_base_args(m));
    c.arg(m.user + "@" + address);
    c.arg(remote_command);
    return c;
}

std::string resolve_best_host_before(const RemoteMachine& m, process::Deadline deadline) {
    if (m.route_hosts.empty()) return m.host;
    const std::string key = m.cache_key();
    {
        std::lock_guard lock(cache_mutex());
        auto it = host_cache().find(key);
        if (it != host_cache().end() && Clock::now() - it->second.stored < kBestHostTtl) return it->second.address;
    }
    std::vector<std::string> candidates{m.host};
    for (const auto& h : m.route_hosts)
        if (h != m.host) candidates.push_back(h);
    if (m.machine_id && file_exists(control_socket_path(*m.machine_id))) return m.host;

    const auto probe_deadline = process::Deadline::after(std::min<Clock::duration>(deadline.remaining(), std::chrono::seconds(3)));
    std::vector<std::optional<Clock::duration>> times(candidates.size());
    {
        std::vector<std::jthread> probes;
        probes.reserve(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) {
            probes.emplace_back([&, i] {
                const auto start = Clock::now();
                auto out = capture(ssh_to(m, candidates[i], "true"), "", probe_deadline);
                if (out && out->success()) times[i] = Clock::now() - start;
            });
        }
    }
    std::optional<size_t> winner;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (times[i] && (!winner || *times[i] < *times[*winner])) winner = i;
    if (!winner) return m.host;
    {
        std::lock_guard lock(cache_mutex());
        host_cache()[key] = HostEntry{candidates[*winner], Clock::now()};
    }
    if (candidates[*winner] != m.host)
        log::info("brek_core::tmux", "ssh: resolved {} to fastest host {} ({})", m.machine_id.value_or("?"),
                  candidates[*winner], debug_duration(*times[*winner]));
    return candidates[*winner];
}

std::string best_host(const RemoteMachine& m) {
    return resolve_best_host_before(m, process::Deadline::after(std::chrono::seconds(3)));
}

void invalidate_best_host(const RemoteMachine& m) {
    std::lock_guard lock(cache_mutex());
    host_cache().erase(m.cache_key());
}

namespace {

Result<std::string> ssh_run(const RemoteMachine& m, const std::string& command, std::string_view input,
                            process::Deadline deadline, bool read_only) {
    auto routed = node_client::execute_with_readiness(m, {"/bin/sh", "-c", command}, input, deadline, false, read_only);
    if (routed) {
        if (!*routed) return std::unexpected(routed->error());
        return checked_output(**routed, "remote command");
    }
    const auto address = resolve_best_host_before(m, deadline);
    auto out = capture(ssh_to(m, address, command), input, deadline);
    if (!out) return std::unexpected(out.error());
    if (out->success()) return text::utf8_lossy(out->stdout_bytes);
    if (out->exit_code() == 255) invalidate_best_host(m);
    return fail("ssh command failed: " + text::trim(text::utf8_lossy(out->stderr_bytes)));
}

}  // namespace

Result<std::string> ssh_command_with(const RemoteMachine& m, const std::string& command,
                                     std::optional<double> limit_seconds, bool read_only) {
    return ssh_run(m, command, "", deadline_in(limit_seconds.value_or(15.0)), read_only);
}

Result<std::string> ssh_command(const RemoteMachine& m, const std::string& command, std::optional<double> limit) {
    return ssh_command_with(m, command, limit, false);
}

Result<std::string> ssh_read(const RemoteMachine& m, const std::string& command, std::optional<double> limit) {
    return ssh_command_with(m, command, limit, true);
}

Result<std::string> ssh_with_input(const RemoteMachine& m, const std::string& command, std::string_view input,
                                   double limit_seconds) {
    return ssh_run(m, command, input, deadline_in(limit_seconds), false);
}

namespace detail {

std::optional<std::pair<std::string, Clock::duration>> cached_best_host(const std::string& key) {
    std::lock_guard lock(cache_mutex());
    auto it = host_cache().find(key);
    if (it == host_cache().end()) return std::nullopt;
    return std::make_pair(it->second.address, Clock::now() - it->second.stored);
}

void put_best_host(const std::string& key, const std::string& address, Clock::duration age) {
    std::lock_guard lock(cache_mutex());
    host_cache()[key] = HostEntry{address, Clock::now() - age};
}

}  // namespace detail

}  // namespace brek::tmux
