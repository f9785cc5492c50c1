#include "node_client/node_client.h"

#include "base/paths.h"
#include "base/text.h"
#include "ipc/client.h"
#include "ipc/wire.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace brek::node_client {
namespace {

struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// The three identity tests in the order and wording each operation uses.
enum class Wording { Execute, Stream, Transfer };

Result<const MachineConfig*> identity_check(const remote_machine::RemoteMachine& m, Wording w) {
    const bool no_id = !m.machine_id.has_value();
    const auto mismatch = [&] { return no_id || m.node_config->local || m.node_config->id != *m.machine_id; };
    switch (w) {
        case Wording::Execute:
            if (no_id) return fail("supervised execution requires a machine ID");
            if (!m.node_config) return fail(m.node_config.error());
            if (mismatch()) return fail("remote machine configuration identity mismatch");
            break;
        case Wording::Stream:
            if (!m.node_config) return fail(m.node_config.error());
            if (no_id) return fail("stream requires a machine ID");
            if (mismatch()) return fail("stream target identity mismatch");
            break;
        case Wording::Transfer:
            if (!m.node_config) return fail(m.node_config.error());
            if (mismatch()) return fail("transfer target identity mismatch");
            break;
    }
    return &*m.node_config;
}

}  // namespace

std::filesystem::path state_dir() {
    if (const char* dir = env_or_null("BREK_NODE_STATE_DIR")) return dir;
    return paths::brek_home() / "connectivity";
}

Result<std::optional<Client>> configured_client() {
    if (const char* sock = std::getenv("BREK_NODE_SOCKET")) {
        if (sock[0] != '/') return fail("node socket must be an absolute path");
        return Client{sock};
    }
    const auto dir = state_dir();
    if (!dir.is_absolute()) return fail("node state directory must be absolute");
    const auto marker = dir / "client-enabled";
    FdGuard fd{::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(std::string("node activation marker cannot be read: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return fail("node activation marker must be a private, user-owned regular file");
    char buf[65];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd.fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (std::string_view(buf, got) != kMarker) return fail("invalid node activation marker");
    return Client{dir / "node.sock"};
}

NodeConfig machine_config(const nlohmann::json& record) {
    const char* home = std::getenv("HOME");
    if (!home || !text::is_valid_utf8(home)) return std::unexpected(std::string("controller HOME unavailable"));
    // The service's own conversion, so the revision the core sends is the one the service computes.
    auto converted = wire::MachineConfig::from_brek(record, home);
    if (!converted) return std::unexpected(converted.error().message);
    MachineConfig c;
    c.id = converted->id;
    c.local = converted->local;
    c.host = record.is_object() ? record.value("host", "") : "";
    c.user = converted->user;
    if (record.is_object())
        if (auto port = record.find("port"); port != record.end() && port->is_number_unsigned() && *port <= 65535)
            c.port = port->get<uint16_t>();
    c.identity_file = converted->identity_file;
    if (record.is_object())
        if (auto alt = record.find("alternateHosts"); alt != record.end() && alt->is_array())
            for (const auto& h : *alt)
                if (h.is_string()) c.route_hosts.push_back(h.get<std::string>());
    c.revision = converted->revision();
    return c;
}

NodeConfig machine_config(const MachineRecord& record) {
    nlohmann::json rec = {{"id", record.id}, {"type", record.kind}, {"host", record.host}, {"user", record.user}};
    if (record.port) rec["port"] = *record.port;
    if (record.identity_file) rec["identityFile"] = *record.identity_file;
    if (!record.route_hosts.empty()) rec["alternateHosts"] = record.route_hosts;
    return machine_config(rec);
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds left(process::Deadline deadline) { return deadline.remaining(); }

Result<process::Output> wait_for_tmux_then_run(const ipc::Client& client, const MachineConfig& cfg,
                                               const std::vector<std::string>& argv, std::string_view input,
                                               process::Deadline deadline, bool read_only) {
    using namespace std::chrono_literals;
    const auto health = BREK_TRY(client.call(ipc::op::Health{}, std::min<std::chrono::nanoseconds>(left(deadline), 2s)));
    bool supported = false;
    if (auto caps = health.find("capabilities"); caps != health.end() && caps->is_array())
        for (const auto& c : *caps) supported = supported || (c.is_string() && c.get<std::string>() == "tmux_readiness_v1");
    if (!supported) return fail("node service lacks tmux readiness support; command not dispatched");
    auto epoch = health.find("epoch");
    if (epoch == health.end() || !epoch->is_string()) return fail("node epoch missing");
    std::string reason = "tmux unavailable";
    if (!cfg.revision) {
        if (deadline.expired()) return fail("tmux readiness deadline exceeded: " + reason + "; command not dispatched");
        return fail("remote tmux revision missing");
    }
    for (;;) {
        if (deadline.expired()) return fail("tmux readiness deadline exceeded: " + reason + "; command not dispatched");
        ipc::op::ProbeTmux probe{epoch->get<std::string>(), cfg.id, *cfg.revision, wire::TmuxProbe{}};
        const auto report = BREK_TRY(client.call(std::move(probe), std::min<std::chrono::nanoseconds>(left(deadline), 30s)));
        const auto cap = BREK_TRY(wire::TmuxCapability::from_json(report));
        if (cap.ready) return client.execute_with(cfg.id, argv, input, std::nullopt, cfg.revision, deadline, read_only);
        reason = cap.error.value_or("tmux not ready");
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left(deadline), 250ms));
    }
}

}  // namespace

Routed<process::Output> execute_with_readiness(const std::optional<remote_machine::RemoteMachine>& machine,
                                               const std::vector<std::string>& argv, std::string_view input,
                                               process::Deadline deadline, bool require_tmux, bool read_only) {
    auto client = configured_client();
    if (!client) return Result<process::Output>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    const ipc::Client service((*client)->socket);
    if (!machine)
        return service.execute_with("local", argv, input, std::nullopt, std::nullopt, deadline, read_only);
    auto cfg = identity_check(*machine, Wording::Execute);
    if (!cfg) return Result<process::Output>(std::unexpected(cfg.error()));
    if (!require_tmux)
        return service.execute_with((*cfg)->id, argv, input, std::nullopt, (*cfg)->revision, deadline, read_only);
    return wait_for_tmux_then_run(service, **cfg, argv, input, deadline, read_only);
}

Routed<process::Output> execute_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                           const std::vector<std::string>& argv, std::string_view input,
                                           process::Deadline deadline) {
    return execute_with_readiness(machine, argv, input, deadline, false, false);
}
Routed<process::Output> execute_read_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                const std::vector<std::string>& argv, process::Deadline deadline) {
    return execute_with_readiness(machine, argv, "", deadline, false, true);
}
Routed<process::Output> execute_tmux_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                const std::vector<std::string>& argv, std::string_view input,
                                                process::Deadline deadline) {
    return execute_with_readiness(machine, argv, input, deadline, true, false);
}
Routed<process::Output> execute_tmux_read_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                     const std::vector<std::string>& argv, process::Deadline deadline) {
    return execute_with_readiness(machine, argv, "", deadline, true, true);
}

Routed<std::string> transfer_if_enabled(const remote_machine::RemoteMachine& machine, const std::string& local_path,
                                        const std::string& remote_path, Direction direction,
                                        process::Deadline deadline) {
    auto client = configured_client();
    if (!client) return Result<std::string>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    auto cfg = identity_check(machine, Wording::Transfer);
    if (!cfg) return Result<std::string>(std::unexpected(cfg.error()));
    std::filesystem::path local;
    if (local_path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home) return Result<std::string>(fail("controller home unavailable"));
        local = std::filesystem::path(home) / local_path.substr(2);
    } else if (!local_path.empty() && local_path[0] == '/') {
        local = local_path;
    } else {
        std::error_code ec;
        const auto here = std::filesystem::current_path(ec);
        if (ec) return Result<std::string>(fail(ec.message()));
        local = here / local_path;
    }
    if (!text::is_valid_utf8(local.string())) return Result<std::string>(fail("transfer path is not UTF8"));
    ipc::op::Transfer op;
    op.machine_id = (*cfg)->id;
    op.spec.local_path = local.string();
    op.spec.remote_path = remote_path;
    op.spec.direction = direction == Direction::Pull ? wire::TransferDirection::download
                                                     : wire::TransferDirection::upload;
    op.spec.create_parents = false;
    op.expected_revision = (*cfg)->revision.value_or("");
    auto result = ipc::Client((*client)->socket).call(std::move(op), deadline.remaining());
    if (!result) return Result<std::string>(std::unexpected(result.error()));
    auto committed = result->find("committed");
    if (committed != result->end() && committed->is_boolean() && committed->get<bool>()) return Result<std::string>("ok");
    return Result<std::string>(fail("file replacement not confirmed"));
}

namespace {

// The daemon beside this executable (an installed bundle or a build tree), or the one named by BREK_NODE_EXECUTABLE.
Result<std::filesystem::path> helper_executable() {
    std::vector<std::filesystem::path> candidates;
    if (const char* named = std::getenv("BREK_NODE_EXECUTABLE")) {
        candidates.emplace_back(named);
    } else {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail(ec.message());
        const auto dir = self.parent_path();
        if (dir.empty()) return fail("executable has no directory");
        candidates.push_back(dir / "../Resources/brekd");
        candidates.push_back(dir / "brekd");
    }
    for (const auto& c : candidates) {
        struct stat st {};
        if (c.is_absolute() && ::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return c;
    }
    return fail("connection service helper missing; direct SSH fallback refused");
}

}  // namespace

Routed<process::Command> stream_command_if_enabled(const remote_machine::RemoteMachine& machine,
                                                   const std::string& script, bool require_tmux) {
    auto client = configured_client();
    if (!client) return Result<process::Command>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    auto cfg = identity_check(machine, Wording::Stream);
    if (!cfg) return Result<process::Command>(std::unexpected(cfg.error()));
    auto helper = helper_executable();
    if (!helper) return Result<process::Command>(std::unexpected(helper.error()));
    process::Command command(helper->string());
    command.arg("channel");
    if (require_tmux) command.add_args({"--require-tmux", "--ready-timeout-ms", "120000"});
    command.arg("--machine").arg((*cfg)->id).arg("--revision").arg((*cfg)->revision.value_or(""));
    command.arg("--").arg(script);
    return Result<process::Command>(std::move(command));
}

}  // namespace brek::node_client

namespace brek::node_client {
Routed<process::Command> stream_if_enabled(const remote_machine::RemoteMachine& machine, const std::string& script) {
    return stream_command_if_enabled(machine, script, true);
}
}  // namespace brek::node_client
