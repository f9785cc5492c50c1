// The service's answer to one request: envelope checks, routing to the
// supervisor, the operation store or the delivery queue, and the recorded,
// replay-safe path of the four operations that change remote machines.
#include "base/json.h"
#include "ipc/service.h"
#include "supervisor/supervisor.h"

#include "digest.h"

#include <sqlite3.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace brek::ipc {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxArguments = 256;
constexpr size_t kMaxArgumentBytes = 1048576;
constexpr size_t kMaxStdinBytes = 1048576;

template <typename T>
json to_array(const std::vector<T>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

json parsed_or_text(const std::string& text) {
    auto value = brek::json::parse(text);
    return value ? std::move(*value) : json(text);
}

Result<std::string> checked_input(const std::vector<std::string>& argv, const std::string& stdin_base64) {
    size_t bytes = 0;
    for (const auto& a : argv) bytes += a.size();
    if (argv.size() > kMaxArguments || bytes > kMaxArgumentBytes) return fail("command arguments exceed limit");
    if (stdin_base64.empty()) return std::string();
    auto decoded = digest::base64_decode_canonical(stdin_base64);
    if (!decoded || decoded->size() > kMaxStdinBytes) return fail("invalid or excessive stdin");
    return std::move(*decoded);
}

int64_t store_now() { return static_cast<int64_t>(now_ms()); }

// Which operations carry a service epoch, and which refresh the configuration source first.
const std::string* epoch_of(const Operation& op) {
    if (auto* o = std::get_if<op::ProbeTmux>(&op)) return &o->service_epoch;
    if (auto* o = std::get_if<op::AcquireLease>(&op)) return &o->service_epoch;
    if (auto* o = std::get_if<op::RenewLease>(&op)) return &o->service_epoch;
    if (auto* o = std::get_if<op::ReleaseLease>(&op)) return &o->service_epoch;
    return nullptr;
}

bool refreshes_source(const Operation& op) {
    return std::holds_alternative<op::Connect>(op) || std::holds_alternative<op::Probe>(op) ||
           std::holds_alternative<op::PeerStatus>(op) || std::holds_alternative<op::ProbeTmux>(op) ||
           std::holds_alternative<op::AcquireLease>(op) || std::holds_alternative<op::EnrollSshIdentity>(op) ||
           std::holds_alternative<op::ImportSshIdentity>(op) || std::holds_alternative<op::Forward>(op) ||
           std::holds_alternative<op::SetForward>(op) || std::holds_alternative<op::TryForward>(op);
}

Response answer(const std::string& id, Result<json> result) {
    if (!result) return Response::error_of(id, result.error().message);
    return Response::ok(id, std::move(*result));
}

Result<json> flag(const char* key) { return json{{key, true}}; }

}  // namespace

// ---- execution pools -------------------------------------------------------

ExecutionPool::Permit::~Permit() {
    if (m_overall) m_overall->fetch_sub(1);
    if (m_machine) m_machine->fetch_sub(1);
}

Result<ExecutionPool::Permit> ExecutionPool::acquire(const std::string& machine_id) {
    std::shared_ptr<std::atomic<uint32_t>> count;
    {
        std::lock_guard lock(m_map_mutex);
        std::erase_if(m_machines, [](const auto& entry) { return entry.second->load() == 0; });
        auto& slot = m_machines[machine_id];
        if (!slot) slot = std::make_shared<std::atomic<uint32_t>>(0);
        count = slot;
    }
    uint32_t seen = count->load();
    do {
        if (seen >= m_machine_limit) return fail("machine execution capacity exhausted; request not accepted");
    } while (!count->compare_exchange_weak(seen, seen + 1));
    seen = m_overall.load();
    do {
        if (seen >= m_overall_limit) {
            count->fetch_sub(1);
            return fail("execution capacity exhausted; request not accepted");
        }
    } while (!m_overall.compare_exchange_weak(seen, seen + 1));
    return Permit(&m_overall, std::move(count));
}

// ---- recorded execution ----------------------------------------------------

Response State::run_operation(const Request& request, const std::string& machine_id, bool recorded,
                              ExecutionPool& pool, const Body& body) {
    const std::string& id = request.id;
    auto text = encode_operation(request.operation);
    if (!text) return Response::error_of(id, text.error().message);
    const auto sum = digest::sha256(*text);
    const std::string digest(reinterpret_cast<const char*>(sum.data()), sum.size());

    if (recorded) {
        std::lock_guard lock(operations_mutex);
        auto replay = operations.preflight(id, digest, store_now());
        if (!replay) return Response::error_of(id, replay.error().message);
        if (*replay) return std::move(**replay);
    }
    if (auto refreshed = supervisor->refresh_source(); !refreshed)
        return Response::error_of(id, "configuration unavailable: " + refreshed.error().message);
    if (auto machine = supervisor->machine(machine_id); !machine) return Response::error_of(id, machine.error().message);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<ExecutionPool::Permit> permit;
    {
        std::lock_guard store_lock(operations_mutex);
        if (recorded) {
            auto replay = operations.cached(id, digest);
            if (!replay) return Response::error_of(id, replay.error().message);
            if (*replay) return std::move(**replay);
        }
        if (stopping.load(std::memory_order_acquire)) return Response::error_of(id, "operation cancelled before dispatch");
        auto acquired = pool.acquire(machine_id);
        if (!acquired) return Response::error_of(id, acquired.error().message);
        permit.emplace(std::move(*acquired));
        if (recorded) {
            auto admitted = operations.admit(id, digest, machine_id, store_now());
            if (!admitted) return Response::error_of(id, admitted.error().message);
        }
        std::lock_guard active_lock(active_mutex);
        active[id] = cancel;
    }

    Response response = answer(id, body(cancel));

    {
        std::lock_guard active_lock(active_mutex);
        active.erase(id);
    }
    if (recorded) {
        std::lock_guard lock(operations_mutex);
        if (auto stored = operations.finish(id, response, store_now()); !stored)
            response = Response::error_of(id, "operation result could not be persisted; outcome is uncertain");
    }
    return response;
}

// ---- health ----------------------------------------------------------------

json State::health() {
    auto refreshed = supervisor->refresh_source();
    json out = json::object();
    out["active_stream_leases"] = supervisor->active_lease_count();
    out["capabilities"] = json::array({"local_context_v1", "operation_retention_v1", "tmux_readiness_v1",
                                       "tmux_bundle_v1", "atomic_transfer_v1", "stream_leases_v1", "guard_runtime_v1"});
    const auto cache_error = supervisor->configuration_cache_error();
    out["configuration_cache_error"] = cache_error ? json(*cache_error) : json(nullptr);
    out["configuration_error"] = refreshed ? json(nullptr) : json(refreshed.error().message);
    out["configuration_issues"] = to_array(supervisor->configuration_issues());
    out["epoch"] = epoch;
    out["forwards"] = to_array(supervisor->forward_status());
    const auto guard = supervisor->guard_executable();
    out["guard_executable"] = guard ? json(guard->string()) : json(nullptr);
    out["machines"] = to_array(supervisor->status());
    out["node_id"] = node_id;
    {
        std::lock_guard lock(maintenance_mutex);
        out["operation_maintenance_error"] = maintenance_error ? json(*maintenance_error) : json(nullptr);
    }
    out["operation_maintenance_running"] = maintenance_running.load(std::memory_order_acquire);
    {
        std::unique_lock lock(operations_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            out["operation_storage"] = json{{"busy", true}};
        } else if (auto storage = operations.health()) {
            out["operation_storage"] = std::move(*storage);
        } else {
            out["operation_storage"] = json{{"error", storage.error().message}};
        }
    }
    out["pid"] = static_cast<int64_t>(::getpid());
    out["protocol_version"] = kProtocolVersion;
    out["service"] = "brekd";
    out["sqlite_version"] = sqlite3_libversion();
    out["storage_error"] = storage_error ? json(*storage_error) : json(nullptr);
    if (!storage_error && !state_dir.empty())
        if (auto free = operation_store::free_bytes(state_dir); free && *free == 0)
            out["storage_error"] = state_dir.string() + ": " + std::strerror(ENOSPC);
    return out;
}

// ---- dispatch --------------------------------------------------------------

namespace {

// One request in flight: what every handler needs, and one handler per operation.
struct Handler {
    State& state;
    supervisor::Supervisor& sup;
    const Request& request;
    const std::string& id;
    process::Deadline deadline;

    template <typename T>
    Response reply(const Result<T>& result) const {
        if (!result) return Response::error_of(id, result.error().message);
        return Response::ok(id, result->to_json());
    }
    Response flagged(const Result<void>& result, const char* key) const {
        if (!result) return Response::error_of(id, result.error().message);
        return answer(id, flag(key));
    }

    Response operator()(const op::Health&) const { return Response::ok(id, state.health()); }

    Response operator()(const op::Configure& o) const {
        auto rev = sup.configure(o.machine);
        if (!rev) return Response::error_of(id, rev.error().message);
        return Response::ok(id, json{{"revision", *rev}});
    }

    Response operator()(const op::BindSource& o) const {
        return flagged(sup.bind_source(o.path, o.home), "configured");
    }

    Response operator()(const op::Connect& o) const {
        return reply(sup.connect(o.machine_id, deadline, state.stopping));
    }

    Response operator()(const op::Probe& o) const {
        return flagged(sup.probe(o.machine_id, deadline, state.stopping), "verified");
    }

    Response operator()(const op::PeerStatus& o) const {
        return answer(id, sup.peer_status(o.machine_id, deadline, state.stopping));
    }

    Response operator()(const op::ProbeTmux& o) const {
        return reply(sup.probe_tmux(o.machine_id, o.expected_revision, o.spec, deadline, state.stopping));
    }

    Response operator()(const op::AcquireLease& o) const {
        return reply(sup.acquire_lease(o.lease_id, o.machine_id, o.expected_revision, o.ttl_ms, deadline));
    }

    Response operator()(const op::RenewLease& o) const {
        return reply(sup.renew_lease(o.lease_id, o.ttl_ms, deadline));
    }

    Response operator()(const op::ReleaseLease& o) const { return flagged(sup.release_lease(o.lease_id), "released"); }

    Response operator()(const op::EnrollSshIdentity& o) const {
        auto identity =
            sup.enroll_ssh_identity(o.machine_id, o.expected_revision, o.keys, "explicit local pairing", deadline);
        if (!identity) return Response::error_of(id, identity.error().message);
        return Response::ok(id, parsed_or_text(identity->to_compact_json()));
    }

    Response operator()(const op::ImportSshIdentity& o) const {
        auto identity = sup.import_ssh_identity(o.machine_id, o.expected_revision, o.anchor, deadline);
        if (!identity) return Response::error_of(id, identity.error().message);
        return Response::ok(id, parsed_or_text(identity->to_compact_json()));
    }

    Response operator()(const op::Execute& o) const {
        return state.run_operation(request, o.machine_id, !o.read_only, state.command_pool,
                                   [&](const CancelFlag& cancel) -> Result<json> {
                                       const std::string input = BREK_TRY(checked_input(o.argv, o.stdin_base64));
                                       auto out = BREK_TRY(sup.execute_with_context(
                                           o.machine_id, o.argv, input, o.cwd, o.expected_revision, deadline, *cancel));
                                       return output_json(out);
                                   });
    }

    Response operator()(const op::ExecuteLocal& o) const {
        return state.run_operation(request, o.machine_id, !o.read_only, state.command_pool,
                                   [&](const CancelFlag& cancel) -> Result<json> {
                                       const std::string input = BREK_TRY(checked_input(o.argv, o.stdin_base64));
                                       auto out = BREK_TRY(sup.execute_local(o.machine_id, o.argv, input, o.context,
                                                                             o.expected_revision, deadline, *cancel));
                                       return output_json(out);
                                   });
    }

    Response operator()(const op::Transfer& o) const {
        return state.run_operation(request, o.machine_id, true, state.transfer_pool,
                                   [&](const CancelFlag& cancel) -> Result<json> {
                                       return sup.transfer(o.machine_id, o.spec, o.expected_revision, deadline,
                                                           *cancel);
                                   });
    }

    Response operator()(const op::ProvisionTmux& o) const {
        return state.run_operation(request, o.machine_id, true, state.transfer_pool,
                                   [&](const CancelFlag& cancel) -> Result<json> {
                                       return sup.provision_tmux(o.machine_id, state.node_id, o.spec,
                                                                 o.expected_revision, deadline, *cancel);
                                   });
    }

    Response operator()(const op::Forward& o) const {
        return flagged(sup.forward(o.machine_id, o.local_port, o.remote_port, deadline, state.stopping), "bound");
    }

    Response bound(const Result<void>& result) const {
        if (!result) return Response::error_of(id, result.error().message);
        return Response::ok(id, json{{"bound", true}, {"service_verified", false}});
    }
    Response operator()(const op::SetForward& o) const {
        return bound(sup.set_forward(o.binding, deadline, state.stopping));
    }
    Response operator()(const op::TryForward& o) const {
        return bound(sup.try_forward(o.binding, deadline, state.stopping));
    }

    Response operator()(const op::RemoveForward& o) const {
        auto removed = sup.remove_forward(o.binding, deadline, state.stopping);
        if (!removed) return Response::error_of(id, removed.error().message);
        return Response::ok(id, json{{"cancellation_requested", true}, {"intent_removed", true}});
    }

    Response operator()(const op::Disconnect& o) const {
        return flagged(sup.disconnect(o.machine_id, deadline), "disconnected");
    }

    Response operator()(const op::Cancel& o) const {
        if (o.request_id.empty() || o.request_id.size() > kMaxRequestIdBytes)
            return Response::error_of(id, "invalid cancellation ID");
        const auto signal = [&] {
            std::lock_guard lock(state.active_mutex);
            auto it = state.active.find(o.request_id);
            if (it == state.active.end()) return false;
            it->second->store(true);
            return true;
        };
        bool was_running = signal();
        Result<void> persisted;
        {
            std::lock_guard lock(state.operations_mutex);
            persisted = state.operations.cancel(o.request_id, store_now());
        }
        was_running = signal() || was_running;
        if (!persisted)
            return Response::error_of(id, "cancellation could not be persisted: " + persisted.error().message +
                                              "; active cancellation requested=" + (was_running ? "true" : "false"));
        return Response::ok(id, json{{"cancellation_requested", true},
                                     {"execution_may_have_occurred", true},
                                     {"was_running", was_running}});
    }

    Response operator()(const op::OperationStatus& o) const {
        if (o.request_id.empty() || o.request_id.size() > kMaxRequestIdBytes)
            return Response::error_of(id, "invalid operation ID");
        std::lock_guard lock(state.operations_mutex);
        return answer(id, state.operations.status(o.request_id, store_now()));
    }

    Response operator()(const op::Enqueue& o) const {
        // node.sock only serves this user's processes on this machine: none of them
        // may file a message as if another node had sent it.
        if (o.envelope.source_node != state.node_id)
            return Response::error_of(id, "local enqueue must name this node as its source");
        if (state.read_only_storage) return Response::error_of(id, "delivery storage: " + state.storage_error.value_or(""));
        std::lock_guard lock(state.delivery_mutex);
        auto receipt = state.delivery.accept(o.envelope, store_now());
        if (!receipt) return Response::error_of(id, receipt.error().text());
        return Response::ok(id, parsed_or_text(receipt->to_json()));
    }

    Response operator()(const op::Receipt& o) const {
        std::lock_guard lock(state.delivery_mutex);
        auto receipt = state.delivery.receipt(static_cast<int64_t>(o.job_id));
        if (!receipt) return Response::error_of(id, receipt.error().text());
        return Response::ok(id, parsed_or_text(receipt->to_json()));
    }
};

}  // namespace

Response State::dispatch(Request request) {
    const std::string id = request.id;
    if (request.version != kProtocolVersion) return Response::error_of(id, "unsupported protocol version");
    if (id.empty() || id.size() > kMaxRequestIdBytes) return Response::error_of(id, "invalid request ID");
    if (request.deadline_ms > now_ms() + kMaxDeadlineAheadMs)
        return Response::error_of(id, "request deadline exceeds one hour");
    auto left = remaining(request.deadline_ms);
    if (!left) return Response::error_of(id, left.error().message);
    const auto& op = request.operation;

    if (const std::string* claimed = epoch_of(op); claimed && *claimed != epoch)
        return Response::error_of(id, "connection lease service epoch mismatch");
    if (refreshes_source(op)) {
        if (auto refreshed = supervisor->refresh_source(); !refreshed)
            return Response::error_of(id, "configuration unavailable: " + refreshed.error().message);
    } else if (std::holds_alternative<op::RenewLease>(op)) {
        // A renewal goes on with the configuration it has: an unreadable source
        // must not cut a running stream short, and health reports the source's error.
        (void)supervisor->refresh_source();
    }

    return std::visit(Handler{*this, *supervisor, request, id, process::Deadline::after(*left)}, op);
}

}  // namespace brek::ipc
