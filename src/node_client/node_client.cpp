#include "node_client/node_client.h"

#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brek::node_client {
namespace {

// Said by every routed call while this build has no transport to the service:
// a configured client must never fall back to direct ssh behind the user's back.
constexpr std::string_view kNoTransport = "node service transport unavailable; command not dispatched";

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

Result<const MachineConfig*> identity_check(const tmux::RemoteMachine& m, Wording w) {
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
    if (const char* sock = env_or_null("BREK_NODE_SOCKET")) {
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

NodeConfig machine_config(const MachineRecord& record) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::unexpected(std::string("controller HOME unavailable"));
    MachineConfig c;
    c.id = record.id;
    c.local = record.kind == "local";
    c.host = record.host;
    c.user = record.user;
    c.port = record.port;
    c.route_hosts = record.route_hosts;
    if (record.identity_file) {
        const auto& f = *record.identity_file;
        c.identity_file = f.starts_with("~/") ? std::string(home) + f.substr(1) : f;
    }
    return c;
}

Routed<process::Output> execute_with_readiness(const std::optional<tmux::RemoteMachine>& machine,
                                               const std::vector<std::string>&, std::string_view,
                                               process::Deadline, bool, bool) {
    auto client = configured_client();
    if (!client) return Result<process::Output>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    if (machine) {
        auto cfg = identity_check(*machine, Wording::Execute);
        if (!cfg) return Result<process::Output>(std::unexpected(cfg.error()));
    }
    return Result<process::Output>(fail(std::string(kNoTransport)));
}

Routed<std::string> transfer_if_enabled(const tmux::RemoteMachine& machine, const std::string&, const std::string&,
                                        Direction, process::Deadline) {
    auto client = configured_client();
    if (!client) return Result<std::string>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    auto cfg = identity_check(machine, Wording::Transfer);
    if (!cfg) return Result<std::string>(std::unexpected(cfg.error()));
    return Result<std::string>(fail(std::string(kNoTransport)));
}

Routed<process::Command> stream_command_if_enabled(const tmux::RemoteMachine& machine, const std::string&, bool) {
    auto client = configured_client();
    if (!client) return Result<process::Command>(std::unexpected(client.error()));
    if (!*client) return std::nullopt;
    auto cfg = identity_check(machine, Wording::Stream);
    if (!cfg) return Result<process::Command>(std::unexpected(cfg.error()));
    return Result<process::Command>(fail("connection service helper missing; direct SSH fallback refused"));
}

}  // namespace brek::node_client
