// The hub's WebSocket front door: the phone, browser pages and the user's
// other machines on the private network. Each connection is proven before a
// byte is read (this user's loopback process, or a device of the same
// private-network user), checked for its Origin, and then speaks the hub's
// requests, one per text frame. Everything for the client leaves through one
// bounded outbox, drained by the connection's own thread, so a client that
// does not keep up is closed instead of slowing anyone down.

#include "mesh_hub/ws.h"

#include "mesh_hub/services.h"
#include "mesh_hub/ws_bytes.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "hub/hub.h"
#include "http_server/websocket.h"
#include "mirror/hub_requests.h"
#include "peer_auth/peer_auth.h"
#include "session_log/lookup.h"
#include "world/world.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <variant>

namespace brek::mesh {
namespace {

namespace ws = http_server::websocket;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "brek_core::mesh";
constexpr size_t kOutbox = 256;
constexpr size_t kHandoff = 32;
// Connections accepted but not yet through the peer check and the handshake:
// each holds a thread for up to a few seconds, so a flood is cut off here.
constexpr size_t kMaxAwaiting = 64;

std::atomic<size_t> s_awaiting{0};

struct Listener {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    uint16_t port = 0;
};
std::mutex s_listeners_mutex;
std::vector<Listener> s_listeners;

std::string system_error_text() { return system_text(errno); }

// Both ends non-blocking; a byte written wakes the connection's wait.
struct WakePipe {
    int r = -1, w = -1;
    ~WakePipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    void notify() const {
        char one = 1;
        (void)!::write(w, &one, 1);
    }
    void drain() const {
        char buf[64];
        while (::read(r, buf, sizeof buf) > 0) {
        }
    }
};

// The bounded hand-over from the pump to the connection thread.
struct Handoff {
    std::mutex mutex;
    std::condition_variable room;
    std::deque<MeshResponse> items;
    bool closed = false;

    // Waits while the hand-over is full (waking the connection first, so it drains it).
    bool put(MeshResponse item, const std::atomic<bool>& stop, const WakePipe& wake) {
        std::unique_lock lock(mutex);
        while (items.size() >= kHandoff && !closed) {
            if (stop.load()) return false;
            wake.notify();
            room.wait_for(lock, std::chrono::milliseconds(250));
        }
        if (closed) return false;
        items.push_back(std::move(item));
        return true;
    }
    std::deque<MeshResponse> take_all() {
        std::deque<MeshResponse> out;
        {
            std::lock_guard lock(mutex);
            out.swap(items);
        }
        room.notify_all();
        return out;
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        room.notify_all();
    }
};

void pump(outbox::Receiver<MeshResponse> rx, std::shared_ptr<Handoff> handoff, std::shared_ptr<WakePipe> wake,
          std::shared_ptr<std::atomic<bool>> stop) {
    for (;;) {
        std::optional<MeshResponse> item;
        auto status = rx.recv_until(Clock::now() + std::chrono::milliseconds(250), item);
        if (status == outbox::RecvStatus::Item) {
            // Hand over what else is waiting too, and wake the connection once for all of it.
            do {
                if (!handoff->put(std::move(*item), *stop, *wake)) return;
                item.reset();
            } while (rx.try_recv(item) == outbox::RecvStatus::Item);
            wake->notify();
            continue;
        }
        if (status == outbox::RecvStatus::Closed || stop->load()) return;
    }
}

std::optional<peer_auth::SocketAddress> address_of(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return std::nullopt;
    return peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&addr), len);
}

// A browser's Origin must name this machine at this port; other clients send none.
std::optional<std::string> origin_refusal(const http_server::Request& request, const peer_auth::Principal& principal) {
    std::optional<std::string> origin;
    for (const auto& [name, value] : request.headers)
        if (text::ascii_lower(name) == "origin") {
            origin = value;
            break;
        }
    if (!origin) return std::nullopt;
    for (unsigned char c : *origin)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return "invalid origin";
    if (!peer_auth::allows_origin(principal, *origin, request.local)) return "origin not allowed";
    return std::nullopt;
}

class WsConnection {
public:
    WsConnection(std::unique_ptr<ws::Socket> socket, Caller caller, std::string peer)
        : m_socket(std::move(socket)), m_caller(std::move(caller)), m_peer(std::move(peer)),
          m_number(next_connection_number()), m_opened(Clock::now()), m_bytes(m_opened) {}

    void run() {
        auto [sender, receiver] = outbox::channel<MeshResponse>(kOutbox, true);
        m_outbox.emplace(std::move(sender));
        m_wake = std::make_shared<WakePipe>();
        if (!m_wake->open()) {
            log::warn(kLog, "mesh-ws: closed {} (could not create outbox wake pipe)", m_peer);
            m_socket->close();
            return;
        }
        m_handoff = std::make_shared<Handoff>();
        m_stop = std::make_shared<std::atomic<bool>>(false);
        auto spawned = thread::spawn_detached(
            "mesh-ws-pump", [rx = std::make_shared<outbox::Receiver<MeshResponse>>(std::move(receiver)),
                             handoff = m_handoff, wake = m_wake, stop = m_stop]() mutable {
                pump(std::move(*rx), handoff, wake, stop);
            });
        if (!spawned) {
            log::warn(kLog, "mesh-ws: closed {} (could not start outbox pump)", m_peer);
            m_socket->close();
            return;
        }
        std::string reason = loop();
        close(reason);
    }

private:
    // The reason the connection ends.
    std::string loop() {
        bool read_last_pass = false;
        for (;;) {
            if (m_outbox->invalidation().is_invalid()) return fmt::format("send queue over {} frames", kOutbox);
            if (auto line = m_bytes.report(Clock::now(), m_peer, 8)) log::info(kLog, "{}", *line);
            m_wake->drain();
            for (auto& response : m_handoff->take_all()) {
                auto text = encode_response(response);
                std::string body = text ? std::move(*text) : std::string();
                m_bytes.add(body);
                if (auto sent = m_socket->write_text(body); !sent) {
                    // A client that stopped reading has usually overflowed its outbox meanwhile: say so.
                    if (m_outbox->invalidation().is_invalid()) return fmt::format("send queue over {} frames", kOutbox);
                    return "send failed: " + sent.error().message;
                }
            }
            if (!read_last_pass && !m_socket->has_buffered()) {
                if (ws::wait_readable(m_socket->fd(), m_wake->r, std::chrono::milliseconds(100)) != ws::Ready::Socket) {
                    read_last_pass = false;
                    continue;
                }
            }
            read_last_pass = false;
            if (!m_socket->has_buffered()) {
                // Nothing buffered: only read when the socket has something.
                pollfd p{m_socket->fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) continue;
            }
            auto message = m_socket->read();
            switch (message.kind) {
                case ws::Socket::Kind::Text:
                    if (auto reason = handle(message.text)) return *reason;
                    read_last_pass = true;
                    break;
                case ws::Socket::Kind::Binary:
                    read_last_pass = true;
                    break;
                case ws::Socket::Kind::Close:
                    return message.close_code
                               ? fmt::format("peer sent close {} {}", *message.close_code, message.close_reason)
                               : std::string("peer sent close");
                case ws::Socket::Kind::Error:
                    if (message.connection_closed) return "connection closed";
                    return "read error: " + message.error;
            }
        }
    }

    void queue(MeshResponse response) { (void)m_outbox->try_send(std::move(response)); }

    std::string next_id(const char* prefix) { return fmt::format("{}_{}_{}", prefix, ++m_counter, fastrand_id()); }

    void forget(const std::string& id) { std::erase(m_ids, id); }

    // A close reason, or nothing when the connection goes on.
    std::optional<std::string> handle(const std::string& text) {
        auto request = decode_request(text);
        if (!request) {
            queue(reply::error("invalid JSON: " + request.error().message));
            return std::nullopt;
        }
        const std::string& t = request->type;
        if (t == "hello") return hello(*request);
        if (t == "subscribe") return subscribe(*request);
        if (t == "unsubscribe") {
            const auto& id = request->text("stream_id");
            deregister_subscriber(id);
            forget(id);
            queue(reply::ok());
        } else if (t == "terminal_subscribe") {
            queue(mirror::handle_subscribe_request(m_number, m_outbox->clone(), whole_request(*request)));
        } else if (t == "transcript_subscribe") {
            drop_transcript();
            std::string id = next_id("wtf");
            auto target = resolve_focus_target(request->opt_integer("session_id"), request->text("tmux_name"),
                                               request->opt_text("machine_id"));
            auto s = std::make_shared<Subscriber>(m_outbox->clone());
            s->stream_id = id;
            s->transcript_session_id = target.session_id;
            s->transcript = std::pair(target.session, target.machine);
            register_subscriber(s);
            m_ids.push_back(id);
            m_transcript_id = id;
            MeshResponse out = MeshResponse::object();
            out["type"] = "transcript_subscribed";
            out["session"] = target.session;
            out["machine"] = target.machine;
            out["session_id"] = target.session_id ? Json(*target.session_id) : Json();
            out["seq"] = transcript_seq_head(target.session, target.machine);
            queue(std::move(out));
        } else if (t == "transcript_unsubscribe") {
            drop_transcript();
        } else if (t == "decision_answer") {
            const auto& id = request->text("id");
            const auto& answer = request->text("answer");
            log::info(kLog, "mesh-ws: decision_answer {} '{}' from {}", id, answer, m_peer);
            queue(decision_answer_response(id, answer));
        } else if (t == "receipt") {
            receipt(*request);
        } else if (t == "voice_set") {
            voice_set(*request);
        } else {
            queue(process_request(std::move(*request), m_caller));
        }
        return std::nullopt;
    }

    void drop_transcript() {
        if (!m_transcript_id) return;
        deregister_subscriber(*m_transcript_id);
        forget(*m_transcript_id);
        m_transcript_id.reset();
    }

    std::optional<std::string> hello(const MeshRequest& r) {
        if (m_world_id) {
            world_deregister(*m_world_id);
            forget(*m_world_id);
        }
        std::string id = next_id("ww");
        world_register(id, m_outbox->clone());
        m_ids.push_back(id);
        m_world_id = id;
        const auto& epoch = r.text("epoch");
        const uint64_t last_seq = r.uinteger("last_seq");
        log::info(kLog, "mesh-ws: hello from client '{}' ({}) epoch='{}' last_seq={}", r.text("client_id"), m_peer, epoch,
                  last_seq);
        auto resume_frame = [&] {
            MeshResponse out = MeshResponse::object();
            out["type"] = "world_resume";
            out["epoch"] = world::epoch();
            out["seq"] = last_seq;
            out["hub"] = hub::current_json();
            return out;
        };
        std::vector<MeshResponse> frames;
        uint64_t last = last_seq;
        auto resumed = world::resume(epoch, last_seq);
        if (std::holds_alternative<world::ResumeUpToDate>(resumed)) {
            frames.push_back(resume_frame());
        } else if (auto* events = std::get_if<world::ResumeEvents>(&resumed); events && events->events.size() <= 128) {
            frames.push_back(resume_frame());
            for (const auto& e : events->events) {
                frames.push_back(world_frame(e));
                last = e.seq;
            }
        } else {
            auto snapshot = world_snapshot();
            last = snapshot["seq"].get<uint64_t>();
            frames.push_back(std::move(snapshot));
        }
        world_finish_initial(id, std::move(frames), last);
        return std::nullopt;
    }

    std::optional<std::string> subscribe(const MeshRequest& r) {
        std::string id = next_id("w");
        const auto& session = r.text("session");
        const auto& machine = r.text("machine");
        auto s = std::make_shared<Subscriber>(m_outbox->clone());
        s->stream_id = id;
        s->session_id = resolve_subscribe_id(r.opt_integer("session_id"), session, machine);
        s->session = session;
        s->machine = machine;
        if (r.value("kinds").is_array()) s->kinds = r.value("kinds").get<std::vector<std::string>>();
        const int64_t since = r.integer("since_id");
        s->last_inbox_id = uint64_t(std::max<int64_t>(since, 0));
        s->hold.emplace();
        register_subscriber_dual(s);
        m_ids.push_back(id);
        // The acknowledgement and the catch-up go straight to the socket,
        // ahead of anything waiting in the outbox.
        auto ack = encode_response(reply::subscribed(id));
        if (auto sent = m_socket->write_text(ack ? *ack : std::string()); !sent) return "send failed: " + sent.error().message;
        auto replayed = replay_inbox(*s, since, [&](MeshResponse frame, Deadline deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) return false;
            auto text = encode_response(frame);
            return bool(m_socket->write_text(text ? *text : std::string(), left));
        });
        if (!replayed) return "replay interrupted: " + replayed.error().message;
        return std::nullopt;
    }

    void receipt(const MeshRequest& r) {
        const auto& key = r.text("key");
        const auto& state = r.text("state");
        Json body = {{"key", key}, {"state", state}, {"device", r.text("device")}};
        auto svc = services();
        std::pair<int, Json> answer = svc && svc->report_receipt ? svc->report_receipt(body)
                                                                 : std::pair<int, Json>(503, Json::object());
        log::info(kLog, "mesh-ws: receipt {} {} from {} -> {}", key, state, m_peer, answer.first);
        MeshResponse out = MeshResponse::object();
        out["type"] = "receipt_ack";
        out["key"] = key;
        out["status"] = answer.second.contains("status") && answer.second["status"].is_string()
                            ? answer.second["status"].get<std::string>()
                            : std::string("failed");
        queue(std::move(out));
    }

    void voice_set(const MeshRequest& r) {
        const auto& id = r.text("id");
        auto svc = services();
        Json answer = svc && svc->choose_voice ? svc->choose_voice(id) : Json::object();
        Json status = answer.contains("status") ? answer["status"] : Json();
        log::info(kLog, "mesh-ws: voice_set {} from {} -> {}", id, m_peer, status.dump());
        MeshResponse out = MeshResponse::object();
        out["type"] = "voice_set_ack";
        out["id"] = id;
        out["status"] = status.is_string() ? status.get<std::string>() : std::string("unknown");
        queue(std::move(out));
    }

    void close(const std::string& reason) {
        deregister_subscribers(m_ids);
        for (const auto& id : m_ids) world_deregister(id);
        m_socket->close();
        double age = std::chrono::duration<double>(Clock::now() - m_opened).count();
        log::info(kLog, "mesh-ws: closed {} after {:.1f}s ({})", m_peer, age, reason);
        m_stop->store(true);
        m_handoff->close();
    }

    std::unique_ptr<ws::Socket> m_socket;
    Caller m_caller;
    std::string m_peer;
    uint64_t m_number;
    Clock::time_point m_opened;
    ws_bytes::TypeBytes m_bytes;
    std::optional<Outbox> m_outbox;
    std::shared_ptr<WakePipe> m_wake;
    std::shared_ptr<Handoff> m_handoff;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::vector<std::string> m_ids;
    std::optional<std::string> m_world_id;
    std::optional<std::string> m_transcript_id;
    uint64_t m_counter = 0;
};

void accept_loop(int fd, std::shared_ptr<std::atomic<bool>> stop) {
    UniqueFd listener(fd);
    while (!stop->load()) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            log::warn(kLog, "mesh-ws: accept error: {}", system_error_text());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (s_awaiting.fetch_add(1) >= kMaxAwaiting) {
            --s_awaiting;
            auto peer = address_of(conn, true);
            log::warn(kLog, "mesh-ws: refused {}: {} connections already awaiting admission",
                      peer ? peer->to_string() : std::string("?"), kMaxAwaiting);
            ::close(conn);
            continue;
        }
        try {
            std::thread([conn] { handle_ws_connection(conn); }).detach();
        } catch (const std::system_error&) {
            --s_awaiting;
            ::close(conn);
        }
    }
}

// The addresses to listen on: loopback, and this machine's private-network
// addresses (never every interface).
std::vector<in_addr> listen_addresses() {
    std::vector<in_addr> out;
    in_addr loop{};
    loop.s_addr = htonl(INADDR_LOOPBACK);
    out.push_back(loop);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto addr = peer_auth::SocketAddress::from_sockaddr(i->ifa_addr, sizeof(sockaddr_in));
        if (addr && peer_auth::is_tailnet(addr->ip)) out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

std::optional<int64_t> resolve_subscribe_id(std::optional<int64_t> session_id, const std::string& session,
                                            const std::string& machine) {
    if (session_id) return session_id;
    if (session == "*" || machine == "*") return std::nullopt;
    auto row = session_log::find_session_by_name_and_machine(session, machine);
    return row && *row ? std::optional((*row)->id) : std::nullopt;
}

void handle_ws_connection(int fd) {
    struct Awaiting {
        bool counted = true;
        void done() {
            if (counted) --s_awaiting;
            counted = false;
        }
        ~Awaiting() { done(); }
    } awaiting;
    auto peer = address_of(fd, true);
    auto local = address_of(fd, false);
    if (!peer || !local) {
        log::warn(kLog, "mesh-ws: socket identity unavailable: {}", system_error_text());
        ::close(fd);
        return;
    }
    auto refuse = [&](std::string_view why) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        (void)why;
    };
    auto principal = peer_auth::authorize(*peer, *local);
    if (!principal) {
        log::warn(kLog, "mesh-ws: rejected network peer {} at {}: {}", peer->to_string(), local->to_string(),
                  principal.error().debug());
        refuse(principal.error().reason);
        return;
    }
    Caller caller;
    if (std::holds_alternative<peer_auth::Local>(*principal)) {
        // A loopback peer must be a process of this Unix user (and is known by its session).
        auto proven = prove_peer(fd);
        if (!proven) {
            log::warn(kLog, "mesh-ws: rejected network peer {} at {}: Denied ({})", peer->to_string(), local->to_string(),
                      proven.error().message);
            refuse(proven.error().message);
            return;
        }
        caller = std::move(*proven);
    } else {
        caller.kind = Caller::Kind::WebSocket;
        caller.device = std::get<peer_auth::Member>(*principal).stable_node_id;
    }
    std::string peer_text = peer->to_string();
    ws::Limits limits;
    auto socket = ws::Socket::accept(fd, *peer, *local, limits, [&](const http_server::Request& request) {
        return origin_refusal(request, *principal);
    });
    if (!socket) {
        log::warn(kLog, "mesh-ws: handshake failed for {}: {}", peer_text, socket.error().message);
        return;
    }
    log::debug(kLog, "mesh-ws: handshake complete with {}", peer_text);
    awaiting.done();
    WsConnection(std::move(*socket), std::move(caller), std::move(peer_text)).run();
}

Result<void> start_ws_listener(uint16_t port) {
    bool first = true;
    uint16_t bound_port = port;
    for (const auto& addr : listen_addresses()) {
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr, ip, sizeof ip);
        std::string address = fmt::format("{}:{}", ip, bound_port);
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(bound_port);
        sa.sin_addr = addr;
        if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) {
            auto error = fmt::format("mesh-ws: bind {}: {}", address, system_error_text());
            if (first) return fail(error);
            log::warn(kLog, "{}", error);
            continue;
        }
        if (first) {
            socklen_t len = sizeof sa;
            if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) bound_port = ntohs(sa.sin_port);
            address = fmt::format("{}:{}", ip, bound_port);
        }
        log::info(kLog, "mesh-ws: listening on {}", address);
        Listener l;
        l.port = bound_port;
        auto spawned = thread::spawn_detached(
            "mesh-ws-accept", [raw = fd.release(), stop = l.stop]() { accept_loop(raw, stop); });
        if (!spawned) return fail(fmt::format("mesh-ws: spawn accept: {}", spawned.error().message));
        std::lock_guard lock(s_listeners_mutex);
        s_listeners.push_back(std::move(l));
        first = false;
    }
    return {};
}

uint16_t ws_port() {
    std::lock_guard lock(s_listeners_mutex);
    return s_listeners.empty() ? 0 : s_listeners.back().port;
}

namespace detail {
void stop_ws_listeners() {
    std::lock_guard lock(s_listeners_mutex);
    for (auto& l : s_listeners) l.stop->store(true);
    s_listeners.clear();
}
}  // namespace detail

}  // namespace brek::mesh
