#include "output_tap/output_tap.h"

#include "ambient_detect/ambient_detect.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "central_stream/central_stream.h"
#include "machine/machine.h"
#include "node_client/mesh_machine.h"
#include "node_client/node_client.h"
#include "process.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "tmux/panes.h"
#include "tmux/runner.h"
#include "tmux/ssh.h"
#include "tmux_tap.h"
#include "tmux_socket/tmux_socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace brek::output_tap {
namespace {

constexpr std::string_view kTarget = "brek_core::output_tap";
constexpr size_t kChunk = 8192;
constexpr auto kHealEvery = std::chrono::seconds(45);

// A started tap child: its pid and whether it has been reaped.
struct Child {
    std::mutex mutex;
    pid_t pid = -1;
    bool exited = false;
};

struct TapInstance {
    uint64_t generation = 0;
    std::shared_ptr<Child> child;
};

std::mutex s_registry_mutex;
std::map<int64_t, TapInstance> s_registry;
std::atomic<uint64_t> s_generation{0};
std::mutex s_peer_mutex;
std::set<int64_t> s_peers_logged;
std::atomic<bool> s_healer_started{false};

void remove_current(int64_t id, uint64_t generation) {
    std::lock_guard lock(s_registry_mutex);
    if (auto it = s_registry.find(id); it != s_registry.end() && it->second.generation == generation)
        s_registry.erase(it);
}

void terminate_child(const std::shared_ptr<Child>& child) {
    std::lock_guard lock(child->mutex);
    if (child->exited) return;
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid || r < 0) {
        child->exited = true;
        return;
    }
    ::kill(child->pid, SIGTERM);
}

void reap_child(const std::shared_ptr<Child>& child) {
    for (;;) {
        {
            std::lock_guard lock(child->mutex);
            if (child->exited) return;
            int status = 0;
            const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
            if (r == child->pid || r < 0) {
                child->exited = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

// Starts the command with no standard input, a pipe as standard output and no
// standard error; the system's text on failure.
std::expected<Spawned, std::string> spawn_reader(const process::Command& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    const auto pid = process::spawn(command, process::Stdio{-1, fds[1], -1}, process::Group::Inherit);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    return Spawned{*pid, fds[0]};
}

bool client_configured() {
    auto c = node_client::configured_client();
    return c && c->has_value();
}

// The prepared tap child for the session, or the start failure text.
std::expected<process::Command, std::string> tap_command(const std::string& tmux_name,
                                                        const std::optional<tmux::RemoteMachine>& remote) {
    const bool managed = client_configured();
    const std::string target = tmux::exact_target(tmux_name);
    if (!remote) {
        tmux_socket::ensure();  // "-L brek" reaches the private server through the link it keeps
        process::Command c("/bin/sh");
        c.add_args({"-c", tmux_tap::script_with_managed_tools(tmux::local_binary(), target, false,
                                                              tmux_socket::kLabel, managed)});
        // Tap folders of this computer live in the private run-time folder.
        if (auto dir = paths::runtime_dir()) c.env("BREK_TAP_DIR", dir->string());
        return c;
    }
    const std::string script = tmux_tap::script_with_managed_tools("tmux", target, true, tmux_socket::kLabel, managed);
    if (auto routed = node_client::stream_command_if_enabled(*remote, script, true)) {
        if (!*routed) return std::unexpected(routed->error().message);
        return **routed;
    }
    const auto address = tmux::resolve_best_host_before(*remote, process::Deadline::after(std::chrono::seconds(3)));
    return tmux::ssh_to(*remote, address, script);
}

void run_worker(int64_t id, const std::string& name, const std::string& machine_id, uint64_t generation) {
    {
        std::lock_guard lock(s_registry_mutex);
        auto it = s_registry.find(id);
        if (it == s_registry.end() || it->second.generation != generation) return;
    }
    std::optional<tmux::RemoteMachine> remote = mesh::resolve_machine_for_mesh(machine_id);
    if (!remote && !machine::is_local(machine_id)) {
        log::warn(kTarget, "output_tap: unresolved remote '{}' for #{}; local fallback refused", machine_id, id);
        remove_current(id, generation);
        return;
    }
    auto command = tap_command(name, remote);
    std::expected<Spawned, std::string> spawned = std::unexpected(std::string());
    if (!command) {
        spawned = std::unexpected(command.error());
    } else {
        spawned = spawn_reader(*command);
        if (!spawned) {
            const char* kind = !remote ? "sh spawn: " : client_configured() ? "node stream spawn: " : "ssh spawn: ";
            spawned = std::unexpected(kind + spawned.error());
        }
    }
    if (!spawned) {
        log::warn(kTarget, "output_tap: spawn tap for '{}' (#{}) failed: {}", name, id, spawned.error());
        remove_current(id, generation);
        return;
    }
    auto child = std::make_shared<Child>();
    child->pid = spawned->pid;
    bool ours = false;
    {
        std::lock_guard lock(s_registry_mutex);
        if (auto it = s_registry.find(id); it != s_registry.end() && it->second.generation == generation) {
            it->second.child = child;
            ours = true;
        }
    }
    if (!ours) {
        // Stopped or replaced while the child started: end it ourselves.
        terminate_child(child);
        reap_child(child);
        ::close(spawned->out);
        return;
    }

    central_stream::mirror_session(id);
    int64_t cs_id = 0;
    if (auto rw = session_log::shared_rw()) cs_id = central_stream::cs_session_id(rw.value().conn(), id).value_or(0);
    log::info(kTarget, "output_tap: tapping '{}' (#{}) on '{}' remote={} cs_id={}", name, id, machine_id,
              remote.has_value(), cs_id);

    std::string buf(kChunk, '\0');
    int64_t recorded = 0;
    for (;;) {
        const ssize_t n = ::read(spawned->out, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            log::debug(kTarget, "output_tap: read error on '{}': {}", name, std::strerror(errno));
            break;
        }
        const std::string_view chunk(buf.data(), static_cast<size_t>(n));
        if (cs_id > 0 && central_stream::capture_raw_enabled())
            central_stream::record_stream_chunk(cs_id, recorded++, chunk);
        ambient_detect::feed(name, chunk);
    }
    ::close(spawned->out);
    reap_child(child);
    remove_current(id, generation);
    log::info(kTarget, "output_tap: tap for '{}' (#{}) ended", name, id);
}

}  // namespace

void ensure_for(int64_t id, const std::string& name, const std::string& machine_id) {
    if (!central_stream::enabled() || id <= 0 || name.empty() || machine_id.empty()) return;
    if (machine::is_peer_among(machine_id, machine::configured_ids())) {
        bool first = false;
        {
            std::lock_guard lock(s_peer_mutex);
            first = s_peers_logged.insert(id).second;
        }
        if (first)
            log::info(kTarget,
                      "output_tap: '{}' (#{}) is on mesh peer '{}' — no shell there, not tapping (it reads "
                      "transcript_delta instead)",
                      name, id, machine_id);
        return;
    }
    // The name becomes a tmux target inside a shell script: only names tmux
    // itself could have given are tapped.
    if (!tmux::valid_session_name(name)) {
        log::warn(kTarget, "output_tap: refusing to tap #{}: invalid tmux name {}", id, tmux::debug_quoted(name));
        return;
    }
    const uint64_t generation = s_generation.fetch_add(1);
    {
        std::lock_guard lock(s_registry_mutex);
        if (s_registry.contains(id)) return;
        s_registry[id] = TapInstance{generation, nullptr};
    }
    auto t = thread::spawn_detached("output-tap:#" + std::to_string(id),
                                    [id, name, machine_id, generation] { run_worker(id, name, machine_id, generation); });
    if (!t) {
        log::warn(kTarget, "output_tap: failed to spawn worker for #{}: {}", id, t.error().message);
        remove_current(id, generation);
    }
}

void stop_for(int64_t id) {
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(s_registry_mutex);
        auto it = s_registry.find(id);
        if (it == s_registry.end()) return;
        child = it->second.child;
        s_registry.erase(it);
    }
    if (child) terminate_child(child);
}

void stop_all_for_session(const std::string& tmux_name) {
    auto active = session_log::list_active_sessions();
    if (!active) return;
    for (const auto& row : *active)
        if (row.tmux_name == tmux_name) stop_for(row.id);
}

void sweep_active() {
    auto active = session_log::list_active_sessions();
    if (!active) {
        log::warn(kTarget, "output_tap: list_active_sessions failed: {}", active.error().message);
        return;
    }
    for (const auto& row : *active) ensure_for(row.id, row.tmux_name, row.machine_id);
}

void start_all() {
    if (!central_stream::enabled()) return;
    sweep_active();
    if (s_healer_started.exchange(true)) return;
    auto t = thread::spawn_detached("output-tap:healer", [] {
        for (;;) {
            std::this_thread::sleep_for(kHealEvery);
            if (central_stream::enabled()) sweep_active();
        }
    });
    if (!t) {
        log::warn(kTarget, "output_tap: failed to spawn healer thread: {}", t.error().message);
        s_healer_started.store(false);
    }
}

bool is_tapped(int64_t id) {
    std::lock_guard lock(s_registry_mutex);
    return s_registry.contains(id);
}

std::optional<int> tap_child_pid(int64_t id) {
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(s_registry_mutex);
        auto it = s_registry.find(id);
        if (it == s_registry.end() || !it->second.child) return std::nullopt;
        child = it->second.child;
    }
    std::lock_guard lock(child->mutex);
    return child->pid;
}

}  // namespace brek::output_tap
