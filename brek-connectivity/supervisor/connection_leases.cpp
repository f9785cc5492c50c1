#include "supervisor/connection_leases.h"

#include "base/text.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace brek::supervisor {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace leases {

namespace {

bool raise_below(std::atomic<uint32_t>& counter, uint32_t limit) {
    uint32_t seen = counter.load();
    do {
        if (seen >= limit) return false;
    } while (!counter.compare_exchange_weak(seen, seen + 1));
    return true;
}

}  // namespace

Permit::~Permit() {
    if (m_service) m_service->fetch_sub(1);
    if (m_machine) m_machine->fetch_sub(1);
}

Result<void> validate(std::string_view lease_id, uint64_t ttl_ms) {
    if (lease_id.empty() || lease_id.size() > 256 || text::has_control_char(lease_id))
        return fail("invalid connection lease ID");
    if (ttl_ms < 1000 || ttl_ms > 60000) return fail("lease TTL must be 1000..60000 ms");
    return {};
}

Result<Permit> reserve(const Counter& service, CounterMap& machines, const std::string& machine_id,
                       uint32_t service_limit, uint32_t machine_limit) {
    std::lock_guard lock(machines.mutex);
    std::erase_if(machines.counters, [](const auto& e) { return e.second->load() == 0; });
    auto& counter = machines.counters[machine_id];
    if (!counter) counter = std::make_shared<std::atomic<uint32_t>>(0);
    if (!raise_below(*counter, machine_limit)) return fail("machine stream capacity exhausted");
    if (!raise_below(*service, service_limit)) {
        counter->fetch_sub(1);
        return fail("node stream capacity exhausted");
    }
    return Permit(service, counter);
}

Result<std::shared_ptr<Resource>> resource(Entry& entry, process::Deadline deadline) {
    // An ended lease answers with its own reason, not as a cancelled wait.
    static const std::atomic<bool> never{false};
    if (entry.released.load()) return fail("connection lease expired or released");
    auto lock = BREK_TRY(bounded_lock(entry.state_mutex, deadline, never));
    for (;;) {
        if (entry.released.load()) return fail("connection lease expired or released");
        if (entry.state.error) return fail(*entry.state.error);
        const auto now = Clock::now();
        if (now >= entry.state.expires_at) return fail("connection lease expired");
        if (entry.state.resource) return entry.state.resource;
        if (deadline.expired()) return fail("connection lease acquisition deadline exceeded");
        entry.changed.wait_for(lock, std::min<Clock::duration>(deadline.remaining(), 20ms));
    }
}

}  // namespace leases

Result<LeaseReply> Supervisor::lease_reply(std::string_view lease_id, leases::Entry& entry, const Master& master,
                                           bool verified) {
    std::lock_guard lock(entry.state_mutex);
    const auto now = Clock::now();
    if (entry.released.load() || now >= entry.state.expires_at) return fail("connection lease expired or released");
    LeaseReply reply;
    reply.lease_id = std::string(lease_id);
    reply.service_epoch = m_service_epoch;
    reply.expires_in_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(entry.state.expires_at - now).count());
    reply.execution_verified = verified;
    reply.plan = master.plan;
    return reply;
}

Result<LeaseReply> Supervisor::acquire_lease(std::string_view lease_id, std::string_view id,
                                             std::string_view expected_revision, uint64_t ttl_ms,
                                             process::Deadline deadline) {
    BREK_TRY_VOID(leases::validate(lease_id, ttl_ms));
    const auto acquisition = process::Deadline::after(std::min<Clock::duration>(deadline.remaining(), 30s));
    auto m = BREK_TRY(machine(id));
    if (m->config.local) return fail("local machines do not need SSH stream leases");
    if (m->revision != expected_revision) return fail("machine configuration changed before stream acquisition");

    std::shared_ptr<leases::Entry> entry;
    std::optional<leases::Permit> permit;
    {
        std::lock_guard lock(m_leases.leases_mutex);
        if (m_leases.stopping.load()) return fail("connection service is stopping");
        if (auto it = m_leases.leases.find(std::string(lease_id)); it != m_leases.leases.end()) {
            if (it->second->machine_id != m->config.id || it->second->revision != expected_revision)
                return fail("connection lease ID conflicts with another target or was released");
            entry = it->second;
        } else {
            if (m_leases.leases.size() >= 1024) return fail("connection lease record capacity exhausted");
            size_t pending = 0, pending_here = 0;
            for (const auto& [key, e] : m_leases.leases) {
                std::lock_guard sl(e->state_mutex);
                if (!e->released.load() && !e->state.resource && !e->state.error) {
                    ++pending;
                    if (e->machine_id == m->config.id) ++pending_here;
                }
            }
            if (pending > 7 || pending_here > 3) return fail("stream establishment busy; request not accepted");
            permit.emplace(BREK_TRY(leases::reserve(m_leases.streams, m_leases.machine_streams, m->config.id, 64, 32)));
            entry = std::make_shared<leases::Entry>();
            entry->machine_id = m->config.id;
            entry->revision = std::string(expected_revision);
            entry->state.expires_at = acquisition.point();
            m_leases.leases.emplace(std::string(lease_id), entry);
        }
    }

    if (permit) {
        // Only the acquisition that created the entry sets the connection up;
        // every other caller waits for it in leases::resource.
        auto establish = [&]() -> Result<std::shared_ptr<Master>> {
            for (;;) {
                if (acquisition.expired() || entry->released.load())
                    return fail("stream creation cancelled before dispatch");
                auto est = leases::reserve(m_leases.establishing, m_leases.machine_establishing, m->config.id, 4, 2);
                if (!est) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                auto own = std::make_shared<Machine>(m->config);
                auto master = BREK_TRY(ensure_checked(own, acquisition, entry->released, false));
                if (!master) return fail("missing stream connection");
                BREK_TRY_VOID(refresh_source());
                auto current = BREK_TRY(machine(entry->machine_id));
                if (current->revision != entry->revision)
                    return fail("machine configuration changed during stream acquisition");
                return master;
            }
        };
        auto outcome = establish();
        std::shared_ptr<leases::Resource> dropped;  // released after the state lock
        {
            std::lock_guard sl(entry->state_mutex);
            const auto now = Clock::now();
            if (!entry->released.load() && now < entry->state.expires_at) {
                if (outcome) {
                    entry->state.resource =
                        std::make_shared<leases::Resource>(leases::Resource{std::move(*outcome), std::move(*permit)});
                    entry->state.expires_at = now + std::chrono::milliseconds(ttl_ms);
                } else {
                    entry->state.error = outcome.error().message;
                    entry->state.expires_at = now;
                }
            } else {
                entry->state.error = "stream creation expired or released";
            }
            entry->changed.notify_all();
        }
        permit.reset();
    }
    auto res = BREK_TRY(leases::resource(*entry, acquisition));
    return lease_reply(lease_id, *entry, *res->master, true);
}

Result<LeaseReply> Supervisor::renew_lease(std::string_view lease_id, uint64_t ttl_ms, process::Deadline deadline) {
    BREK_TRY_VOID(leases::validate(lease_id, ttl_ms));
    std::shared_ptr<leases::Entry> entry;
    {
        std::lock_guard lock(m_leases.leases_mutex);
        auto it = m_leases.leases.find(std::string(lease_id));
        if (it == m_leases.leases.end()) return fail("connection lease unknown or from a previous service epoch");
        entry = it->second;
    }
    auto end_with = [&](std::string text) -> std::unexpected<Error> {
        if (auto r = release_lease(lease_id); !r) return std::unexpected(r.error());
        return fail(std::move(text));
    };
    if (!retained_machine(entry->machine_id)) return end_with("leased machine was removed from configuration");
    auto res = BREK_TRY(leases::resource(*entry, deadline));
    auto permit = leases::reserve(m_leases.renewals, m_leases.machine_renewals, entry->machine_id, 16, 4);
    if (!permit) return fail("lease renewal busy; retry within current lease TTL");
    Master& master = *res->master;
    if (!master.alive()) return end_with("leased SSH connection exited; command will not be replayed");
    bool verified = false;
    if (auto age = master.verified_age(); age && *age < 5s) {
        verified = true;
    } else {
        auto probed = probe_master(master, process::Deadline::after(std::min<Clock::duration>(deadline.remaining(), 5s)),
                                   entry->released);
        if (probed) {
            verified = true;
        } else {
            const auto kind = failure_kind(probed.error());
            if (kind == FailureKind::timeout) return std::unexpected(probed.error());
            if (kind != FailureKind::capacity) return end_with(probed.error().message);
        }
    }
    {
        std::lock_guard sl(entry->state_mutex);
        const auto now = Clock::now();
        if (entry->released.load() || now >= entry->state.expires_at) return fail("connection lease expired during renewal");
        entry->state.expires_at = now + std::chrono::milliseconds(ttl_ms);
    }
    return lease_reply(lease_id, *entry, master, verified);
}

Result<void> Supervisor::release_lease(std::string_view lease_id) {
    BREK_TRY_VOID(leases::validate(lease_id, 1000));
    std::shared_ptr<leases::Entry> entry;
    {
        std::lock_guard lock(m_leases.leases_mutex);
        auto it = m_leases.leases.find(std::string(lease_id));
        if (it != m_leases.leases.end()) {
            entry = it->second;
        } else {
            if (m_leases.leases.size() >= 1024) return fail("connection lease record capacity exhausted");
            // A placeholder: an acquisition that arrives after its release must not start a stream.
            entry = std::make_shared<leases::Entry>();
            entry->state.error = "released before acquisition";
            entry->state.expires_at = Clock::now();
            entry->released.store(true);
            m_leases.leases.emplace(std::string(lease_id), entry);
        }
    }
    entry->released.store(true);
    std::shared_ptr<leases::Resource> resource;
    {
        std::lock_guard sl(entry->state_mutex);
        entry->state.expires_at = Clock::now();
        entry->state.error = "connection lease released";
        resource = std::move(entry->state.resource);
    }
    entry->changed.notify_all();
    resource.reset();
    return {};
}

void Supervisor::expire_leases() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<leases::Resource>> aside;
    {
        std::lock_guard lock(m_leases.leases_mutex);
        for (auto it = m_leases.leases.begin(); it != m_leases.leases.end();) {
            auto& e = *it->second;
            bool remove = false;
            {
                std::lock_guard sl(e.state_mutex);
                if (now >= e.state.expires_at) {
                    e.released.store(true);
                    if (!e.state.error) e.state.error = "connection lease expired";
                    if (e.state.resource) aside.push_back(std::move(e.state.resource));
                    e.changed.notify_all();
                    remove = now - e.state.expires_at >= 60s;
                }
            }
            it = remove ? m_leases.leases.erase(it) : std::next(it);
        }
    }
    aside.clear();
}

void Supervisor::stop_leases() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_leases.leases_mutex);
        m_leases.stopping.store(true);
        for (auto& [id, e] : m_leases.leases) {
            e->released.store(true);
            e->changed.notify_all();
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) (void)release_lease(id);
}

uint32_t Supervisor::active_lease_count() { return m_leases.streams->load(); }

}  // namespace brek::supervisor
