#pragma once
// The connectivity service: the private socket node.sock in the state folder,
// one short-lived thread per connection (one request, one response), the shared
// State every request is dispatched against, and the background threads that
// expire leases, heal machines and keep the operation store tidy.

#include "base/error.h"
#include "base/fd.h"
#include "delivery/delivery.h"
#include "ipc/protocol.h"
#include "operation_store/operation_store.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brek::supervisor {
class Supervisor;
}  // namespace brek::supervisor

namespace brek::ipc {

inline constexpr size_t kBindPathLimit = 100;
inline constexpr uint32_t kMaxConnections = 32;

// A bounded count of running operations, overall and per machine.
class ExecutionPool {
public:
    ExecutionPool(uint32_t overall, uint32_t per_machine) : m_overall_limit(overall), m_machine_limit(per_machine) {}

    // Held from admission until the operation's outcome is stored.
    class Permit {
    public:
        Permit(std::atomic<uint32_t>* overall, std::shared_ptr<std::atomic<uint32_t>> machine)
            : m_overall(overall), m_machine(std::move(machine)) {}
        Permit(Permit&& other) noexcept
            : m_overall(std::exchange(other.m_overall, nullptr)), m_machine(std::move(other.m_machine)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

    private:
        std::atomic<uint32_t>* m_overall;
        std::shared_ptr<std::atomic<uint32_t>> m_machine;
    };

    Result<Permit> acquire(const std::string& machine_id);
    uint32_t running() const { return m_overall.load(); }

private:
    const uint32_t m_overall_limit;
    const uint32_t m_machine_limit;
    std::atomic<uint32_t> m_overall{0};
    std::mutex m_map_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<uint32_t>>> m_machines;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct State {
    State(std::unique_ptr<supervisor::Supervisor> sup, std::string node, std::string ep, delivery::Store queue,
          operation_store::Store ops);
    ~State();

    std::unique_ptr<supervisor::Supervisor> supervisor;
    const std::string node_id;
    const std::string epoch;

    std::mutex delivery_mutex;
    delivery::Store delivery;
    std::mutex operations_mutex;  // the store lock
    operation_store::Store operations;

    std::mutex active_mutex;
    std::map<std::string, CancelFlag> active;

    ExecutionPool command_pool{16, 4};
    ExecutionPool transfer_pool{4, 2};

    std::mutex maintenance_mutex;
    std::optional<std::string> maintenance_error;

    // Where the service keeps its state, and what was found wanting there at
    // the start (a full volume); set before the service runs, read by health.
    std::filesystem::path state_dir;
    std::optional<std::string> storage_error;
    bool read_only_storage = false;  // the stores could only be opened to read

    std::atomic<bool> stopping{false};
    std::atomic<bool> maintenance_running{false};

    Response dispatch(Request request);

    using Body = std::function<Result<nlohmann::json>(const CancelFlag&)>;
    Response run_operation(const Request& request, const std::string& machine_id, bool recorded, ExecutionPool& pool,
                           const Body& body);

    nlohmann::json health();
};

// The six background threads: a scheduler, four repair workers and the store upkeep.
class Background {
public:
    static Result<std::unique_ptr<Background>> start(std::shared_ptr<State> state);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // True when the scheduler or a worker has ended (the upkeep thread is not watched).
    bool reconciliation_stopped() const;

    struct Shared;

private:
    Background() = default;
    std::shared_ptr<Shared> m_shared;
    std::optional<std::thread> m_scheduler;
    std::vector<std::thread> m_workers;
    std::optional<std::thread> m_upkeep;
};

class Service {
public:
    static Result<std::unique_ptr<Service>> bind(const std::filesystem::path& state_dir);
    static Result<std::unique_ptr<Service>> bind_guarded(const std::filesystem::path& state_dir,
                                                         const std::filesystem::path& guard_source);
    static Result<std::unique_ptr<Service>> bind_with_guard(const std::filesystem::path& state_dir,
                                                            const std::optional<std::filesystem::path>& guard_source);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Result<void> bind_source(const std::filesystem::path& path, const std::filesystem::path& home);

    // Serves until `stop` is set or a fatal condition; the socket file is removed when it returns.
    static Result<void> run(std::unique_ptr<Service> service, const std::atomic<bool>& stop);

    const std::filesystem::path& socket_path() const { return m_socket_path; }
    const std::shared_ptr<State>& state() const { return m_state; }

private:
    Service(std::filesystem::path socket, std::shared_ptr<State> state, UniqueFd listener)
        : m_socket_path(std::move(socket)), m_state(std::move(state)), m_listener(std::move(listener)) {}

    std::filesystem::path m_socket_path;
    std::shared_ptr<State> m_state;
    UniqueFd m_listener;
};

}  // namespace brek::ipc
