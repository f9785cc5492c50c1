#include "ipc/service.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "ipc/client.h"
#include "parent_guard.h"
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

namespace brek::ipc {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 256;
constexpr auto kSchedulerTick = 100ms;
constexpr auto kHealPass = 5s;
constexpr auto kUpkeepEvery = 5s;
constexpr auto kRepairDeadline = 30s;
constexpr auto kRequestReadTime = 5s;
constexpr auto kAcceptBackoff = 50ms;

std::string errno_text(int err) { return std::strerror(err); }

// A failure for want of space on the volume (the system's texts and SQLite's).
bool out_of_space(const Error& error) {
    const std::string& m = error.message;
    return m.find(std::strerror(ENOSPC)) != std::string::npos || m.find(std::strerror(EDQUOT)) != std::string::npos ||
           m.find("database or disk is full") != std::string::npos;
}

// As out_of_space, or an I/O error on a volume with no room left (SQLite says
// "disk I/O error" when it cannot size its shared-memory file).
bool short_of_space(const Error& error, const std::filesystem::path& dir) {
    if (out_of_space(error)) return true;
    auto free = operation_store::free_bytes(dir);
    return free && *free == 0;
}

struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

void serve_connection(int fd, const std::shared_ptr<State>& state, const std::shared_ptr<std::atomic<uint32_t>>& count) {
    struct Finish {
        UniqueFd fd;
        std::atomic<uint32_t>& count;
        ~Finish() { count.fetch_sub(1); }
    } finish{UniqueFd(fd), *count};
    // Only this user's processes are served; anyone else is closed on without a word.
    if (!peer_is_owner(fd)) return;
    auto request = receive(fd, process::Deadline::after(kRequestReadTime));
    if (!request) return;
    const uint64_t deadline_ms = request->deadline_ms;
    Response response = state->dispatch(std::move(*request));
    const uint64_t now = now_ms();
    uint64_t left = now == 0 ? deadline_ms : (deadline_ms > now ? deadline_ms - now : 0);
    left = std::clamp<uint64_t>(left, 100, 1000);
    (void)send(fd, response, process::Deadline::after(std::chrono::milliseconds(left)));
}

}  // namespace

// ---- background ------------------------------------------------------------

struct Background::Shared {
    std::shared_ptr<State> state;
    std::atomic<bool> stop{false};

    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::deque<std::string> queue;
    bool closed = false;

    std::mutex pending_mutex;
    std::set<std::string> pending;

    std::atomic<bool> scheduler_ended{false};
    std::atomic<uint32_t> workers_ended{0};

    bool should_stop() const {
        return stop.load(std::memory_order_acquire) || state->stopping.load(std::memory_order_acquire);
    }
    void close_queue() {
        std::lock_guard lock(queue_mutex);
        closed = true;
        queue_ready.notify_all();
    }
};

State::State(std::unique_ptr<supervisor::Supervisor> sup, std::string node, std::string ep, delivery::Store queue,
             operation_store::Store ops)
    : supervisor(std::move(sup)),
      node_id(std::move(node)),
      epoch(std::move(ep)),
      delivery(std::move(queue)),
      operations(std::move(ops)) {}

State::~State() = default;

namespace {

// Clears the running mark when the upkeep thread ends, and tells health why
// when it ended while the service still runs.
class MaintenanceLifetime {
public:
    explicit MaintenanceLifetime(std::shared_ptr<State> state) : m_state(std::move(state)) {
        m_state->maintenance_running.store(true);
    }
    ~MaintenanceLifetime() {
        m_state->maintenance_running.store(false);
        if (m_state->stopping.load(std::memory_order_acquire)) return;
        std::lock_guard lock(m_state->maintenance_mutex);
        m_state->maintenance_error = "operation maintenance worker stopped; admission still enforces bounds";
    }

private:
    std::shared_ptr<State> m_state;
};

void scheduler_loop(const std::shared_ptr<Background::Shared>& shared) {
    auto& sup = *shared->state->supervisor;
    std::optional<std::chrono::steady_clock::time_point> last_pass;
    while (!shared->should_stop()) {
        sup.expire_leases();
        const auto now = std::chrono::steady_clock::now();
        if (!last_pass || now - *last_pass >= kHealPass) {
            last_pass = now;
            std::vector<std::string> ids = sup.forward_machine_ids();
            for (auto& id : sup.heal_machine_ids()) ids.push_back(std::move(id));
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            for (auto& id : ids) {
                std::lock_guard pending(shared->pending_mutex);
                if (shared->pending.contains(id)) continue;
                shared->pending.insert(id);
                std::lock_guard lock(shared->queue_mutex);
                if (shared->closed || shared->queue.size() >= kQueueCapacity) {
                    shared->pending.erase(id);
                    continue;
                }
                shared->queue.push_back(id);
                shared->queue_ready.notify_one();
            }
        }
        std::this_thread::sleep_for(kSchedulerTick);
    }
    shared->close_queue();
}

void worker_loop(const std::shared_ptr<Background::Shared>& shared) {
    auto& state = *shared->state;
    for (;;) {
        std::string id;
        {
            std::unique_lock lock(shared->queue_mutex);
            shared->queue_ready.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
            if (shared->queue.empty()) return;
            id = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        if (!state.stopping.load(std::memory_order_acquire)) {
            const auto deadline = process::Deadline::after(kRepairDeadline);
            // A repair that fails is tried again on a later round and shows in the
            // machine's health; here it is only told to the log.
            const auto noted = [&](std::string_view what, const Result<void>& done) {
                if (!done) log::debug("ipc", "ipc: {} of {} failed: {}", what, id, done.error().message);
            };
            if (state.supervisor->refresh_source()) {
                noted("healing", state.supervisor->heal_machine(id, deadline, state.stopping));
                noted("forward repair", state.supervisor->reconcile_machine_forwards(id, deadline, state.stopping));
            } else {
                noted("forward cleanup", state.supervisor->cleanup_machine_forwards(id, deadline, state.stopping));
            }
        }
        std::lock_guard pending(shared->pending_mutex);
        shared->pending.erase(id);
    }
}

void upkeep_loop(const std::shared_ptr<Background::Shared>& shared) {
    MaintenanceLifetime lifetime(shared->state);
    auto& state = *shared->state;
    auto last = std::chrono::steady_clock::now();
    while (!shared->should_stop()) {
        if (std::chrono::steady_clock::now() - last >= kUpkeepEvery) {
            last = std::chrono::steady_clock::now();
            std::unique_lock lock(state.operations_mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                auto done = state.operations.maintain(static_cast<int64_t>(now_ms()));
                std::lock_guard err(state.maintenance_mutex);
                if (done)
                    state.maintenance_error.reset();
                else
                    state.maintenance_error = done.error().message;
            }
        }
        std::this_thread::sleep_for(kSchedulerTick);
    }
}

}  // namespace

Result<std::unique_ptr<Background>> Background::start(std::shared_ptr<State> state) {
    std::unique_ptr<Background> bg(new Background());
    bg->m_shared = std::make_shared<Shared>();
    bg->m_shared->state = std::move(state);
    auto shared = bg->m_shared;
    bg->m_scheduler = BREK_TRY(thread::spawn("brek-scheduler", [shared] {
        scheduler_loop(shared);
        shared->scheduler_ended.store(true);
    }));
    for (int i = 0; i < 4; ++i) {
        bg->m_workers.push_back(BREK_TRY(thread::spawn("brek-repair-" + std::to_string(i), [shared] {
            worker_loop(shared);
            shared->workers_ended.fetch_add(1);
        })));
    }
    bg->m_upkeep = BREK_TRY(thread::spawn("brek-op-upkeep", [shared] { upkeep_loop(shared); }));
    return bg;
}

bool Background::reconciliation_stopped() const {
    return m_shared->scheduler_ended.load() || m_shared->workers_ended.load() > 0;
}

Background::~Background() {
    if (!m_shared) return;
    m_shared->stop.store(true);
    if (m_scheduler && m_scheduler->joinable()) m_scheduler->join();
    // A scheduler that never started leaves the queue open; close it for the workers.
    m_shared->close_queue();
    for (auto& w : m_workers)
        if (w.joinable()) w.join();
    if (m_upkeep && m_upkeep->joinable()) m_upkeep->join();
}

// ---- service ---------------------------------------------------------------

Result<std::unique_ptr<Service>> Service::bind(const std::filesystem::path& state_dir) {
    return bind_with_guard(state_dir, std::nullopt);
}

Result<std::unique_ptr<Service>> Service::bind_guarded(const std::filesystem::path& state_dir,
                                                       const std::filesystem::path& guard_source) {
    return bind_with_guard(state_dir, guard_source);
}

Result<std::unique_ptr<Service>> Service::bind_with_guard(const std::filesystem::path& state_dir,
                                                          const std::optional<std::filesystem::path>& guard_source) {
    auto sup = BREK_TRY(supervisor::Supervisor::open(state_dir));
    std::optional<std::string> storage_error;
    if (guard_source) {
        auto pinned = parent_guard::pin_executable(state_dir, *guard_source);
        if (pinned) {
            sup->set_guard_executable(*pinned);
        } else if (out_of_space(pinned.error())) {
            // No room for the pinned copy: guard children with the very file
            // this process runs, which the kernel keeps while we live, and
            // carry on so that health can say what is wrong.
            storage_error = pinned.error().message;
            log::warn("ipc", "ipc: cannot pin the guard executable: {}; guarding with the running executable",
                      pinned.error().message);
            sup->set_guard_executable(std::filesystem::path("/proc/" + std::to_string(::getpid()) + "/exe"));
        } else {
            return std::unexpected(pinned.error());
        }
    }
    if (sup->status().empty()) {
        struct stat st {};
        if (::lstat((state_dir / "source.json").c_str(), &st) != 0) {
            supervisor::MachineConfig local;
            local.id = "local";
            local.local = true;
            BREK_TRY(sup->configure(local));
        }
    }
    const auto db = state_dir / "node.db";
    auto queue = delivery::Store::open(db);
    auto ops = queue ? operation_store::Store::open(db) : fail("not opened");
    bool read_only = false;
    if (!queue || !ops) {
        const Error opened = !queue ? Error(queue.error().text()) : ops.error();
        if (!short_of_space(opened, state_dir)) return fail(db.string() + ": " + opened.message);
        // The volume is full: serve what is stored (health, receipts, replays)
        // from the file as it stands and refuse new work until there is room.
        log::warn("ipc", "ipc: {}: {}; serving stored results only", db.string(), opened.message);
        storage_error = db.string() + ": " + opened.message;
        read_only = true;
        queue = delivery::Store::open_read_only(db);
        if (!queue) return fail(db.string() + ": " + queue.error().text());
        ops = operation_store::Store::open_read_only(db);
        if (!ops) return fail(db.string() + ": " + ops.error().message);
    }
    auto identity = queue->identity();
    if (!identity) return fail(identity.error().text());
    const std::string epoch = sup->service_epoch();
    auto state =
        std::make_shared<State>(std::move(sup), std::move(*identity), epoch, std::move(*queue), std::move(*ops));
    state->state_dir = state_dir;
    state->read_only_storage = read_only;
    state->storage_error = std::move(storage_error);

    const auto path = state_dir / kSocketName;
    const std::string text = path.string();
    if (text.size() > kBindPathLimit) return fail("service socket path exceeds platform limit");
    struct stat st {};
    if (::lstat(text.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return fail("refusing to replace a non-service socket path");
        auto probe = connect(path, process::Deadline::after(100ms));
        if (probe) {
            const UniqueFd answered(*probe);  // someone listens there: leave it be
            return fail("service socket already in use");
        }
        if (probe.error().is(Failure::deadline))
            return fail("service socket is unresponsive; refusing to replace it");
        if (::unlink(text.c_str()) != 0) return fail(errno_text(errno));
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    if (fd < 0) return fail(errno_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
        return fail(errno_text(errno));
    if (::chmod(text.c_str(), 0600) != 0) return fail(errno_text(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text(errno));
    log::info("ipc", "ipc: serving {} (epoch {})", text, epoch);
    return std::unique_ptr<Service>(new Service(path, std::move(state), std::move(listener)));
}

Service::~Service() {
    m_listener.reset();
    ::unlink(m_socket_path.c_str());
}

Result<void> Service::bind_source(const std::filesystem::path& path, const std::filesystem::path& home) {
    return m_state->supervisor->bind_source(path, home);
}

Result<void> Service::run(std::unique_ptr<Service> service, const std::atomic<bool>& stop) {
    auto state = service->m_state;
    state->supervisor->watch_tailnet();
    auto background = Background::start(state);
    if (!background) {
        state->stopping.store(true);
        return std::unexpected(background.error());
    }
    auto count = std::make_shared<std::atomic<uint32_t>>(0);
    std::vector<Connection> connections;

    Result<void> outcome;
    bool starved = false;  // accept is failing for want of descriptors or memory
    for (;;) {
        if (stop.load(std::memory_order_acquire)) break;
        if ((*background)->reconciliation_stopped()) {
            outcome = fail("background connection reconciliation stopped unexpectedly");
            break;
        }
        const int fd = ::accept4(service->m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
                // Idle: wait at most 5 ms so the stop flag and the background threads are
                // still checked that often, but wake at once when a caller connects.
                if (err != EINTR && err != ECONNABORTED) {
                    pollfd p{service->m_listener.get(), POLLIN, 0};
                    (void)::poll(&p, 1, 5);
                }
            } else if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: the caller waits in the backlog
                // while running connections finish and give theirs back. The
                // listener stays readable, so sleep rather than poll.
                if (!std::exchange(starved, true))
                    log::warn("ipc", "ipc: accepting connections failed: {}; backing off", errno_text(err));
                std::this_thread::sleep_for(kAcceptBackoff);
            } else {
                outcome = fail(errno_text(err));
                break;
            }
        } else {
            if (std::exchange(starved, false)) log::info("ipc", "ipc: accepting connections again");
            uint32_t seen = count->load();
            bool admitted = false;
            while (seen < kMaxConnections) {
                if (count->compare_exchange_weak(seen, seen + 1)) {
                    admitted = true;
                    break;
                }
            }
            if (!admitted) {
                ::close(fd);
            } else {
                auto done = std::make_shared<std::atomic<bool>>(false);
                auto started = thread::spawn("brek-ipc-conn", [fd, state, count, done] {
                    serve_connection(fd, state, count);
                    done->store(true);
                });
                if (started) {
                    connections.push_back(Connection{std::move(*started), done});
                } else {
                    // As at the connection limit: closed without an answer.
                    count->fetch_sub(1);
                    ::close(fd);
                }
            }
        }
        std::erase_if(connections, [](Connection& c) {
            if (!c.done->load()) return false;
            c.thread.join();
            return true;
        });
    }

    state->stopping.store(true);
    state->supervisor->stop_leases();
    {
        std::lock_guard lock(state->active_mutex);
        for (auto& [id, flag] : state->active) flag->store(true);
    }
    for (auto& c : connections) c.thread.join();
    background->reset();
    service.reset();
    return outcome;
}

}  // namespace brek::ipc
