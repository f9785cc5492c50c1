#include "ipc/protocol.h"

#include "base/text.h"
#include "digest.h"
#include "base/json.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace brek::ipc {
namespace {

using json = nlohmann::json;

constexpr const char* kTypeNames[] = {
    "health",          "configure",      "bind_source",   "connect",           "probe",
    "peer_status",     "probe_tmux",     "acquire_lease", "renew_lease",       "release_lease",
    "enroll_ssh_identity", "import_ssh_identity", "execute", "execute_local",  "transfer",
    "provision_tmux",  "forward",        "set_forward",   "try_forward",       "remove_forward",
    "disconnect",      "cancel",         "operation_status", "enqueue",        "receipt",
};
static_assert(std::size(kTypeNames) == std::variant_size_v<Operation>);

// Typed reads of one JSON object's members; unknown members are ignored.
class Reader {
public:
    explicit Reader(const json& object) : m_obj(object) {}

    const json* find(std::string_view key) const {
        auto it = m_obj.find(std::string(key));
        return it == m_obj.end() ? nullptr : &*it;
    }
    Result<const json*> need(std::string_view key) const {
        const json* v = find(key);
        if (!v) return fail("missing field `" + std::string(key) + "`");
        return v;
    }
    static std::unexpected<Error> wrong(std::string_view key, std::string_view expected) {
        return fail("invalid type for field `" + std::string(key) + "`: expected " + std::string(expected));
    }
    Result<std::string> str(std::string_view key) const {
        const json* v = BREK_TRY(need(key));
        if (!v->is_string()) return wrong(key, "a string");
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> opt_str(std::string_view key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return wrong(key, "a string or null");
        return std::optional<std::string>(v->get<std::string>());
    }
    Result<uint64_t> unsigned_num(std::string_view key, uint64_t max) const {
        const json* v = BREK_TRY(need(key));
        return unsigned_value(key, *v, max);
    }
    static Result<uint64_t> unsigned_value(std::string_view key, const json& v, uint64_t max) {
        if (v.is_number_unsigned()) {
            const uint64_t n = v.get<uint64_t>();
            if (n > max) return fail("invalid value for field `" + std::string(key) + "`: out of range");
            return n;
        }
        if (v.is_number_integer()) return fail("invalid value for field `" + std::string(key) + "`: out of range");
        return wrong(key, "an unsigned integer");
    }
    Result<bool> opt_bool(std::string_view key) const {
        const json* v = find(key);
        if (!v) return false;
        if (!v->is_boolean()) return wrong(key, "a boolean");
        return v->get<bool>();
    }
    Result<std::vector<std::string>> strings(std::string_view key) const {
        const json* v = BREK_TRY(need(key));
        if (!v->is_array()) return wrong(key, "an array of strings");
        std::vector<std::string> out;
        out.reserve(v->size());
        for (const auto& e : *v) {
            if (!e.is_string()) return wrong(key, "an array of strings");
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    Result<const json*> object(std::string_view key) const {
        const json* v = BREK_TRY(need(key));
        if (!v->is_object()) return wrong(key, "an object");
        return v;
    }

private:
    const json& m_obj;
};

template <typename T>
Result<T> nested(const Reader& r, std::string_view key, Result<T> (*from)(const json&)) {
    const json* v = BREK_TRY(r.object(key));
    auto parsed = from(*v);
    if (!parsed) return fail("invalid field `" + std::string(key) + "`: " + parsed.error().message);
    return parsed;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string_view type_name(const Operation& operation) { return kTypeNames[operation.index()]; }

Result<std::string> encode_operation(const Operation& operation) {
    brek::json::Writer w;
    w.str("type", type_name(operation));
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Health>) {
            } else if constexpr (std::is_same_v<T, op::Configure>) {
                w.raw("machine", wire::to_compact_json(o.machine));
            } else if constexpr (std::is_same_v<T, op::BindSource>) {
                w.str("path", o.path).str("home", o.home);
            } else if constexpr (std::is_same_v<T, op::Connect> || std::is_same_v<T, op::Probe> ||
                                 std::is_same_v<T, op::PeerStatus> || std::is_same_v<T, op::Disconnect>) {
                w.str("machine_id", o.machine_id);
            } else if constexpr (std::is_same_v<T, op::ProbeTmux>) {
                w.str("service_epoch", o.service_epoch)
                    .str("machine_id", o.machine_id)
                    .str("expected_revision", o.expected_revision)
                    .value("spec", o.spec.to_json());
            } else if constexpr (std::is_same_v<T, op::AcquireLease>) {
                w.str("service_epoch", o.service_epoch)
                    .str("lease_id", o.lease_id)
                    .str("machine_id", o.machine_id)
                    .str("expected_revision", o.expected_revision)
                    .num("ttl_ms", o.ttl_ms);
            } else if constexpr (std::is_same_v<T, op::RenewLease>) {
                w.str("service_epoch", o.service_epoch).str("lease_id", o.lease_id).num("ttl_ms", o.ttl_ms);
            } else if constexpr (std::is_same_v<T, op::ReleaseLease>) {
                w.str("service_epoch", o.service_epoch).str("lease_id", o.lease_id);
            } else if constexpr (std::is_same_v<T, op::EnrollSshIdentity>) {
                w.str("machine_id", o.machine_id).str("expected_revision", o.expected_revision).strings("keys", o.keys);
            } else if constexpr (std::is_same_v<T, op::ImportSshIdentity>) {
                w.str("machine_id", o.machine_id)
                    .str("expected_revision", o.expected_revision)
                    .raw("anchor", wire::to_compact_json(o.anchor));
            } else if constexpr (std::is_same_v<T, op::Execute>) {
                w.str("machine_id", o.machine_id)
                    .strings("argv", o.argv)
                    .str("stdin", o.stdin_base64)
                    .opt_str("cwd", o.cwd)
                    .opt_str("expected_revision", o.expected_revision);
                if (o.read_only) w.boolean("read_only", true);
            } else if constexpr (std::is_same_v<T, op::ExecuteLocal>) {
                w.str("machine_id", o.machine_id)
                    .strings("argv", o.argv)
                    .str("stdin", o.stdin_base64)
                    .value("context", o.context.to_json())
                    .opt_str("expected_revision", o.expected_revision);
                if (o.read_only) w.boolean("read_only", true);
            } else if constexpr (std::is_same_v<T, op::Transfer> || std::is_same_v<T, op::ProvisionTmux>) {
                w.str("machine_id", o.machine_id).value("spec", o.spec.to_json()).str("expected_revision",
                                                                                      o.expected_revision);
            } else if constexpr (std::is_same_v<T, op::Forward>) {
                w.str("machine_id", o.machine_id).num("local_port", o.local_port).num("remote_port", o.remote_port);
            } else if constexpr (std::is_same_v<T, op::SetForward> || std::is_same_v<T, op::TryForward> ||
                                 std::is_same_v<T, op::RemoveForward>) {
                w.value("binding", o.binding.to_json());
            } else if constexpr (std::is_same_v<T, op::Cancel> || std::is_same_v<T, op::OperationStatus>) {
                w.str("request_id", o.request_id);
            } else if constexpr (std::is_same_v<T, op::Enqueue>) {
                auto text = o.envelope.to_json();
                w.raw("envelope", text ? Result<std::string>(std::move(*text))
                                       : Result<std::string>(fail("envelope text is not valid UTF-8")));
            } else if constexpr (std::is_same_v<T, op::Receipt>) {
                w.num("job_id", o.job_id);
            }
        },
        operation);
    return w.finish();
}

Result<Operation> decode_operation(const json& value) {
    if (!value.is_object()) return fail("invalid type: operation must be an object");
    Reader r(value);
    const std::string type = BREK_TRY(r.str("type"));
    const auto* it = std::find(std::begin(kTypeNames), std::end(kTypeNames), type);
    if (it == std::end(kTypeNames)) return fail("unknown variant `" + type + "`");
    const size_t index = static_cast<size_t>(it - std::begin(kTypeNames));
    switch (index) {
        case 0: return op::Health{};
        case 1: return op::Configure{BREK_TRY(nested<wire::MachineConfig>(r, "machine", [](const json& v) {
            return wire::machine_config_from_json(v);
        }))};
        case 2: return op::BindSource{BREK_TRY(r.str("path")), BREK_TRY(r.str("home"))};
        case 3: return op::Connect{BREK_TRY(r.str("machine_id"))};
        case 4: return op::Probe{BREK_TRY(r.str("machine_id"))};
        case 5: return op::PeerStatus{BREK_TRY(r.str("machine_id"))};
        case 6: {
            op::ProbeTmux o;
            o.service_epoch = BREK_TRY(r.str("service_epoch"));
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.expected_revision = BREK_TRY(r.str("expected_revision"));
            if (r.find("spec"))
                o.spec = BREK_TRY(nested<wire::TmuxProbe>(r, "spec", &wire::TmuxProbe::from_json));
            return o;
        }
        case 7: {
            op::AcquireLease o;
            o.service_epoch = BREK_TRY(r.str("service_epoch"));
            o.lease_id = BREK_TRY(r.str("lease_id"));
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.expected_revision = BREK_TRY(r.str("expected_revision"));
            o.ttl_ms = BREK_TRY(r.unsigned_num("ttl_ms", UINT64_MAX));
            return o;
        }
        case 8: {
            op::RenewLease o;
            o.service_epoch = BREK_TRY(r.str("service_epoch"));
            o.lease_id = BREK_TRY(r.str("lease_id"));
            o.ttl_ms = BREK_TRY(r.unsigned_num("ttl_ms", UINT64_MAX));
            return o;
        }
        case 9: return op::ReleaseLease{BREK_TRY(r.str("service_epoch")), BREK_TRY(r.str("lease_id"))};
        case 10:
            return op::EnrollSshIdentity{BREK_TRY(r.str("machine_id")), BREK_TRY(r.str("expected_revision")),
                                         BREK_TRY(r.strings("keys"))};
        case 11: {
            op::ImportSshIdentity o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.expected_revision = BREK_TRY(r.str("expected_revision"));
            o.anchor = BREK_TRY(nested<wire::Endpoint>(r, "anchor", [](const json& v) {
                return wire::endpoint_from_json(v);
            }));
            return o;
        }
        case 12: {
            op::Execute o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.argv = BREK_TRY(r.strings("argv"));
            if (r.find("stdin")) o.stdin_base64 = BREK_TRY(r.str("stdin"));
            o.cwd = BREK_TRY(r.opt_str("cwd"));
            o.expected_revision = BREK_TRY(r.opt_str("expected_revision"));
            o.read_only = BREK_TRY(r.opt_bool("read_only"));
            return o;
        }
        case 13: {
            op::ExecuteLocal o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.argv = BREK_TRY(r.strings("argv"));
            o.stdin_base64 = BREK_TRY(r.str("stdin"));
            o.context = BREK_TRY(
                nested<local_context::LocalContext>(r, "context", &local_context::LocalContext::from_json));
            o.expected_revision = BREK_TRY(r.opt_str("expected_revision"));
            o.read_only = BREK_TRY(r.opt_bool("read_only"));
            return o;
        }
        case 14: {
            op::Transfer o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.spec = BREK_TRY(nested<wire::TransferSpec>(
                r, "spec", &wire::TransferSpec::from_json));
            o.expected_revision = BREK_TRY(r.str("expected_revision"));
            return o;
        }
        case 15: {
            op::ProvisionTmux o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.spec = BREK_TRY(nested<wire::TmuxProvision>(r, "spec", &wire::TmuxProvision::from_json));
            o.expected_revision = BREK_TRY(r.str("expected_revision"));
            return o;
        }
        case 16: {
            op::Forward o;
            o.machine_id = BREK_TRY(r.str("machine_id"));
            o.local_port = static_cast<uint16_t>(BREK_TRY(r.unsigned_num("local_port", 65535)));
            o.remote_port = static_cast<uint16_t>(BREK_TRY(r.unsigned_num("remote_port", 65535)));
            return o;
        }
        case 17: return op::SetForward{BREK_TRY(nested<forwarding::Binding>(r, "binding", &forwarding::Binding::from_json))};
        case 18: return op::TryForward{BREK_TRY(nested<forwarding::Binding>(r, "binding", &forwarding::Binding::from_json))};
        case 19:
            return op::RemoveForward{BREK_TRY(nested<forwarding::Binding>(r, "binding", &forwarding::Binding::from_json))};
        case 20: return op::Disconnect{BREK_TRY(r.str("machine_id"))};
        case 21: return op::Cancel{BREK_TRY(r.str("request_id"))};
        case 22: return op::OperationStatus{BREK_TRY(r.str("request_id"))};
        case 23: {
            const json* v = BREK_TRY(r.object("envelope"));
            auto envelope = delivery::Envelope::from_json_value(*v);
            if (!envelope) return fail("invalid field `envelope`: " + envelope.error().message);
            return op::Enqueue{std::move(*envelope)};
        }
        case 24: return op::Receipt{BREK_TRY(r.unsigned_num("job_id", UINT64_MAX))};
    }
    return fail("unknown variant `" + type + "`");
}

// ---- requests and responses ------------------------------------------------

Response Response::ok(std::string id, json value) {
    Response r;
    r.id = std::move(id);
    r.result = std::move(value);
    return r;
}

Response Response::error_of(std::string id, std::string text) {
    Response r;
    r.id = std::move(id);
    r.error = std::move(text);
    return r;
}

Result<json> Response::into_result() && {
    if (error) return fail(*error + " [request " + id + "]");
    if (!result || result->is_null()) return fail("empty service response");
    return std::move(*result);
}

Result<std::string> encode_request(const Request& request) {
    brek::json::Writer w;
    w.num("version", request.version).str("id", request.id).num("deadline_ms", request.deadline_ms);
    w.raw("operation", encode_operation(request.operation));
    return w.finish();
}

Result<Request> decode_request(std::string_view text) {
    const json value = BREK_TRY(brek::json::parse_strict(text));
    if (!value.is_object()) return fail("invalid type: request must be an object");
    Reader r(value);
    Request req;
    req.version = static_cast<uint32_t>(BREK_TRY(r.unsigned_num("version", UINT32_MAX)));
    req.id = BREK_TRY(r.str("id"));
    req.deadline_ms = BREK_TRY(r.unsigned_num("deadline_ms", UINT64_MAX));
    const json* operation = BREK_TRY(r.need("operation"));
    req.operation = BREK_TRY(decode_operation(*operation));
    return req;
}

Result<std::string> encode_response(const Response& response) {
    brek::json::Writer w;
    w.num("version", response.version).str("id", response.id);
    if (response.result && !response.result->is_null())
        w.value("result", *response.result);
    else
        w.raw("result", std::string("null"));
    w.opt_str("error", response.error);
    return w.finish();
}

Result<Response> decode_response(std::string_view text) {
    json value = BREK_TRY(brek::json::parse_strict(text));
    if (!value.is_object()) return fail("invalid type: response must be an object");
    Reader r(value);
    Response resp;
    resp.version = static_cast<uint32_t>(BREK_TRY(r.unsigned_num("version", UINT32_MAX)));
    resp.id = BREK_TRY(r.str("id"));
    resp.error = BREK_TRY(r.opt_str("error"));
    auto it = value.find("result");
    if (it != value.end() && !it->is_null()) resp.result = std::move(*it);
    return resp;
}

json output_json(const process::Output& output) {
    json out = json::object();
    const int raw = output.status;
    out["code"] = (raw & 0x7f) == 0 ? ((raw >> 8) & 0xff) : -1;
    out["status_raw"] = raw;
    out["stderr"] = digest::base64_encode(output.stderr_bytes);
    out["stdout"] = digest::base64_encode(output.stdout_bytes);
    return out;
}

// ---- identifiers and time --------------------------------------------------

std::string fresh_id() {
    // One counter for the whole process: the supervisor's marker ids and the
    // protocol's ids come from the same sequence.
    return wire::fresh_id();
}

std::string operation_id() {
    const uint64_t ms = now_ms();
    return "op1:" + std::to_string(ms) + ":" + fresh_id();
}

uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

Result<std::chrono::milliseconds> remaining(uint64_t deadline_ms) {
    const uint64_t now = now_ms();
    if (deadline_ms <= now) return fail("request deadline exceeded");
    return std::chrono::milliseconds(std::min<uint64_t>(deadline_ms - now, kMaxDeadlineAheadMs));
}

// ---- frames ----------------------------------------------------------------

Result<void> wait_io(int fd, Wait event, process::Deadline deadline) {
    for (;;) {
        const auto left = deadline.remaining();
        if (left == process::Deadline::Clock::duration::zero()) return fail(Failure::deadline, "IPC deadline exceeded");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        ms = std::clamp<int64_t>(ms, 1, 1000);
        pollfd p{fd, static_cast<short>(event == Wait::Readable ? POLLIN : POLLOUT), 0};
        const int rc = ::poll(&p, 1, static_cast<int>(ms));
        if (rc > 0) return {};
        if (rc == 0) continue;
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
    }
}

Result<void> exact(int fd, char* buffer, size_t length, process::Deadline deadline) {
    size_t done = 0;
    while (done < length) {
        if (deadline.expired()) return fail(Failure::deadline, "IPC read deadline exceeded");
        const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return fail("IPC connection closed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BREK_TRY_VOID(wait_io(fd, Wait::Readable, deadline));
            continue;
        }
        if (errno == ENOTSOCK) {
            // A pipe or file stands in for a socket in some callers.
            const ssize_t m = ::read(fd, buffer + done, length - done);
            if (m > 0) {
                done += static_cast<size_t>(m);
                continue;
            }
            if (m == 0) return fail("IPC connection closed");
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                BREK_TRY_VOID(wait_io(fd, Wait::Readable, deadline));
                continue;
            }
        }
        return fail("IPC read: " + errno_text(errno));
    }
    return {};
}

Result<void> send_frame(int fd, std::string_view body, process::Deadline deadline) {
    if (body.size() > kMaxFrameBytes) return fail("IPC frame exceeds size limit");
    std::string frame;
    frame.reserve(body.size() + 4);
    const auto len = static_cast<uint32_t>(body.size());
    frame.push_back(static_cast<char>(len >> 24));
    frame.push_back(static_cast<char>(len >> 16));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len));
    frame.append(body);
    size_t done = 0;
    while (done < frame.size()) {
        if (deadline.expired()) return fail(Failure::deadline, "IPC write deadline exceeded");
        // MSG_NOSIGNAL: a peer that went away is an error text, never SIGPIPE.
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return fail("IPC connection closed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BREK_TRY_VOID(wait_io(fd, Wait::Writable, deadline));
            continue;
        }
        return fail("IPC write: " + errno_text(errno));
    }
    return {};
}

Result<std::string> receive_frame(int fd, process::Deadline deadline) {
    unsigned char prefix[4];
    BREK_TRY_VOID(exact(fd, reinterpret_cast<char*>(prefix), 4, deadline));
    const uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
                         uint32_t{prefix[3]};
    if (len == 0 || len > kMaxFrameBytes) return fail("invalid IPC frame size");
    std::string body(len, '\0');
    BREK_TRY_VOID(exact(fd, body.data(), len, deadline));
    return body;
}

Result<void> send(int fd, const Response& response, process::Deadline deadline) {
    const std::string body = BREK_TRY(encode_response(response));
    return send_frame(fd, body, deadline);
}

Result<Request> receive(int fd, process::Deadline deadline) {
    const std::string body = BREK_TRY(receive_frame(fd, deadline));
    return decode_request(body);
}

}  // namespace brek::ipc
