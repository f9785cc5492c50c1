#pragma once
// The connectivity supervisor: one per state folder. It keeps every configured
// remote machine reachable through exactly one supervised OpenSSH master
// connection with pinned host keys, hands out verified masters, and records
// each machine's health and back-off.

#include "base/error.h"
#include "forwarding.h"
#include "parent_guard.h"
#include "process.h"
#include "ssh_identity.h"
#include "supervisor/helpers.h"
#include "supervisor/machine_config.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor {

using Clock = std::chrono::steady_clock;

// How a client reaches a machine through its current master.
struct ConnectionPlan {
    std::string machine_id;
    std::string revision;
    std::optional<Endpoint> endpoint;
    std::optional<std::string> control_path;
    std::vector<std::string> ssh_args;

    bool operator==(const ConnectionPlan&) const = default;
    nlohmann::json to_json() const;
    static Result<ConnectionPlan> from_json(const nlohmann::json& value);
};

enum class FailureKind { transport, authentication, host_identity, capacity, timeout, cancelled };

std::string_view failure_kind_name(FailureKind kind);
std::optional<FailureKind> failure_kind_from_name(std::string_view name);
FailureKind failure_kind(std::string_view text);

struct Health {
    std::optional<Clock::time_point> retry_at;
    uint32_t failures = 0;
    std::optional<FailureKind> kind;
};

struct MachineStatus {
    std::string machine_id;
    std::string revision;
    bool ssh_ready = false;
    std::optional<std::string> last_error;
    bool identity_pinned = false;
    std::optional<FailureKind> failure_kind;
    uint64_t retry_after_ms = 0;
    std::optional<uint64_t> verified_age_ms;
    bool configuration_valid = true;

    nlohmann::json to_json() const;
};

// One running ssh master. Shared by the machine's slot, running operations and
// leases; when the last holder lets go its process group is killed, the child
// reaped and the control socket removed.
class Master {
public:
    Master(ConnectionPlan plan, std::filesystem::path control_path, pid_t pid,
           std::optional<parent_guard::GuardPair> guard_pair);
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    const ConnectionPlan plan;
    const std::filesystem::path control_path;

    bool alive();
    void verified_now();
    void clear_verified();
    std::optional<Clock::duration> verified_age();
    // The process id of the started child (ssh, or the guard running ssh).
    pid_t pid() const { return m_pid; }
    std::string stderr_text();
    void set_stderr_tail(std::unique_ptr<process::LogTail> tail) { m_stderr_tail = std::move(tail); }

    std::atomic<bool> retired{false};

private:
    std::mutex m_process;
    const pid_t m_pid;
    bool m_reaped = false;  // guarded by m_process
    std::optional<parent_guard::GuardPair> m_guard_pair;
    std::unique_ptr<process::LogTail> m_stderr_tail;
    std::mutex m_verified;
    std::optional<Clock::time_point> m_verified_at;
};

// One configured machine with its connection state. Its configuration never
// changes in place: a changed configuration is a new Machine.
class Machine {
public:
    explicit Machine(MachineConfig config);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig config;
    const std::string revision;

    // The connection lock; every connect, probe and disconnect runs under it.
    std::mutex connection;
    std::shared_ptr<Master> master;  // guarded by `connection`

    void failed(std::string_view text, bool grow);
    void recovered();
    Clock::duration retry_after();
    std::optional<std::string> last_failure();
    Health health();
    void touch_requested();
    std::optional<Clock::time_point> last_requested();

private:
    std::mutex m_last_failure_mutex;
    std::optional<std::string> m_last_failure;
    std::mutex m_health_mutex;
    Health m_health;
    std::mutex m_requested_mutex;
    std::optional<Clock::time_point> m_last_requested;
};

struct LearnedRoutes {
    std::optional<uint64_t> tailnet_generation;
    std::vector<Endpoint> routes;
    std::optional<Clock::time_point> last_discovery;
};

struct SourceFingerprint {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    int64_t ctime_s = 0;
    int64_t ctime_ns = 0;
    bool operator==(const SourceFingerprint&) const = default;
};

struct ConfigurationSource {
    std::optional<SourceFingerprint> fingerprint;
    std::filesystem::path path;
    std::filesystem::path home;
};

struct Inventory {
    std::vector<ConfigurationIssue> issues;
    std::optional<std::string> cache_error;
    std::map<std::string, std::shared_ptr<Machine>> machines;
    std::map<std::string, std::string> rejected;
};

// What the supervisor needs of the private-network watcher: its change counter
// and the peers it currently sees (dns_name lower-cased, online only).
class TailnetView {
public:
    virtual ~TailnetView() = default;
    virtual uint64_t generation() const = 0;
    virtual std::optional<std::set<std::string>> online_names() const = 0;
};

inline constexpr size_t kMaxMachines = 256;
inline constexpr uint64_t kMaxConfigBytes = 8388608;
inline constexpr size_t kMaxControlPathBytes = 100;

Result<std::vector<MachineConfig>> read_machine_cache(const std::filesystem::path& path);
std::map<std::string, LearnedRoutes> read_learned_routes(const std::filesystem::path& path);

class Supervisor {
public:
    static Result<std::unique_ptr<Supervisor>> open(const std::filesystem::path& state_dir);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Masters.
    Result<ConnectionPlan> connect(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<void> probe(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<void> disconnect(std::string_view id, process::Deadline deadline);
    Result<void> heal_machine(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel);
    // A verified master for a remote machine; nullptr for a local one.
    Result<std::shared_ptr<Master>> ensure_checked(const std::shared_ptr<Machine>& machine, process::Deadline deadline,
                                                   const std::atomic<bool>& cancel, bool force);
    Result<void> probe_master(Master& master, process::Deadline deadline, const std::atomic<bool>& cancel);
    void reap_previous_masters();

    // Registry.
    Result<std::string> configure(MachineConfig config);
    Result<std::shared_ptr<Machine>> machine(std::string_view id);
    Result<std::shared_ptr<Machine>> retained_machine(std::string_view id);
    Result<MachineConfig> configuration(std::string_view id);
    std::vector<ConfigurationIssue> configuration_issues();
    std::optional<std::string> configuration_cache_error();

    // Configuration source and learned routes.
    Result<void> bind_source(const std::filesystem::path& path, const std::filesystem::path& home);
    Result<void> refresh_source();
    void remember_route(const MachineConfig& config, const Endpoint& endpoint);
    std::optional<LearnedRoutes> learned_routes(std::string_view id);

    // Health.
    std::vector<MachineStatus> status();
    std::vector<std::string> heal_machine_ids();

    // Host identities.
    Result<ssh_identity::HostIdentity> enroll_ssh_identity(std::string_view id, std::string_view expected_revision,
                                                           const std::vector<std::string>& keys,
                                                           std::string_view source, process::Deadline deadline);
    Result<ssh_identity::HostIdentity> import_ssh_identity(std::string_view id, std::string_view expected_revision,
                                                           const Endpoint& anchor, process::Deadline deadline);

    // Parent guard.
    void set_guard_executable(std::optional<std::filesystem::path> path);
    std::optional<std::filesystem::path> guard_executable();

    // Private network (filled by the tailnet client) and route discovery.
    void set_tailnet(std::shared_ptr<TailnetView> view);
    std::optional<std::set<std::string>> tailnet_peer_names();
    std::vector<Endpoint> rediscover(const MachineConfig& config, const std::vector<Endpoint>& tried,
                                     process::Deadline deadline, const std::atomic<bool>& cancel);

    const std::filesystem::path& state_dir() const { return m_state_dir; }
    const std::string& service_epoch() const { return m_service_epoch; }
    const std::string& ssh_program() const { return m_ssh_program; }
    const ssh_identity::IdentityStore& identity_store() const { return m_identity_store; }
    forwarding::ForwardStore& forward_store() { return m_forward_store; }

    // The base, master and client ssh argument lists for one route.
    struct SshArgs {
        std::vector<std::string> base, master, client;
    };
    static SshArgs ssh_args(const MachineConfig& config, const Endpoint& route, const std::string& control_path,
                            const std::string& known_hosts_path, const std::string& alias);

private:
    Supervisor(std::filesystem::path state_dir, int lock_fd, ssh_identity::IdentityStore identities,
               forwarding::ForwardStore forwards);

    Result<void> write_machine_cache(const std::vector<MachineConfig>& configs);

    const std::filesystem::path m_state_dir;
    std::string m_ssh_program = "/usr/bin/ssh";
    std::string m_service_epoch;
    ssh_identity::IdentityStore m_identity_store;
    forwarding::ForwardStore m_forward_store;

    std::mutex m_guard_mutex;
    std::optional<std::filesystem::path> m_guard_executable;

    std::mutex m_config_lock;  // serialises configuration changes; taken first
    std::mutex m_source_lock;
    std::optional<ConfigurationSource> m_source;  // guarded by m_source_lock
    std::mutex m_registry_lock;
    Inventory m_inventory;  // guarded by m_registry_lock

    std::atomic<uint64_t> m_master_counter{0};

    std::mutex m_routes_lock;
    std::map<std::string, LearnedRoutes> m_routes;  // guarded by m_routes_lock

    std::mutex m_tailnet_mutex;
    std::shared_ptr<TailnetView> m_tailnet;

    int m_ownership_lock = -1;
};

// A fresh identifier: process id, wall-clock nanoseconds (hex) and a
// process-wide counter (hex), joined by "-".
std::string fresh_id();

}  // namespace brek::supervisor
