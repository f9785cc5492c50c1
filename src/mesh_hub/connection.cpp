// One client connection on the hub's TCP port: request/response lines until
// the first subscription, then everything to the client through a bounded
// outbox and its writer thread, so answers and pushed rows never interleave.

#include "mesh_hub/connection.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "mirror/hub_requests.h"
#include "peer_auth/peer_auth.h"
#include "session_log/lookup.h"

#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";
constexpr size_t kMaxLine = 8 * 1024 * 1024;  // including its line feed

std::atomic<uint64_t> s_connection_numbers{0};

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_line(int fd, const std::string& text) {
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string encoded_or_empty(const MeshResponse& response) {
    auto text = encode_response(response);
    return text ? *text : std::string();
}

struct ReplayPace {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point progress = start;
    std::optional<std::chrono::steady_clock::time_point> deadline() const {
        auto now = std::chrono::steady_clock::now();
        auto idle_left = std::chrono::seconds(10) - (now - progress);
        auto total_left = std::chrono::seconds(300) - (now - start);
        auto left = std::min<std::chrono::steady_clock::duration>(idle_left, total_left);
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        return now + left;
    }
};

// The reader side of one connection.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    // The next line without its line feed; nothing at end of stream, on an
    // error, on an over-long line or when the stream ends mid-line.
    std::optional<std::string> next() {
        for (;;) {
            auto nl = m_buffer.find('\n', m_scanned);
            if (nl != std::string::npos) {
                if (nl + 1 > kMaxLine) return std::nullopt;
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                m_scanned = 0;
                return line;
            }
            m_scanned = m_buffer.size();
            if (m_buffer.size() >= kMaxLine) return std::nullopt;  // no line feed within the limit
            char chunk[8192];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, size_t(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_scanned = 0;
};

struct ConnState {
    Outbox outbox;
    std::vector<std::string> subscriptions;
    std::optional<std::string> focus_id;
};

class Connection {
public:
    Connection(UniqueFd socket, Caller caller, std::string peer)
        : m_socket(std::move(socket)), m_caller(std::move(caller)), m_peer(std::move(peer)),
          m_number(next_connection_number()) {}

    void run() {
        set_timeout(m_socket.get(), SO_RCVTIMEO, std::chrono::seconds(30));
        LineReader reader(m_socket.get());
        while (auto line = reader.next()) {
            if (!text::is_valid_utf8(*line)) break;
            std::string trimmed = text::trim(*line);
            if (trimmed.empty()) continue;
            auto request = decode_request(trimmed);
            if (!request) {
                if (write_one(reply::error("invalid JSON: " + request.error().message))) break;
                continue;
            }
            if (!handle(std::move(*request))) break;
        }
        close();
    }

private:
    // False when the connection must end.
    bool handle(MeshRequest request) {
        const std::string& type = request.type;
        if (type == "subscribe") return subscribe(request);
        if (type == "unsubscribe") {
            const auto& id = request.text("stream_id");
            deregister_subscriber(id);
            if (m_state) std::erase(m_state->subscriptions, id);
            return !write_one(reply::ok());
        }
        if (type == "terminal_subscribe") {
            if (!ensure_streaming()) return false;
            auto answer = mirror::handle_subscribe_request(m_number, m_state->outbox.clone(),
                                                           whole_request(request));
            (void)m_state->outbox.try_send(std::move(answer));
            return true;
        }
        if (type == "transcript_subscribe") return transcript_subscribe(request);
        if (type == "transcript_unsubscribe") {
            if (m_state && m_state->focus_id) {
                deregister_subscriber(*m_state->focus_id);
                m_state->focus_id.reset();
            }
            return true;
        }
        if (type == "list_terminals" || type == "terminal_unsubscribe" || type == "terminal_input" ||
            type == "terminal_resize" || type == "terminal_attach") {
            if (auto answer = mirror::dispatch(m_number, whole_request(request))) return !write_one(std::move(*answer));
        }
        return !write_one(process_request(std::move(request), m_caller));
    }

    // True when the send failed and the connection must end.
    bool write_one(MeshResponse response) {
        if (!m_state) return !write_line(m_socket.get(), encoded_or_empty(response));
        return !m_state->outbox.try_send(std::move(response));
    }

    bool ensure_streaming() {
        if (m_state) return true;
        auto [sender, receiver] = outbox::channel<MeshResponse>(256, true);
        int writer_fd = ::dup(m_socket.get());
        if (writer_fd < 0) {
            log::warn(kLog, "mesh: try_clone (writer) failed: {}", system_text(errno));
            return false;
        }
        set_timeout(m_socket.get(), SO_RCVTIMEO, std::chrono::milliseconds(0));
        auto invalidation = sender.invalidation();
        auto body = [writer_fd, rx = std::make_shared<outbox::Receiver<MeshResponse>>(std::move(receiver)),
                     invalidation, peer = m_peer]() mutable { run_writer(UniqueFd(writer_fd), std::move(*rx), invalidation, peer); };
        (void)thread::spawn_detached("mesh-conn-w " + m_peer, std::move(body));
        m_state.emplace(ConnState{std::move(sender), {}, std::nullopt});
        return true;
    }

    std::string next_id(const char* prefix) { return fmt::format("{}_{}_{}", prefix, ++m_counter, fastrand_id()); }

    bool subscribe(const MeshRequest& request) {
        if (!ensure_streaming()) return false;
        std::string id = next_id("s");
        const auto& session = request.text("session");
        const auto& machine = request.text("machine");
        auto s = std::make_shared<Subscriber>(m_state->outbox.clone());
        s->session_id = request.opt_integer("session_id");
        if (!s->session_id && session != "*" && machine != "*") {
            if (auto row = session_log::find_session_by_name_and_machine(session, machine); row && *row)
                s->session_id = (*row)->id;
        }
        s->session = session;
        s->machine = machine;
        if (request.value("kinds").is_array()) s->kinds = request.value("kinds").get<std::vector<std::string>>();
        s->last_inbox_id = uint64_t(std::max<int64_t>(request.integer("since_id"), 0));
        s->stream_id = id;
        s->hold.emplace();
        register_subscriber_dual(s);
        m_state->subscriptions.push_back(id);
        (void)m_state->outbox.try_send(reply::subscribed(id));
        if (auto failed = replay(*s); !failed) {
            log::warn(kLog, "mesh: replay interrupted: {}", failed.error().message);
            m_state->outbox.invalidation().invalidate();
            return false;
        }
        return true;
    }

    Result<void> replay(Subscriber& s) {
        return replay_inbox(s, int64_t(s.last_inbox_id.load()), [&](MeshResponse frame, Deadline deadline) {
            return bool(m_state->outbox.send_until(std::move(frame), deadline));
        });
    }

    bool transcript_subscribe(const MeshRequest& request) {
        if (!ensure_streaming()) return false;
        if (m_state->focus_id) {
            deregister_subscriber(*m_state->focus_id);
            m_state->focus_id.reset();
        }
        std::string id = next_id("tf");
        auto target = resolve_focus_target(request.opt_integer("session_id"), request.text("tmux_name"),
                                           request.opt_text("machine_id"));
        auto s = std::make_shared<Subscriber>(m_state->outbox.clone());
        s->stream_id = id;
        s->transcript_session_id = target.session_id;
        s->transcript = std::pair(target.session, target.machine);
        register_subscriber(s);
        m_state->focus_id = id;
        return true;
    }

    void close() {
        if (m_state) {
            auto ids = m_state->subscriptions;
            if (m_state->focus_id) ids.push_back(*m_state->focus_id);
            deregister_subscribers(ids);
            m_state.reset();
        }
        log::debug(kLog, "mesh: connection closed from {}", m_peer);
    }

    UniqueFd m_socket;
    Caller m_caller;
    std::string m_peer;
    uint64_t m_number;
    uint64_t m_counter = 0;
    std::optional<ConnState> m_state;
};

}  // namespace

uint64_t next_connection_number() { return ++s_connection_numbers; }

Result<void> replay_inbox(Subscriber& s, int64_t since_id, const SendFrame& send) {
    ReplayPace pace;
    auto end = pace.start + std::chrono::seconds(300);
    int64_t head = BREK_TRY(inbox_head_id());
    int64_t since = std::max<int64_t>(since_id, 0);
    if (since > head) {
        auto deadline = pace.deadline();
        if (!deadline || !send(reply::gap(s.stream_id, 0), *deadline)) return fail("replay disconnected");
        since = 0;
    }
    for (;;) {
        if (std::chrono::steady_clock::now() >= end) return fail("replay deadline exceeded");
        auto page = BREK_TRY(inbox_catchup_page(since, head, s.session_id, s.session, s.machine));
        if (page.empty()) break;
        for (const auto& row : page) {
            since = row.id;
            if (s.kinds && !s.kinds->empty() && std::find(s.kinds->begin(), s.kinds->end(), row.kind) == s.kinds->end())
                continue;
            auto deadline = pace.deadline();
            if (!deadline || !send(reply::inbox_row(s.stream_id, row), *deadline))
                return fail("replay disconnected or exceeded its deadline");
            pace.progress = std::chrono::steady_clock::now();
        }
    }
    // Live from here: what the fan-out parked meanwhile follows, less what the catch-up sent.
    std::lock_guard lock(s.hold_mutex);
    auto parked = std::move(*s.hold);
    s.hold.reset();
    for (auto& response : parked) {
        if (response.value("type", "") == "inbox_row" && response["row"].value("id", int64_t{0}) <= head) continue;
        if (!s.outbox.try_send(std::move(response))) return fail("live replay overflow");
    }
    return {};
}

void run_writer(UniqueFd socket, outbox::Receiver<MeshResponse> receiver, outbox::Invalidation invalidation,
                std::string peer) {
    set_timeout(socket.get(), SO_SNDTIMEO, std::chrono::seconds(5));
    for (;;) {
        if (invalidation.is_invalid()) break;
        std::optional<MeshResponse> item;
        auto status = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), item);
        if (status == outbox::RecvStatus::Closed) break;
        if (status == outbox::RecvStatus::Timeout) continue;
        if (!write_line(socket.get(), encoded_or_empty(*item))) break;
    }
    ::shutdown(socket.get(), SHUT_RDWR);
    log::debug(kLog, "mesh: writer thread exiting for {}", peer);
}

void handle_connection(UniqueFd socket, Caller caller, std::string peer) {
    Connection(std::move(socket), std::move(caller), std::move(peer)).run();
}

nlohmann::json whole_request(const MeshRequest& request) {
    auto out = nlohmann::json::parse(request.members.dump());
    out["type"] = request.type;
    return out;
}

std::string fastrand_id() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return fmt::format("{:08x}", ns < 0 ? 0 : uint32_t(ns % 1'000'000'000));
}

}  // namespace brek::mesh
