#include "ipc/client.h"

#include "base/fd.h"
#include "digest.h"
#include "local_context.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace brek::ipc {
namespace {

using json = nlohmann::json;

bool recorded_kind(const Operation& op) {
    return std::holds_alternative<op::Execute>(op) || std::holds_alternative<op::ExecuteLocal>(op) ||
           std::holds_alternative<op::Transfer>(op) || std::holds_alternative<op::ProvisionTmux>(op);
}

}  // namespace

std::filesystem::path default_directory() {
    if (const char* dir = std::getenv("BREK_NODE_STATE_DIR")) return dir;
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".brek" / "connectivity";
    return std::filesystem::path(".brek") / "connectivity";
}

Result<int> connect(const std::filesystem::path& path, process::Deadline deadline) {
    const std::string text = path.string();
    if (text.size() > kConnectPathLimit || text.find('\0') != std::string::npos) return fail("invalid IPC socket path");
    UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = owned.get();
    if (fd < 0) return fail(std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    for (;;) {
        if (deadline.expired()) return fail(Failure::deadline, "IPC connect deadline exceeded");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == EISCONN)
            return owned.release();
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (err == EINPROGRESS || err == EALREADY) {
            BREK_TRY_VOID(wait_io(fd, Wait::Writable, deadline));
            int pending = 0;
            socklen_t plen = sizeof pending;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0 && pending != 0)
                return fail(std::strerror(pending));
            sockaddr_un peer{};
            socklen_t peer_len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return owned.release();
            continue;
        }
        return fail(std::string("connection service unavailable: ") + std::strerror(err));
    }
}

bool peer_is_owner(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

Result<json> Client::call(Operation operation, std::chrono::nanoseconds timeout) const {
    Request req;
    req.id = operation_id();
    const auto cap = std::chrono::milliseconds(kMaxDeadlineAheadMs);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(
        std::max<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero()), cap));
    req.deadline_ms = now_ms() + static_cast<uint64_t>(ms.count());
    req.operation = std::move(operation);
    auto response = BREK_TRY(request(req));
    return std::move(response).into_result();
}

Result<Response> Client::request(const Request& req) const {
    const auto left = BREK_TRY(remaining(req.deadline_ms));
    const auto deadline = process::Deadline::after(left);
    const UniqueFd owned(BREK_TRY(connect(m_socket, deadline)));
    const int fd = owned.get();
    if (!peer_is_owner(fd)) return fail("connection service UID mismatch");
    const std::string body = BREK_TRY(encode_request(req));
    if (body.size() > kMaxFrameBytes) return fail("IPC frame exceeds size limit");
    BREK_TRY_VOID(send_frame(fd, body, deadline));

    auto frame = receive_frame(fd, deadline);
    Result<Response> response = frame ? decode_response(*frame) : Result<Response>(std::unexpected(frame.error()));
    if (!response) {
        if (recorded_kind(req.operation)) {
            // The service may have run it: ask it to stop, without waiting on the answer.
            (void)call(op::Cancel{req.id}, std::chrono::milliseconds(50));
        }
        return fail(response.error().message + "; result unconfirmed for request " + req.id);
    }
    if (response->version != kProtocolVersion || response->id != req.id)
        return fail("connection service protocol or request ID mismatch");
    return response;
}

Result<process::Output> Client::execute_with(const std::string& machine_id, const std::vector<std::string>& argv,
                                             std::string_view input, const std::optional<std::string>& cwd,
                                             const std::optional<std::string>& expected_revision,
                                             process::Deadline deadline, bool read_only) const {
    Operation operation;
    if (machine_id == "local") {
        local_context::LocalContext context;
        if (cwd) {
            std::filesystem::path folder(*cwd);
            if (!folder.is_absolute()) {
                std::error_code ec;
                const auto here = std::filesystem::current_path(ec);
                if (ec) return fail("caller working directory unavailable");
                folder = here / folder;
            }
            std::vector<std::pair<std::string, std::string>> env;
            for (char** e = environ; e && *e; ++e) {
                std::string_view entry(*e);
                const size_t eq = entry.find('=');
                if (eq == std::string_view::npos) continue;
                env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
            }
            context = BREK_TRY(local_context::LocalContext::from_parts(folder.string(), env));
        } else {
            context = BREK_TRY(local_context::LocalContext::capture());
        }
        op::ExecuteLocal o;
        o.machine_id = "local";
        o.argv = argv;
        o.stdin_base64 = digest::base64_encode(input);
        o.context = std::move(context);
        o.expected_revision = expected_revision;
        o.read_only = read_only;
        operation = std::move(o);
    } else {
        op::Execute o;
        o.machine_id = machine_id;
        o.argv = argv;
        o.stdin_base64 = digest::base64_encode(input);
        o.cwd = cwd;
        o.expected_revision = expected_revision;
        o.read_only = read_only;
        operation = std::move(o);
    }
    const json result = BREK_TRY(call(std::move(operation), deadline.remaining()));
    process::Output out;
    const auto status = result.find("status_raw");
    if (status == result.end() || !status->is_number_integer()) return fail("invalid service exit status");
    const int64_t raw = status->is_number_unsigned() && status->get<uint64_t>() > INT64_MAX ? INT64_MAX
                                                                                             : status->get<int64_t>();
    if (raw < INT32_MIN || raw > INT32_MAX) return fail("invalid service exit status");
    out.status = static_cast<int>(raw);
    for (const char* key : {"stdout", "stderr"}) {
        const auto member = result.find(key);
        if (member == result.end() || !member->is_string()) return fail("missing service output");
        auto bytes = digest::base64_decode_canonical(member->get<std::string>());
        if (!bytes) return fail("invalid service output");
        (std::string_view(key) == "stdout" ? out.stdout_bytes : out.stderr_bytes) = std::move(*bytes);
    }
    return out;
}

}  // namespace brek::ipc
