// The one place where a decoded request becomes an action: every request the
// connection layers do not answer themselves, and every in-process request,
// comes here and leaves as exactly one reply.

#include "mesh_hub/connection.h"
#include "mesh_hub/services.h"

#include "hub/hub.h"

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
#include "mirror/hub_requests.h"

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
    auto svc = services();
    if (svc && svc->ensure_pane_worker) svc->ensure_pane_worker(*id, session, machine);
    try {
        std::thread(bind_tmux_identity, session, machine, *id).detach();
    } catch (const std::system_error& e) {
        // The binding is repaired by the launch sweeps; the registration stands.
        log::warn(kLog, "mesh: could not start the tmux binding of '{}': {}", session, e.what());
    }
    if (role == MeshRole::Engineer) {
        maybe_send_engineer_briefing(session, machine, project);
        if (auto row = session_log::find_session_by_name_and_machine(session, machine); row && *row && svc &&
                                                                                        svc->tell_manager)
            svc->tell_manager(**row);
    }
    return reply::registered(session);
}

MeshResponse handle_unregister(const MeshRequest& r) {
    const auto& session = r.text("session");
    if (auto done = tmux_link::unregister_mesh_session(session); !done)
        log::error(kLog, "mesh: failed to unregister '{}': {}", session, done.error().message);
    else
        log::info(kLog, "mesh: node '{}' unregistered via TCP", session);
    if (auto svc = services(); svc && svc->stop_pane_workers) svc->stop_pane_workers(session);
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

MeshResponse world_snapshot() {
    MeshResponse out = MeshResponse::object();
    out["type"] = "world_snapshot";
    out["epoch"] = world::epoch();
    // Read before the parts are gathered: an event emitted meanwhile is sent again after the snapshot, never lost.
    out["seq"] = world::current_seq();
    Json sessions = Json::array();
    for (const auto& s : world_snapshot::snapshot_sessions()) sessions.push_back(Json::parse(s.dump()));
    out["sessions"] = std::move(sessions);
    out["hands"] = Json::array();
    out["needs_you"] = Json::array();
    out["presence"] = Json::parse(world_snapshot::presence().dump());
    auto svc = services();
    auto part = [&](const std::function<Json()>& f, Json absent) { return f ? f() : absent; };
    out["previews"] = part(svc ? svc->open_previews : nullptr, Json::array());
    out["hub"] = hub::current_json();
    out["decisions"] = part(svc ? svc->open_decisions : nullptr, Json::array());
    out["voice_cues"] = part(svc ? svc->voice_cues_summary : nullptr, Json());
    out["voices"] = part(svc ? svc->voices_snapshot : nullptr, Json());
    if (svc && svc->artifacts_url)
        if (auto url = svc->artifacts_url()) out["artifacts_url"] = *url;
    return out;
}

MeshResponse decision_answer_response(const std::string& id, const std::string& answer) {
    auto svc = services();
    if (!svc || !svc->answer_decision) return reply::error(fmt::format("decision '{}' not found", id));
    auto closed = svc->answer_decision(id, answer);
    if (!closed) return reply::error(closed.error().message);
    MeshResponse out = MeshResponse::object();
    out["type"] = "decision_closed";
    out["id"] = closed->value("id", id);
    out["answer"] = closed->contains("answer") ? (*closed)["answer"] : Json();
    out["by"] = closed->value("by", std::string());
    return out;
}

MeshResponse handle_hub_set(const MeshRequest& r) {
    hub::HubRecord record;
    record.host = r.text("host");
    record.hosts = r.value("hosts").get<std::vector<std::string>>();
    record.set_at_ms = r.value("set_at_ms").get<double>();
    record.set_by = r.text("set_by");
    (void)hub::accept(std::move(record));
    return reply::ok();
}

MeshResponse process_request(MeshRequest request, const Caller& caller) {
    const std::string& t = request.type;
    if (t == "register") return handle_register(request);
    if (t == "unregister") return handle_unregister(request);
    if (t == "list_nodes") return handle_list_nodes();
    if (t == "ping") return reply::pong();
    if (t == "health") return handle_health(request);
    if (t == "hello") return world_snapshot();
    if (t == "send") return handle_send(request, caller);
    if (t == "interrupt") return handle_interrupt(request, caller);
    if (t == "publish") return handle_publish(request);
    if (t == "delivery_status") return handle_delivery_status(request);
    if (t == "inbox_fetch") return handle_inbox_fetch(request);
    if (t == "inbox_mark_delivered") return handle_mark_delivered(request);
    if (t == "notify") {
        if (auto refusal = refuse_claim(caller, std::nullopt, request.text("from"), request.opt_text("from_machine")))
            return reply::error(*refusal);
        return handle_notify(request);
    }
    if (t == "transcript_fetch") return handle_transcript_fetch(request);
    if (t == "clipboard_set") return handle_clipboard_set(request);
    if (t == "preview_fetch") return handle_preview_fetch(request);
    if (t == "voice_cues") return handle_voice_cues(request);
    if (t == "hub_set") return handle_hub_set(request);
    if (t == "list_terminals" || t == "terminal_unsubscribe" || t == "terminal_input" || t == "terminal_resize" ||
        t == "terminal_attach") {
        // The connection number of an in-process caller: none of the hub's connections.
        if (auto answer = mirror::dispatch(0, whole_request(request))) return std::move(*answer);
    }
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
