// The hub's life: the loopback listener and its accept thread, the watchdog
// that restarts a dead listener and sweeps stale sessions, proving who is on
// the other end of each connection, and the one-request client.

#include "mesh_hub/connection.h"
#include "mesh_hub/hub_lock.h"
#include "mesh_hub/services.h"
#include "mesh_hub/ws.h"

#include "agent_delivery/agent_delivery.h"
#include "embed_migrate/migrate.h"
#include "machine/machine.h"
#include "tmux/ssh.h"
#include "output_tap/output_tap.h"
#include "project_repos/project_repos.h"
#include "session_log/db.h"
#include "tmux_cc_sweep/tmux_cc_sweep.h"

#include "base/log.h"
#include "caller_proof/caller_proof.h"
#include "base/thread.h"
#include "node_client/mesh_machine.h"
#include "peer_auth/peer_auth.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux_link/sweeps.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";

// Whether the process runs the ssh client (the name the kernel keeps for it).
bool is_ssh(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "ssh";
}

struct MeshHub {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> listener;
    std::shared_ptr<std::atomic<bool>> listener_done;  // set when the accept thread has ended
    uint16_t port = kDefaultPort;
};

std::mutex s_hub_mutex;
// Never destroyed: a process that ends with the hub running must not join (or
// abort on) its listener thread while statics go away.
std::optional<MeshHub>& s_hub = *new std::optional<MeshHub>();
std::atomic<bool> s_watchdog_started{false};
std::atomic<int64_t> s_watchdog_period_ms{30'000};
std::atomic<size_t> s_open_connections{0};
std::atomic<bool> s_background_services{true};
std::atomic<bool> s_ws_started{false};
Hook<Services> s_services;

MeshHub& hub_locked() {
    if (!s_hub) s_hub.emplace();
    return *s_hub;
}

void join_listener(MeshHub& hub) {
    if (hub.listener && hub.listener->joinable()) hub.listener->join();
    hub.listener.reset();
    hub.listener_done.reset();
}

std::string peer_text(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    auto parsed = peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&addr), len);
    return parsed ? parsed->to_string() : std::string();
}

// One connection's thread: counted against the cap while it runs.
void serve(int fd) {
    UniqueFd socket(fd);
    std::string peer = peer_text(fd);
    struct Count {
        ~Count() { --s_open_connections; }
    } count;
    auto caller = prove_peer(fd);
    if (!caller) {
        log::warn(kLog, "mesh: refused connection from {}: {}", peer, caller.error().message);
        return;
    }
    handle_connection(std::move(socket), std::move(*caller), std::move(peer));
}

void accept_loop(UniqueFd listener, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<bool>> done) {
    struct RunningGuard {
        std::shared_ptr<std::atomic<bool>> running;
        std::shared_ptr<std::atomic<bool>> done;
        ~RunningGuard() {
            if (running->exchange(false))
                log::error(kLog, "mesh: listener thread exited unexpectedly — marked hub as stopped");
            done->store(true);
        }
    } guard{running, done};
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    int errors = 0;
    while (running->load()) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            errors = 0;
            if (++s_open_connections > kMaxConnections) {
                --s_open_connections;
                log::warn(kLog, "mesh: refused connection from {}: {} connections already open", peer_text(fd),
                          kMaxConnections);
                ::close(fd);
                continue;
            }
            try {
                std::thread(serve, fd).detach();
            } catch (const std::system_error&) {
                --s_open_connections;
                ::close(fd);
                break;
            }
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ++errors;
        log::error(kLog, "mesh: accept error ({}/50): {}", errors, system_text(errno));
        if (errors > 49) {
            log::error(kLog, "mesh: too many consecutive accept errors — exiting listener for watchdog restart");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log::info(kLog, "mesh: hub stopped");
}

// With the hub mutex held.
Result<void> start_locked(MeshHub& hub) {
    if (hub.running->load()) {
        if (hub.listener && hub.listener_done && !hub.listener_done->load()) return {};
        if (hub.listener) log::warn(kLog, "mesh: listener thread died — cleaning up for restart");
        hub.running->store(false);
        join_listener(hub);
    }
    std::string address = fmt::format("127.0.0.1:{}", hub.port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(fmt::format("mesh: failed to bind {}: {}", address, system_text(errno)));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(hub.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
        return fail(fmt::format("mesh: failed to bind {}: {}", address, system_text(errno)));
    socklen_t len = sizeof addr;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) hub.port = ntohs(addr.sin_port);
    hub.running->store(true);
    log::info(kLog, "mesh: hub listening on {}", address);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        hub.listener.emplace([listener = std::move(fd), running = hub.running, done]() mutable {
            thread::set_current_name("mesh-hub");
            accept_loop(std::move(listener), running, done);
        });
    } catch (const std::system_error& e) {
        hub.running->store(false);
        return fail(fmt::format("mesh: spawn thread: {}", e.what()));
    }
    hub.listener_done = done;
    return {};
}

void watchdog_loop() {
    for (;;) {
        // Slept in short steps, so a period changed meanwhile takes effect at once.
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(s_watchdog_period_ms.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        watchdog_round();
    }
}

// The other modules' long-lived workers, in the order they depend on each
// other. Each guards itself against a second start unless said otherwise.
void start_background_services() {
    auto svc = services();
    auto run = [](const std::function<void()>& f) {
        if (f) f();
    };
    auto once_thread = [](const char* name, const std::function<void()>& f) {
        if (f) (void)thread::spawn_detached(name, f);
    };
    agent_delivery::retire_legacy_voice_jobs_in_background();
    agent_delivery::start_upkeep_in_background();
    if (svc) run(svc->ensure_role_docs);
    if (svc) run(svc->start_pane_workers);
    output_tap::start_all();
    if (svc) run(svc->start_transcript_sweep);
    session_log::start_wal_maintenance();
    if (svc) once_thread("gate-stale", svc->close_stale_gates);
    if (svc) run(svc->start_core_brief_keeper);
    project_repos::refresh_roots_soon();
    if (svc && svc->chat_channels_on && svc->chat_channels_on()) run(svc->start_chat_outbox);
    if (svc) run(svc->start_scheduler);
    if (svc) once_thread("app-pass-sync", svc->app_pass_sync);
    if (svc) run(svc->start_system_watch);
    tmux_cc_sweep::start();
    if (svc) run(svc->start_pull_inbox);
    if (svc) run(svc->start_pages_server);
    if (svc) run(svc->start_fleet_node_provision);
    // Re-embedding after a model change: a background worker of the index
    // that nothing else starts.
    embed_migrate::start();
}

}  // namespace

Hook<Services>& services_hook() { return s_services; }
std::shared_ptr<const Services> services() { return s_services.get(); }

Result<std::unique_lock<std::mutex>> lock_hub() { return std::unique_lock(s_hub_mutex); }

Result<void> start(uint16_t port) {
    tmux::raise_nofile_limit();
    Result<void> result;
    {
        std::lock_guard lock(s_hub_mutex);
        auto& hub = hub_locked();
        // A running hub keeps its listener; the new port is used at the next bind.
        hub.port = port;
        result = start_locked(hub);
    }
    if (!result) log::warn(kLog, "mesh: hub bind failed, watchdog retries every 30 s: {}", result.error().message);
    // Remote home folders are asked of the machine itself over ssh.
    machine::set_remote_home_lookup([](const machine::MachineId& id) -> std::optional<std::string> {
        auto remote = resolve_machine_for_mesh(id.str());
        if (!remote) return std::nullopt;
        auto out = tmux::ssh_read(*remote, "printf %s \"$HOME\"", 10.0);
        return out ? std::optional(*out) : std::nullopt;
    });
    // The hub's "send" stores through the durable path, with its delivery job.
    agent_delivery::install_inbox_backend();
    agent_inbox::set_insert_callback([](const agent_inbox::InboxEntry& row) { fanout_inbox_row(row); });
    install_world_sink();
    if (s_background_services.load()) {
        start_background_services();
        if (!s_ws_started.exchange(true)) {
            if (auto ws = start_ws_listener(kWsPort); !ws) {
                log::warn(kLog, "mesh: failed to start WS listener: {}", ws.error().message);
                s_ws_started = false;  // the next start tries again
            }
        }
    }
    if (!s_watchdog_started.exchange(true)) (void)thread::spawn_detached("mesh-watchdog", watchdog_loop);
    return result;
}

void stop() {
    std::lock_guard lock(s_hub_mutex);
    if (!s_hub) return;
    s_hub->running->store(false);
    join_listener(*s_hub);
    log::info(kLog, "mesh: hub stopped");
}

bool is_running() {
    std::lock_guard lock(s_hub_mutex);
    return s_hub && s_hub->running->load();
}

uint16_t port() {
    std::lock_guard lock(s_hub_mutex);
    return hub_locked().port;
}

void watchdog_round() {
    {
        std::lock_guard lock(s_hub_mutex);
        if (s_hub && !s_hub->running->load() && (!s_hub->listener || (s_hub->listener_done && s_hub->listener_done->load()))) {
            log::warn(kLog, "mesh: watchdog detected dead hub — restarting");
            join_listener(*s_hub);
            if (auto r = start_locked(*s_hub); !r)
                log::error(kLog, "mesh: watchdog restart failed: {}", r.error().message);
            else
                log::info(kLog, "mesh: watchdog restarted hub successfully");
        }
    }
    liveness_sweep();
}

void liveness_sweep() {
    if (auto closed = tmux_link::close_stale_client_sessions(259200); !closed)
        log::warn(kLog, "mesh: close_stale_client_sessions failed: {}", closed.error().message);
    auto rows = session_log::list_active_sessions();
    if (!rows) return;
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> by_machine;
    for (const auto& r : *rows) by_machine[r.machine_id].emplace_back(r.id, r.tmux_name);
    static const std::set<std::string> kClients = {"android", "iphone", "web", "ios"};
    for (const auto& [machine, sessions] : by_machine) {
        if (kClients.contains(machine)) continue;
        auto listed = tmux::list_sessions(tmux::Machine::from_opt(resolve_machine_for_mesh(machine)));
        if (!listed) {
            log::warn(kLog, "mesh: liveness — tmux ls failed for machine '{}': {} (skipping sweep for this machine)", machine,
                      listed.error().message);
            continue;
        }
        std::set<std::string> names;
        for (const auto& s : *listed) names.insert(s.name);
        for (const auto& [id, name] : sessions) {
            if (names.contains(name)) continue;
            log::info(kLog, "mesh: liveness — '{}' (#{}) on '{}' gone from tmux, marking closed", name, id, machine);
            (void)session_log::mark_tmux_session_closed_by_id(id);
        }
    }
}

// One proof for every local server: the calling process of this Unix user and
// the session its pane backs. A process claiming a session its pane does not
// back is refused, as the tool server refuses it. This user's ssh is the
// reverse forward of another machine: its own environment says nothing of the
// caller behind it, so it passes on the uid check alone.
Result<Caller> prove_peer(int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return fail("cannot read the connection's addresses: " + system_text(errno));
    auto p = peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len);
    auto l = peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
    if (!p || !l || !p->ip.canonical().is_loopback()) return fail("not a loopback peer");
    auto proven = BREK_TRY(caller_proof::prove_tcp(*p, *l));
    Caller caller;
    caller.pid = proven.pid;
    if (is_ssh(proven.pid)) {
        caller.kind = Caller::Kind::SshForward;
        return caller;
    }
    if (proven.false_claim) return fail(*proven.false_claim);
    caller.session_id = proven.session_id;
    caller.kind = proven.session_id ? Caller::Kind::LocalSession : Caller::Kind::LocalProcess;
    return caller;
}

Result<int64_t> inbox_head_id() {
    auto conn = BREK_TRY(agent_inbox::conn());
    auto stmt = BREK_TRY(conn.prepare("SELECT COALESCE(MAX(id), 0) FROM agent_inbox"));
    BREK_TRY(stmt.step());
    return stmt.int64(0);
}

Result<std::vector<agent_inbox::InboxEntry>> inbox_catchup_page(int64_t since, int64_t head,
                                                                std::optional<int64_t> session_id,
                                                                const std::string& session, const std::string& machine) {
    auto conn = BREK_TRY(agent_inbox::conn());
    std::string sql = fmt::format("SELECT {} FROM agent_inbox WHERE id > ?1 AND id <= ?2 AND ", agent_inbox::kEntryColumns);
    if (session_id)
        sql += "(to_session_id = ?3 OR (to_session_id IS NULL AND to_session = ?4 AND to_machine = ?5))";
    else
        sql += "(?4 = '*' OR to_session = ?4) AND (?5 = '*' OR to_machine = ?5)";
    sql += " ORDER BY id LIMIT 32";
    auto stmt = BREK_TRY(conn.prepare(sql));
    BREK_TRY_VOID(stmt.bind(1, since));
    BREK_TRY_VOID(stmt.bind(2, head));
    if (session_id) BREK_TRY_VOID(stmt.bind(3, *session_id));
    BREK_TRY_VOID(stmt.bind(4, session));
    BREK_TRY_VOID(stmt.bind(5, machine));
    std::vector<agent_inbox::InboxEntry> out;
    while (BREK_TRY(stmt.step())) {
        auto row = agent_inbox::row_to_entry(stmt);
        out.push_back(std::move(row));
    }
    return out;
}

FocusTarget resolve_focus_target(std::optional<int64_t> session_id, const std::string& session,
                                 const std::optional<std::string>& machine) {
    if (session_id)
        if (auto row = session_log::load_session(*session_id); row && *row)
            return {(*row)->id, (*row)->tmux_name, (*row)->machine_id};
    std::optional<int64_t> id;
    if (machine && !machine->empty()) {
        if (auto row = session_log::find_session_by_name_and_machine(session, *machine); row && *row) id = (*row)->id;
    } else if (auto found = session_log::lookup_active_session_by_name(session)) {
        if (auto unique = std::move(*found).unique()) id = unique->id;
    }
    return {id, session, machine.value_or("")};
}

namespace detail {
void set_watchdog_period(std::chrono::milliseconds period) { s_watchdog_period_ms = period.count(); }
void reset_for_tests() {
    reset_subscribers_for_tests();
    reset_world_subs_for_tests();
    stop_ws_listeners();
    reset_briefed_for_tests();
}
void set_background_services(bool on) { s_background_services = on; }
}  // namespace detail

}  // namespace brek::mesh
