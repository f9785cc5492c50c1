#pragma once
// Stream leases: a client borrows a dedicated SSH master to one machine for a
// short, renewable time, within fixed capacities. Leases live in memory only.

#include "base/error.h"
#include "ipc/wire.h"
#include "process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor {

class Master;

namespace leases {

using Counter = std::shared_ptr<std::atomic<uint32_t>>;

struct CounterMap {
    std::mutex mutex;
    std::map<std::string, Counter> counters;
};

// One slot in a pair of counters, given back on release.
class Permit {
public:
    Permit(Counter service, Counter machine) : m_service(std::move(service)), m_machine(std::move(machine)) {}
    Permit(Permit&& o) noexcept : m_service(std::move(o.m_service)), m_machine(std::move(o.m_machine)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

private:
    Counter m_service, m_machine;
};

struct Resource {
    std::shared_ptr<Master> master;
    Permit permit;
};

struct State {
    std::optional<std::string> error;
    std::chrono::steady_clock::time_point expires_at;
    std::shared_ptr<Resource> resource;
};

struct Entry {
    std::string machine_id;
    std::string revision;
    std::mutex state_mutex;
    State state;
    std::condition_variable changed;
    std::atomic<bool> released{false};
};

struct Registry {
    Counter streams = std::make_shared<std::atomic<uint32_t>>(0);
    Counter establishing = std::make_shared<std::atomic<uint32_t>>(0);
    Counter renewals = std::make_shared<std::atomic<uint32_t>>(0);
    std::mutex leases_mutex;
    std::map<std::string, std::shared_ptr<Entry>> leases;
    CounterMap machine_streams, machine_establishing, machine_renewals;
    std::atomic<bool> stopping{false};
};

Result<void> validate(std::string_view lease_id, uint64_t ttl_ms);
Result<Permit> reserve(const Counter& service, CounterMap& machines, const std::string& machine_id,
                       uint32_t service_limit, uint32_t machine_limit);
Result<std::shared_ptr<Resource>> resource(Entry& entry, process::Deadline deadline);

}  // namespace leases
}  // namespace brek::supervisor
