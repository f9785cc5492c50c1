#include "http_server.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brek::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::header(std::string_view name) const {
    const std::string want = text::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (text::ascii_lower(key) == want) return text::trim(value);
    }
    return std::nullopt;
}

Response Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::optional<Response> admit_this_user(const Request& request) {
    auto principal = peer_auth::authorize(request.peer, request.local);
    if (principal && std::holds_alternative<peer_auth::Local>(*principal)) return std::nullopt;
    return Response::json(403, "{\"error\":\"caller not allowed\"}");
}

namespace {

std::string serialize(const Response& r) {
    if (r.raw) return *r.raw;
    std::string reason = r.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body;
    return out;
}

peer_auth::SocketAddress to_address(const tcp::endpoint& ep) {
    peer_auth::SocketAddress out;
    auto parsed = peer_auth::IpAddress::parse(ep.address().to_string());
    if (parsed) out.ip = *parsed;
    out.port = ep.port();
    return out;
}

}  // namespace

struct Server::Impl {
    // Declared before the contexts: connections still queued when a context is
    // destroyed count themselves out on the way.
    Options options;
    Handler handler;
    std::atomic<size_t> open{0};
    std::atomic<bool> stopped{false};
    uint16_t bound_port = 0;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
    // The acceptor is used from whichever thread runs its handler; this lock
    // keeps a re-armed accept, a failure and a restart from meeting.
    std::mutex acceptor_mutex;
    tcp::acceptor acceptor{io};
    std::string failure_asked;  // tests, under acceptor_mutex
    std::thread io_thread;

    // Requests read whole wait here for a worker; the workers run the handlers.
    struct Connection;
    struct Job {
        std::shared_ptr<Connection> connection;
        Request request;
    };
    std::mutex jobs_mutex;
    std::condition_variable jobs_ready;
    std::deque<Job> jobs;
    std::atomic<size_t> queued{0};
    std::atomic<int> spinning{0};  // workers awake and looking for the next job
    bool workers_stop = false;
    std::vector<std::thread> workers;

    struct Connection : std::enable_shared_from_this<Connection> {
        Impl& server;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        std::optional<http::request_parser<http::string_body>> parser;
        std::string answer;

        Connection(Impl& s, tcp::socket socket) : server(s), stream(std::move(socket)) { ++server.open; }
        ~Connection() { --server.open; }

        void begin() {
            parser.emplace();
            parser->header_limit(static_cast<uint32_t>(std::min<size_t>(server.options.max_request_bytes, UINT32_MAX)));
            parser->body_limit(server.options.max_request_bytes);
            stream.expires_after(server.options.read_timeout);
            if (read_now()) return;
            read_head();
        }

        void read_head() {
            http::async_read_header(stream, buffer, *parser,
                                    [self = shared_from_this()](beast::error_code ec, size_t head) {
                                        self->on_head(ec, self->head_bytes + head);
                                    });
        }

        // A caller mostly sends its whole request as it connects: read and
        // parse what has come already, here, and answer on this thread with
        // no hop to another. False when more must be waited for.
        size_t head_bytes = 0;
        bool read_now() {
            beast::error_code ec;
            auto& socket = stream.socket();
            socket.non_blocking(true, ec);
            if (ec) return false;
            const size_t n = socket.read_some(buffer.prepare(65536), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
            if (ec) {
                fail(ec);
                return true;
            }
            buffer.commit(n);
            while (!parser->is_header_done()) {
                const size_t used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                head_bytes += used;
                if (ec == http::error::need_more) return false;
                if (ec) {
                    fail(ec);
                    return true;
                }
            }
            if (!within_cap(head_bytes)) return true;
            parser->eager(true);
            while (!parser->is_done()) {
                const size_t used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                if (ec == http::error::need_more) {
                    read_body();
                    return true;
                }
                if (ec) {
                    fail(ec);
                    return true;
                }
                if (used == 0 && !parser->is_done()) {
                    read_body();
                    return true;
                }
            }
            on_body({});
            return true;
        }

        // Head and body together stay within the cap. The parser weighs a
        // declared length against its limit only while reading the head, so
        // the declared length is checked here; false when refused.
        bool within_cap(size_t head) {
            const size_t room = head >= server.options.max_request_bytes ? 0 : server.options.max_request_bytes - head;
            if (auto declared = parser->content_length(); declared && *declared > room) {
                send(server.options.too_large);
                return false;
            }
            parser->body_limit(room);
            return true;
        }

        void read_body() {
            http::async_read(stream, buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec2, size_t) { self->on_body(ec2); });
        }

        void on_head(beast::error_code ec, size_t head) {
            if (ec) return fail(ec);
            if (!within_cap(head)) return;
            read_body();
        }

        void fail(beast::error_code ec) {
            if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
                return send(server.options.too_large);
            // A timeout, a reset or a caller that went away gets no answer.
            if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                return close();
            send(server.options.malformed);
        }

        void on_body(beast::error_code ec) {
            if (ec) return fail(ec);
            stream.expires_never();
            auto message = parser->release();
            Request request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(message.body());
            beast::error_code ignored;
            request.peer = to_address(stream.socket().remote_endpoint(ignored));
            request.local = to_address(stream.socket().local_endpoint(ignored));
            server.enqueue(Job{shared_from_this(), std::move(request)});
        }

        void serve(const Request& request) {
            Response response;
            try {
                std::optional<Response> refused;
                if (server.options.admit) refused = server.options.admit(request);
                else refused = admit_this_user(request);
                response = refused ? std::move(*refused) : server.handler(request);
            } catch (const std::exception& e) {
                log::error(server.options.name, "{}: handler failed: {}", server.options.name, e.what());
                response = Response::json(500, "{\"error\":\"internal error\"}");
            }
            answer = serialize(response);
            // An answer the socket takes at once (nearly all) is sent and
            // closed here; the rest of a larger one goes out asynchronously,
            // under its time limit.
            const int fd = stream.socket().native_handle();
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                return close();  // the caller is gone
            }
            if (sent == answer.size()) return close();
            answer.erase(0, sent);
            write_answer();
        }

        void send(const Response& response) {
            answer = serialize(response);
            write_answer();
        }

        void write_answer() {
            stream.expires_after(server.options.read_timeout);
            asio::async_write(stream, asio::buffer(answer),
                              [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
        }

        void close() {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.socket().close(ignored);
        }
    };

    // Listener state: touched by the accept handler and the restart timer, one at a time
    // (only one accept or one restart wait is outstanding), and by start() before either.
    std::optional<std::chrono::steady_clock::time_point> failing_since;
    int64_t failed_tries = 0;
    asio::steady_timer restart_timer{io};

    // With acceptor_mutex held.
    Result<void> listen() {
        beast::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), bound_port ? bound_port : options.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Connections are handed over once their first bytes are there, so
        // accepting and reading a request take one wake-up, not two.
        if (!ec) {
            const int defer_seconds = 1;
            ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
        }
        if (ec) {
            beast::error_code ignored;
            acceptor.close(ignored);
            return fail("cannot listen on 127.0.0.1:" + std::to_string(endpoint.port()) + ": " + ec.message());
        }
        bound_port = acceptor.local_endpoint().port();
        return {};
    }

    void ready() {
        if (failed_tries > 0)
            log::info(options.name, "Listening on 127.0.0.1:{} after {} failed tries", bound_port, failed_tries);
        else
            log::info(options.name, "Listening on 127.0.0.1:{}", bound_port);
        const int64_t tries = failed_tries;
        failing_since.reset();
        failed_tries = 0;
        if (options.on_ready) options.on_ready(bound_port, tries);
    }

    // The listener is lost (descriptors ran out, say): close it and listen
    // again after a pause that grows the longer it keeps failing, instead of
    // spinning on an accept that fails at once.
    void listener_failed(const std::string& reason) {
        const auto now = std::chrono::steady_clock::now();
        if (!failing_since) failing_since = now;
        ++failed_tries;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *failing_since);
        const auto delay = restart_delay(elapsed);
        log::warn(options.name, "Failed: {} — try {}, {} s failing; retrying in {:.1f} s", reason, failed_tries,
                  elapsed.count(), delay.count() / 1000.0);
        {
            std::lock_guard lock(acceptor_mutex);
            beast::error_code ignored;
            acceptor.close(ignored);
        }
        restart_timer.expires_after(delay);
        restart_timer.async_wait([this](beast::error_code ec) {
            if (ec || stopped) return;
            Result<void> listening;
            {
                std::lock_guard lock(acceptor_mutex);
                listening = listen();
            }
            if (!listening) return listener_failed(listening.error().message);
            ready();
            accept();
        });
    }

    void enqueue(Job job) {
        {
            std::lock_guard lock(jobs_mutex);
            jobs.push_back(std::move(job));
            ++queued;
        }
        // A worker awake takes it (or finds it under the lock when it stops looking).
        if (spinning.load() == 0) jobs_ready.notify_one();
    }

    void work() {
        for (;;) {
            // A worker that has just served waits a moment awake for the next
            // request: waking a sleeping thread costs more than the request's
            // own work, and callers mostly come one after another.
            ++spinning;
            const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
            while (queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < spin_until)
                std::this_thread::yield();
            --spinning;
            Job job;
            {
                std::unique_lock lock(jobs_mutex);
                jobs_ready.wait(lock, [this] { return workers_stop || !jobs.empty(); });
                if (workers_stop) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                --queued;
            }
            job.connection->serve(job.request);
        }
    }

    void accept() {
        std::lock_guard lock(acceptor_mutex);
        acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
            if (stopped) return;
            if (ec) {
                std::string asked;
                {
                    std::lock_guard lock(acceptor_mutex);
                    asked = std::exchange(failure_asked, std::string());
                }
                if (!asked.empty()) return listener_failed(asked);
                // A caller that gave up between connecting and being accepted costs only its own connection.
                if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                    ec == asio::error::connection_reset || ec == asio::error::try_again ||
                    ec == asio::error::would_block)
                    return accept();
                return listener_failed(ec.message());
            }
            // The next accept is armed before this connection is served, which may take the handler's time.
            accept();
            std::make_shared<Connection>(*this, std::move(socket))->begin();
        });
    }
};

std::chrono::milliseconds restart_delay(std::chrono::seconds failing_for) {
    if (failing_for < std::chrono::seconds(30)) return std::chrono::milliseconds(500);
    if (failing_for < std::chrono::seconds(90)) return std::chrono::milliseconds(5000);
    return std::chrono::milliseconds(30000);
}

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(Options options, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->handler = std::move(handler);
    Result<void> listening;
    {
        std::lock_guard lock(impl->acceptor_mutex);
        listening = impl->listen();
    }
    if (!listening)
        return fail(impl->options.name + ": " + listening.error().message);
    impl->io_work.emplace(impl->io.get_executor());
    impl->ready();
    impl->accept();
    Impl* raw = impl.get();
    impl->io_thread = std::thread([raw] {
        thread::set_current_name(raw->options.name + "-io");
        // Like run(), but awake a moment after each piece of work: the next
        // request of a caller mostly follows within it, and waking a
        // sleeping thread costs more than the request's own reading.
        auto last = std::chrono::steady_clock::now();
        while (!raw->io.stopped()) {
            if (raw->io.poll() > 0) {
                last = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - last < std::chrono::microseconds(300)) {
                std::this_thread::yield();
                continue;
            }
            raw->io.run_one();
            last = std::chrono::steady_clock::now();
        }
    });
    for (unsigned i = 0; i < std::max(1u, impl->options.threads); ++i) {
        impl->workers.emplace_back([raw] {
            thread::set_current_name(raw->options.name + "-serve");
            raw->work();
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return m_impl ? m_impl->bound_port : 0; }

size_t Server::open_connections() const { return m_impl ? m_impl->open.load() : 0; }

void Server::fail_listener(std::string reason) {
    if (!m_impl) return;
    // The waiting accept ends, and its handler takes the failure as if accepting had failed.
    std::lock_guard lock(m_impl->acceptor_mutex);
    if (!m_impl->acceptor.is_open()) return;
    m_impl->failure_asked = std::move(reason);
    beast::error_code ignored;
    m_impl->acceptor.cancel(ignored);
}

void Server::stop() {
    if (!m_impl || m_impl->stopped.exchange(true)) return;
    // Running handlers finish; their answers are dropped with the connections.
    m_impl->io_work.reset();
    m_impl->io.stop();
    if (m_impl->io_thread.joinable()) m_impl->io_thread.join();
    {
        std::lock_guard lock(m_impl->jobs_mutex);
        m_impl->workers_stop = true;
    }
    m_impl->jobs_ready.notify_all();
    for (auto& t : m_impl->workers) {
        if (t.joinable()) t.join();
    }
    m_impl->workers.clear();
    m_impl->jobs.clear();  // requests no worker took: their connections close unanswered
    // No thread runs the contexts now, so the listener can be closed directly.
    beast::error_code ignored;
    m_impl->acceptor.close(ignored);
}

}  // namespace brek::http_server
