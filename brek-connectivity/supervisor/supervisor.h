#pragma once
// The connectivity supervisor: one per state folder. It keeps every configured
// remote machine reachable through exactly one supervised OpenSSH master
// connection with pinned host keys, hands out verified masters, and records
// each machine's health and back-off.

#include "base/error.h"
#include "forwarding.h"
#include "parent_guard.h"
#include "process.h"
#include "local_context.h"
#include "ssh_identity.h"
#include "supervisor/connection_leases.h"
#include "supervisor/helpers.h"
#include "ipc/wire.h"
#include "supervisor/provisioning.h"
#include "supervisor/tmux_capability.h"
#include "supervisor/transfers.h"
#include "tailnet.h"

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

enum class FailureKind { transport, authentication, host_identity, capacity, timeout, cancelled };

std::string_view failure_kind_name(FailureKind kind);
std::optional<FailureKind> failure_kind_from_name(std::string_view name);
// Classifies a failure text, ssh's stderr among it.
FailureKind failure_kind(std::string_view text);
// The kind an error was tagged with where it arose, else the kind its text reads as.
FailureKind failure_kind(const Error& error);

// The forwarding failures the supervisor branches on.
enum class ForwardFailure {
    remote_port_refused = 1,  // ssh could not listen on the remote port (often a stale listener)
};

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

// The verification state of one remote listening port on one master: a probe
// reverse forward to a private listener of ours proves that sshd binds the port
// on loopback only before the real target is exposed.
struct ReverseCheck {
    forwarding::Binding probe;
    std::optional<std::string> failure;
    std::shared_ptr<std::atomic<uint32_t>> permit;
    int listener = -1;  // held open so nobody else takes the probe port; never accepts
    bool verified = false;

    ReverseCheck() = default;
    ReverseCheck(const ReverseCheck&) = delete;
    ReverseCheck& operator=(const ReverseCheck&) = delete;
    ~ReverseCheck();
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

    // Forwards this master carries: true once ssh accepted it.
    std::mutex forwards_mutex;
    std::map<forwarding::Binding, bool> forwards;
    std::mutex forward_error_mutex;
    std::optional<std::string> forward_error;
    std::mutex reverse_checks_mutex;
    std::map<uint16_t, std::unique_ptr<ReverseCheck>> reverse_checks;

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

    // Private network and route discovery.
    void watch_tailnet();
    // Installs a watcher made elsewhere (a test's, or one over another endpoint).
    void set_tailnet(tailnet::Tailnet watcher);
    std::optional<std::vector<tailnet::Peer>> tailnet_peers();
    Result<nlohmann::json> peer_status(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel);
    std::vector<Endpoint> rediscover(const MachineConfig& config, const std::vector<Endpoint>& tried,
                                     process::Deadline deadline, const std::atomic<bool>& cancel);

    // Commands.
    Result<process::Output> execute_local(std::string_view id, const std::vector<std::string>& argv,
                                          std::string_view input, const local_context::LocalContext& context,
                                          const std::optional<std::string>& expected_revision,
                                          process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<process::Output> execute_with_context(std::string_view id, const std::vector<std::string>& argv,
                                                 std::string_view input, const std::optional<std::string>& cwd,
                                                 const std::optional<std::string>& expected_revision,
                                                 process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<process::Output> execute(std::string_view id, const std::vector<std::string>& argv, std::string_view input,
                                    process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<std::string> run_on_master(const ConnectionPlan& plan, std::string_view command,
                                      process::Deadline deadline, const std::atomic<bool>& cancel);

    // Transfers.
    Result<process::Output> transfer_command(process::Command command, std::string_view input,
                                             process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<std::string> transfer_shell(const ConnectionPlan& plan, std::string_view script,
                                       process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<std::string> transfer_hash(const ConnectionPlan& plan, std::string_view path, process::Deadline deadline,
                                      const std::atomic<bool>& cancel);
    Result<void> sftp(const ConnectionPlan& plan, std::string_view batch, process::Deadline deadline,
                      const std::atomic<bool>& cancel);
    Result<nlohmann::json> transfer(std::string_view id, const transfers::TransferSpec& spec,
                                    const std::optional<std::string>& expected_revision, process::Deadline deadline,
                                    const std::atomic<bool>& cancel);

    // Managed tmux.
    Result<TmuxCapability> probe_tmux(std::string_view id, std::string_view expected_revision, const TmuxProbe& probe,
                                      process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<TmuxCapability> probe_tmux_master(Master& master, const TmuxProbe& probe, process::Deadline deadline,
                                             const std::atomic<bool>& cancel);
    Result<nlohmann::json> provision_tmux(std::string_view id, std::string_view node_id, const TmuxProvision& provision,
                                          std::string_view expected_revision, process::Deadline deadline,
                                          const std::atomic<bool>& cancel);

    // Stream leases.
    Result<LeaseReply> acquire_lease(std::string_view lease_id, std::string_view id, std::string_view expected_revision,
                                     uint64_t ttl_ms, process::Deadline deadline);
    Result<LeaseReply> renew_lease(std::string_view lease_id, uint64_t ttl_ms, process::Deadline deadline);
    Result<void> release_lease(std::string_view lease_id);
    void expire_leases();
    void stop_leases();
    uint32_t active_lease_count();
    Result<LeaseReply> lease_reply(std::string_view lease_id, leases::Entry& entry, const Master& master,
                                   bool verified);

    // Port forwards.
    Result<void> raw_control_forward(Master& master, const forwarding::Binding& binding, bool cancel_forward,
                                     process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<void> control_forward(Master& master, const forwarding::Binding& binding, bool cancel_forward,
                                 process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<void> verify_reverse_listener(Master& master, const forwarding::Binding& binding,
                                         process::Deadline deadline, const std::atomic<bool>& cancel);
    Result<void> recover_reverse_port(Master& master, uint16_t port, process::Deadline deadline,
                                      const std::atomic<bool>& cancel);
    Result<void> set_forward(const forwarding::Binding& binding, process::Deadline deadline,
                             const std::atomic<bool>& cancel);
    Result<void> forward(std::string_view id, uint16_t listen_port, uint16_t target_port, process::Deadline deadline,
                         const std::atomic<bool>& cancel);
    Result<void> try_forward(const forwarding::Binding& binding, process::Deadline deadline,
                             const std::atomic<bool>& cancel);
    Result<void> remove_forward(const forwarding::Binding& binding, process::Deadline deadline,
                                const std::atomic<bool>& cancel);
    Result<bool> forward_is_bound(const forwarding::Binding& binding, process::Deadline deadline,
                                  const std::atomic<bool>& cancel);
    std::vector<forwarding::ForwardStatus> forward_status();
    Result<void> reconcile_machine_forwards(std::string_view id, process::Deadline deadline,
                                            const std::atomic<bool>& cancel);
    Result<void> cleanup_machine_forwards(std::string_view id, process::Deadline deadline,
                                          const std::atomic<bool>& cancel);
    Result<void> reconcile_master_forwards(Machine& machine, Master& master, bool establish,
                                           process::Deadline deadline, const std::atomic<bool>& cancel);
    std::vector<std::string> forward_machine_ids();
    uint32_t reverse_check_count() const { return m_reverse_check_count->load(); }
    // Programs the forward recovery runs on this computer (replaceable in tests).
    void set_lsof_program(std::string path) { m_lsof_program = std::move(path); }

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
    std::optional<tailnet::Tailnet> m_tailnet;

    tmux_capability::LockRegistry m_tmux_probe_locks;
    tmux_capability::LockRegistry m_tmux_provision_locks;
    std::atomic<uint32_t> m_tmux_probes_in_flight{0};

    leases::Registry m_leases;
    std::shared_ptr<std::atomic<uint32_t>> m_reverse_check_count = std::make_shared<std::atomic<uint32_t>>(0);
    std::string m_lsof_program = "/usr/bin/lsof";

    int m_ownership_lock = -1;
};

}  // namespace brek::supervisor
