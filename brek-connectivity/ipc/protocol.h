#pragma once
// The connectivity service's wire protocol: one request frame and one response
// frame per connection. A frame is a 4-byte big-endian length and that many
// bytes of compact JSON. The operation's written form is canonical (the service
// digests it to recognise a repeated request), so it is written here and
// nowhere else.

#include "base/error.h"
#include "delivery/delivery.h"
#include "forwarding.h"
#include "local_context.h"
#include "process.h"
#include "ipc/wire.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::ipc {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kMaxFrameBytes = 12582912;
inline constexpr size_t kMaxRequestIdBytes = 256;
inline constexpr uint64_t kMaxDeadlineAheadMs = 3600000;

namespace op {

struct Health {};
struct Configure {
    wire::MachineConfig machine;
};
struct BindSource {
    std::string path;
    std::string home;
};
struct Connect {
    std::string machine_id;
};
struct Probe {
    std::string machine_id;
};
struct PeerStatus {
    std::string machine_id;
};
struct ProbeTmux {
    std::string service_epoch;
    std::string machine_id;
    std::string expected_revision;
    wire::TmuxProbe spec;
};
struct AcquireLease {
    std::string service_epoch;
    std::string lease_id;
    std::string machine_id;
    std::string expected_revision;
    uint64_t ttl_ms = 0;
};
struct RenewLease {
    std::string service_epoch;
    std::string lease_id;
    uint64_t ttl_ms = 0;
};
struct ReleaseLease {
    std::string service_epoch;
    std::string lease_id;
};
struct EnrollSshIdentity {
    std::string machine_id;
    std::string expected_revision;
    std::vector<std::string> keys;
};
struct ImportSshIdentity {
    std::string machine_id;
    std::string expected_revision;
    wire::Endpoint anchor;
};
struct Execute {
    std::string machine_id;
    std::vector<std::string> argv;
    std::string stdin_base64;  // member `stdin`
    std::optional<std::string> cwd;
    std::optional<std::string> expected_revision;
    bool read_only = false;
};
struct ExecuteLocal {
    std::string machine_id;
    std::vector<std::string> argv;
    std::string stdin_base64;
    local_context::LocalContext context;
    std::optional<std::string> expected_revision;
    bool read_only = false;
};
struct Transfer {
    std::string machine_id;
    wire::TransferSpec spec;
    std::string expected_revision;
};
struct ProvisionTmux {
    std::string machine_id;
    wire::TmuxProvision spec;
    std::string expected_revision;
};
struct Forward {
    std::string machine_id;
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
};
struct SetForward {
    forwarding::Binding binding;
};
struct TryForward {
    forwarding::Binding binding;
};
struct RemoveForward {
    forwarding::Binding binding;
};
struct Disconnect {
    std::string machine_id;
};
struct Cancel {
    std::string request_id;
};
struct OperationStatus {
    std::string request_id;
};
struct Enqueue {
    delivery::Envelope envelope;
};
struct Receipt {
    uint64_t job_id = 0;
};

}  // namespace op

// In declaration order: the index is the operation's number in the protocol.
using Operation =
    std::variant<op::Health, op::Configure, op::BindSource, op::Connect, op::Probe, op::PeerStatus, op::ProbeTmux,
                 op::AcquireLease, op::RenewLease, op::ReleaseLease, op::EnrollSshIdentity, op::ImportSshIdentity,
                 op::Execute, op::ExecuteLocal, op::Transfer, op::ProvisionTmux, op::Forward, op::SetForward,
                 op::TryForward, op::RemoveForward, op::Disconnect, op::Cancel, op::OperationStatus, op::Enqueue,
                 op::Receipt>;

// The `type` spelling of an operation.
std::string_view type_name(const Operation& operation);

// The canonical compact JSON of an operation (`type` first, members in order),
// or the writer's error (a text that is not UTF-8).
Result<std::string> encode_operation(const Operation& operation);
Result<Operation> decode_operation(const nlohmann::json& value);

struct Request {
    uint32_t version = kProtocolVersion;
    std::string id;
    uint64_t deadline_ms = 0;
    Operation operation;
};

struct Response {
    uint32_t version = kProtocolVersion;
    std::string id;
    std::optional<nlohmann::json> result;
    std::optional<std::string> error;

    static Response ok(std::string id, nlohmann::json value);
    static Response error_of(std::string id, std::string text);
    // The result, or "<error> [request <id>]", or "empty service response".
    Result<nlohmann::json> into_result() &&;
};

Result<std::string> encode_request(const Request& request);
Result<Request> decode_request(std::string_view text);
Result<std::string> encode_response(const Response& response);
Result<Response> decode_response(std::string_view text);

// The command output record of a finished process: code, status_raw, stderr, stdout.
nlohmann::json output_json(const process::Output& output);

// "<pid>-<nanos hex>-<counter hex>" and "op1:<issued ms>:<fresh id>".
std::string fresh_id();
std::string operation_id();

// Wall clock in milliseconds since the Unix epoch (0 before the epoch).
uint64_t now_ms();
// Time left until `deadline_ms`, at most one hour; "request deadline exceeded" when none.
Result<std::chrono::milliseconds> remaining(uint64_t deadline_ms);

// ---- frames ----------------------------------------------------------------

enum class Wait { Readable, Writable };

// The failures of this module a caller branches on.
enum class Failure {
    deadline = 1,  // the peer did not answer in time
};

Result<void> wait_io(int fd, Wait event, process::Deadline deadline);
Result<void> exact(int fd, char* buffer, size_t length, process::Deadline deadline);
// Writes one frame holding `body` (already encoded).
Result<void> send_frame(int fd, std::string_view body, process::Deadline deadline);
// Reads one frame's body.
Result<std::string> receive_frame(int fd, process::Deadline deadline);

// The service's side: a response out, a request in.
Result<void> send(int fd, const Response& response, process::Deadline deadline);
Result<Request> receive(int fd, process::Deadline deadline);

}  // namespace brek::ipc
