// Port-forward operations: stored intents made live on each machine's master,
// and reconciliation of what a master carries against the store.
#include "supervisor/supervisor.h"

#include <set>
#include <sys/stat.h>

namespace brek::supervisor {

using forwarding::Binding;
using forwarding::Direction;
using forwarding::ForwardStatus;

namespace {

std::shared_ptr<Master> try_master(Machine& m) {
    std::unique_lock lock(m.connection, std::try_to_lock);
    return lock.owns_lock() ? m.master : nullptr;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "; ";
        out += parts[i];
    }
    return out;
}

}  // namespace

Result<void> Supervisor::reconcile_master_forwards(Machine& machine, Master& master, bool establish,
                                                   process::Deadline deadline, const std::atomic<bool>& cancel) {
    auto lock = BREK_TRY(bounded_lock(master.forwards_mutex, deadline, cancel));
    std::vector<Binding> desired;
    for (auto& b : m_forward_store.snapshot()) {
        if (b.machine_id == machine.config.id) desired.push_back(std::move(b));
    }
    std::vector<std::string> errors;
    std::vector<Binding> stale;
    for (const auto& [b, bound] : master.forwards) {
        if (std::find(desired.begin(), desired.end(), b) == desired.end()) stale.push_back(b);
    }
    for (const auto& b : stale) {
        if (auto r = control_forward(master, b, true, deadline, cancel)) master.forwards.erase(b);
        else errors.push_back(r.error().message);
    }
    if (establish) {
        for (const auto& b : desired) {
            auto [it, inserted] = master.forwards.try_emplace(b, false);
            if (it->second) continue;
            if (auto r = control_forward(master, b, false, deadline, cancel)) it->second = true;
            else errors.push_back(r.error().message);
            if (deadline.expired() || cancel.load(std::memory_order_acquire)) break;
        }
    }
    const std::string joined = join(errors);
    {
        std::lock_guard el(master.forward_error_mutex);
        if (errors.empty()) master.forward_error.reset();
        else master.forward_error = joined;
    }
    if (!errors.empty()) return fail(joined);
    return {};
}

Result<void> Supervisor::reconcile_machine_forwards(std::string_view id, process::Deadline deadline,
                                                    const std::atomic<bool>& cancel) {
    auto m = machine(id);
    if (!m) {
        (void)cleanup_machine_forwards(id, deadline, cancel);
        return std::unexpected(m.error());
    }
    auto master = BREK_TRY(ensure_checked(*m, deadline, cancel, false));
    if (!master) return fail("local machines do not need SSH forwarding");
    return reconcile_master_forwards(**m, *master, true, deadline, cancel);
}

Result<void> Supervisor::cleanup_machine_forwards(std::string_view id, process::Deadline deadline,
                                                  const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(retained_machine(id));
    std::shared_ptr<Master> master;
    {
        auto lock = BREK_TRY(bounded_lock(m->connection, deadline, cancel));
        master = m->master;
    }
    if (!master) return {};
    return reconcile_master_forwards(*m, *master, false, deadline, cancel);
}

Result<void> Supervisor::set_forward(const Binding& binding, process::Deadline deadline,
                                     const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(binding.machine_id));
    if (m->config.local) return fail("local machines do not need SSH forwarding");
    if (deadline.expired() || cancel.load(std::memory_order_acquire)) return fail("forward cancelled before acceptance");
    BREK_TRY_VOID(m_forward_store.set(binding));
    if (BREK_TRY(forward_is_bound(binding, deadline, cancel))) return {};
    auto reconciled = reconcile_machine_forwards(binding.machine_id, deadline, cancel);
    if (!m_forward_store.contains(binding)) return fail("forward intent changed during reconciliation");
    auto again = BREK_TRY(machine(binding.machine_id));
    std::shared_ptr<Master> master;
    {
        auto lock = BREK_TRY(bounded_lock(again->connection, deadline, cancel));
        master = again->master;
    }
    if (master && master->alive()) {
        auto fl = BREK_TRY(bounded_lock(master->forwards_mutex, deadline, cancel));
        if (auto it = master->forwards.find(binding); it != master->forwards.end() && it->second) return {};
    }
    if (!reconciled) return reconciled;
    return fail("requested forward binding is unconfirmed");
}

Result<void> Supervisor::forward(std::string_view id, uint16_t listen_port, uint16_t target_port,
                                 process::Deadline deadline, const std::atomic<bool>& cancel) {
    return set_forward(Binding{std::string(id), Direction::local, listen_port, target_port}, deadline, cancel);
}

Result<void> Supervisor::try_forward(const Binding& binding, process::Deadline deadline,
                                     const std::atomic<bool>& cancel) {
    BREK_TRY_VOID(m_forward_store.check_set(binding));
    if (BREK_TRY(forward_is_bound(binding, deadline, cancel))) return m_forward_store.set(binding);
    auto m = BREK_TRY(machine(binding.machine_id));
    auto master = BREK_TRY(ensure_checked(m, deadline, cancel, false));
    if (!master) return fail("local machines do not need SSH forwarding");
    auto lock = BREK_TRY(bounded_lock(master->forwards_mutex, deadline, cancel));
    auto [it, inserted] = master->forwards.try_emplace(binding, false);
    if (!it->second) {
        BREK_TRY_VOID(control_forward(*master, binding, false, deadline, cancel));
        it->second = true;
    }
    if (deadline.expired() || cancel.load(std::memory_order_acquire))
        return fail("preview binding outcome unconfirmed before acceptance");
    return m_forward_store.set(binding);
}

Result<void> Supervisor::remove_forward(const Binding& binding, process::Deadline deadline,
                                        const std::atomic<bool>& cancel) {
    BREK_TRY_VOID(m_forward_store.remove(binding));
    auto m = retained_machine(binding.machine_id);
    if (!m) return {};
    std::shared_ptr<Master> master;
    {
        auto lock = BREK_TRY(bounded_lock((*m)->connection, deadline, cancel));
        master = (*m)->master;
    }
    if (!master) return {};
    {
        auto fl = BREK_TRY(bounded_lock(master->forwards_mutex, deadline, cancel));
        master->forwards.try_emplace(binding, false);  // cancelled as stale even if never recorded
    }
    auto reconciled = reconcile_master_forwards(**m, *master, false, deadline, cancel);
    auto fl = BREK_TRY(bounded_lock(master->forwards_mutex, deadline, cancel));
    if (!master->forwards.contains(binding)) return {};
    return reconciled;
}

Result<bool> Supervisor::forward_is_bound(const Binding& binding, process::Deadline deadline,
                                          const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(binding.machine_id));
    auto lock = BREK_TRY(bounded_lock(m->connection, deadline, cancel));
    if (!m->master || !m->master->alive()) return false;
    struct stat st {};
    if (::lstat(m->master->control_path.c_str(), &st) != 0) return false;
    auto fl = BREK_TRY(bounded_lock(m->master->forwards_mutex, deadline, cancel));
    auto it = m->master->forwards.find(binding);
    if (it == m->master->forwards.end() || !it->second) return false;
    auto again = BREK_TRY(machine(binding.machine_id));
    return again == m;
}

std::vector<ForwardStatus> Supervisor::forward_status() {
    const auto stored = m_forward_store.snapshot();
    std::set<Binding> desired(stored.begin(), stored.end());
    std::set<Binding> all = desired;
    std::vector<std::shared_ptr<Machine>> machines;
    {
        std::lock_guard registry(m_registry_lock);
        for (const auto& [id, m] : m_inventory.machines) machines.push_back(m);
    }
    for (const auto& m : machines) {
        if (auto master = try_master(*m)) {
            std::unique_lock fl(master->forwards_mutex, std::try_to_lock);
            if (fl.owns_lock())
                for (const auto& [b, bound] : master->forwards) all.insert(b);
        }
    }
    std::vector<ForwardStatus> out;
    for (const auto& b : all) {
        std::shared_ptr<Machine> m;
        std::optional<std::string> config_error;
        {
            std::lock_guard registry(m_registry_lock);
            if (auto it = m_inventory.machines.find(b.machine_id); it != m_inventory.machines.end()) m = it->second;
            if (auto r = m_inventory.rejected.find(b.machine_id); r != m_inventory.rejected.end()) config_error = r->second;
        }
        if (!config_error && !m) config_error = "unknown machine '" + b.machine_id + "'";
        ForwardStatus s;
        s.binding = b;
        std::shared_ptr<Master> master = m ? try_master(*m) : nullptr;
        if (master && master->alive()) {
            std::unique_lock fl(master->forwards_mutex, std::try_to_lock);
            if (fl.owns_lock()) {
                auto it = master->forwards.find(b);
                s.bound = it != master->forwards.end() && it->second;
            }
        }
        std::optional<std::string> fallback;
        if (master) {
            std::lock_guard el(master->forward_error_mutex);
            fallback = master->forward_error;
        }
        if (!fallback && m) fallback = m->last_failure();
        s.desired = desired.contains(b);
        s.configured = !config_error;
        if (!s.configured) s.error = config_error;
        else if (!(s.desired && s.bound)) s.error = fallback;
        if (master) s.generation = master->plan.control_path;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> Supervisor::forward_machine_ids() {
    std::set<std::string> ids;
    for (const auto& b : m_forward_store.snapshot()) ids.insert(b.machine_id);
    std::vector<std::shared_ptr<Machine>> machines;
    {
        std::lock_guard registry(m_registry_lock);
        for (const auto& [id, m] : m_inventory.machines) machines.push_back(m);
    }
    for (const auto& m : machines) {
        auto master = try_master(*m);
        if (!master) continue;
        std::unique_lock rl(master->reverse_checks_mutex, std::try_to_lock);
        if (rl.owns_lock() && !master->reverse_checks.empty()) ids.insert(m->config.id);
    }
    return {ids.begin(), ids.end()};
}

}  // namespace brek::supervisor
