// The one place where a decoded request becomes an action: every request the
// connection layers do not answer themselves, and every in-process request,
// comes here and leaves as exactly one reply.

#include "mesh_hub/connection.h"

#include "base/log.h"
#include "node_client/mesh_machine.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "tmux/sessions.h"
#include "tmux_link/bindings.h"
#include "tmux_link/mesh_rows.h"
#include "world/world.h"
#include "world_snapshot/world_snapshot.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";

std::optional<std::string> non_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

// Records the session's tmux identity and pane in the registry and gives the
// tmux session the variables that let its processes prove who they are.
void bind_tmux_identity(const std::string& session, const std::string& machine, int64_t id) {
    auto target = tmux::Machine::from_opt(resolve_machine_for_mesh(machine));
    if (auto identity = tmux::session_identity(session, target))
        (void)tmux_link::set_session_native_id(id, identity->first, identity->second);
    if (auto panes = tmux::pane_ids(session, target)) {
        (void)tmux_link::set_pane_binding(id, panes->first, panes->second);
        (void)tmux::setenv(session, "BREK_SESSION_ID", std::to_string(id), target);
        (void)tmux::setenv(session, "BREK_PANE_ID", panes->first, target);
    }
}

MeshResponse handle_register(const MeshRequest& r) {
    const auto& session = r.text("session");
    const auto& machine = r.text("machine");
    const auto& project = r.text("project");
    const auto& path = r.text("project_path");
    MeshRole role = r.role("role");
    auto id = tmux_link::register_mesh_session(session, machine, non_empty(project), non_empty(path),
                                               std::string(role_word(role)));
    if (!id) return reply::error("registration failed: " + id.error().message);
    log::info(kLog, "mesh: node '{}' registered via TCP (role={}, project={}, path={})", session, role_debug(role), project,
              path);
    try {
        std::thread(bind_tmux_identity, session, machine, *id).detach();
    } catch (const std::system_error& e) {
        // The binding is repaired by the launch sweeps; the registration stands.
        log::warn(kLog, "mesh: could not start the tmux binding of '{}': {}", session, e.what());
    }
    return reply::registered(session);
}

MeshResponse handle_unregister(const MeshRequest& r) {
    const auto& session = r.text("session");
    if (auto done = tmux_link::unregister_mesh_session(session); !done)
        log::error(kLog, "mesh: failed to unregister '{}': {}", session, done.error().message);
    else
        log::info(kLog, "mesh: node '{}' unregistered via TCP", session);
    return reply::registered(session);
}

MeshResponse handle_list_nodes() {
    Json nodes = Json::array();
    if (auto rows = session_log::list_active_sessions())
        for (const auto& row : *rows)
            nodes.push_back(node_to_json(record_to_node(row.id, row.tmux_name, row.machine_id, row.project_name, row.role,
                                                        row.created_at, row.last_seen_at)));
    MeshResponse out = MeshResponse::object();
    out["type"] = "node_list";
    out["nodes"] = std::move(nodes);
    return out;
}

MeshResponse handle_health(const MeshRequest& r) {
    const auto& nonce = r.text("nonce");
    if (nonce.size() > 128) return reply::error("health nonce exceeds 128 bytes");
    return reply::health(world::epoch(), nonce);
}

MeshResponse handle_hello() {
    MeshResponse out = MeshResponse::object();
    out["type"] = "world_snapshot";
    out["epoch"] = world::epoch();
    out["seq"] = world::current_seq();
    Json sessions = Json::array();
    for (const auto& s : world_snapshot::snapshot_sessions()) sessions.push_back(Json::parse(s.dump()));
    out["sessions"] = std::move(sessions);
    out["hands"] = Json::array();
    out["needs_you"] = Json::array();
    out["presence"] = Json::parse(world_snapshot::presence().dump());
    // Previews, the hub choice, decisions and voices join the snapshot with
    // their own modules; until then they read as having none.
    out["previews"] = Json::array();
    out["hub"] = nullptr;
    out["decisions"] = Json::array();
    out["voice_cues"] = nullptr;
    out["voices"] = nullptr;
    return out;
}

}  // namespace

MeshNode record_to_node(int64_t id, const std::string& tmux_name, const std::string& machine,
                        const std::optional<std::string>& project, const std::string& role, double created_at,
                        std::optional<double> last_seen_at) {
    auto secs = [](double t) { return t > 0 && std::isfinite(t) ? uint64_t(t) : uint64_t{0}; };
    return MeshNode{id,
                    tmux_name,
                    machine,
                    project.value_or(""),
                    role_from_str(role),
                    secs(created_at),
                    secs(last_seen_at.value_or(created_at))};
}

MeshResponse process_request(MeshRequest request, const Caller& caller) {
    (void)caller;  // the handlers built so far act on no claimed identity
    const std::string& t = request.type;
    if (t == "register") return handle_register(request);
    if (t == "unregister") return handle_unregister(request);
    if (t == "list_nodes") return handle_list_nodes();
    if (t == "ping") return reply::pong();
    if (t == "health") return handle_health(request);
    if (t == "hello") return handle_hello();
    if (t == "subscribe" || t == "unsubscribe") return reply::error("internal: subscribe handled by connection layer");
    if (t == "transcript_subscribe" || t == "transcript_unsubscribe")
        return reply::error("internal: transcript_subscribe handled by connection layer");
    if (t == "terminal_subscribe")
        return reply::terminal_error(request.text("session_id"), "internal: terminal_subscribe handled by connection layer");
    if (t == "decision_answer" || t == "receipt" || t == "voice_set")
        return reply::error(t + " is taken only on the hub's WebSocket");
    return reply::error(fmt::format("{} is not served by this hub yet", t));
}

MeshResponse dispatch_request(MeshRequest request, const Caller& caller) {
    return process_request(std::move(request), caller);
}

Result<MeshResponse> client_request(uint16_t port, const MeshRequest& request) {
    std::string address = fmt::format("127.0.0.1:{}", port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(fmt::format("mesh: connect to {}: {}", address, system_text(errno)));
    timeval read_limit{10, 0}, write_limit{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    auto text = BREK_TRY(encode_request(request));
    text += '\n';
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::send(fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("mesh: write: " + system_text(errno));
        done += size_t(n);
    }
    std::string line;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("mesh: read: " + system_text(errno));
        if (n == 0) break;
        line.append(chunk, size_t(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            break;
        }
    }
    auto response = decode_response(line);
    if (!response) return fail("mesh: parse response: " + response.error().message);
    return response;
}

}  // namespace brek::mesh
