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

#include <atomic>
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
    // The listener's work (accepting, failing, restarting) runs on one strand, one step at a time.
    asio::strand<asio::io_context::executor_type> listener_strand{asio::make_strand(io)};
    tcp::acceptor acceptor{listener_strand};
    std::vector<std::thread> threads;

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
            http::async_read_header(stream, buffer, *parser,
                                    [self = shared_from_this()](beast::error_code ec, size_t head) {
                                        self->on_head(ec, head);
                                    });
        }

        void on_head(beast::error_code ec, size_t head) {
            if (ec) return fail(ec);
            // Head and body together stay within the cap. The parser weighs a
            // declared length against its limit only while reading the head, so
            // the declared length is checked here.
            const size_t room = head >= server.options.max_request_bytes ? 0 : server.options.max_request_bytes - head;
            if (auto declared = parser->content_length(); declared && *declared > room)
                return send(server.options.too_large);
            parser->body_limit(room);
            http::async_read(stream, buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec2, size_t) { self->on_body(ec2); });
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
            // The handler runs on this reading thread: a request costs no hop
            // between threads, and a handler that blocks holds only its own
            // connection while the other threads go on serving.
            serve(request);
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
            send(response);
        }

        void send(const Response& response) {
            answer = serialize(response);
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

    // Listener state, touched on the listener's strand only (and by start() before any thread runs).
    std::optional<std::chrono::steady_clock::time_point> failing_since;
    int64_t failed_tries = 0;
    asio::steady_timer restart_timer{listener_strand};

    Result<void> listen() {
        beast::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), bound_port ? bound_port : options.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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
        beast::error_code ignored;
        acceptor.close(ignored);
        restart_timer.expires_after(delay);
        restart_timer.async_wait([this](beast::error_code ec) {
            if (ec || stopped) return;
            if (auto listening = listen(); !listening) return listener_failed(listening.error().message);
            ready();
            accept();
        });
    }

    void accept() {
        acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
            if (stopped) return;
            if (ec) {
                // A caller that gave up between connecting and being accepted costs only its own connection.
                if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                    ec == asio::error::connection_reset || ec == asio::error::try_again ||
                    ec == asio::error::would_block)
                    return accept();
                if (!acceptor.is_open()) return;  // closed by a failure, which has its restart under way
                return listener_failed(ec.message());
            }
            std::make_shared<Connection>(*this, std::move(socket))->begin();
            accept();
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
    if (auto listening = impl->listen(); !listening)
        return fail(impl->options.name + ": " + listening.error().message);
    impl->io_work.emplace(impl->io.get_executor());
    impl->ready();
    impl->accept();
    Impl* raw = impl.get();
    for (unsigned i = 0; i < std::max(1u, impl->options.threads); ++i) {
        impl->threads.emplace_back([raw] {
            thread::set_current_name(raw->options.name + "-serve");
            raw->io.run();
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return m_impl ? m_impl->bound_port : 0; }

size_t Server::open_connections() const { return m_impl ? m_impl->open.load() : 0; }

void Server::fail_listener(std::string reason) {
    if (!m_impl) return;
    Impl* impl = m_impl.get();
    // Closing the listener ends its pending accept, which sees a closed acceptor and leaves the restart to this.
    asio::post(impl->listener_strand, [impl, reason = std::move(reason)] {
        if (!impl->stopped && impl->acceptor.is_open()) impl->listener_failed(reason);
    });
}

void Server::stop() {
    if (!m_impl || m_impl->stopped.exchange(true)) return;
    // Running handlers finish; their answers are dropped with the connections.
    m_impl->io_work.reset();
    m_impl->io.stop();
    for (auto& t : m_impl->threads) {
        if (t.joinable()) t.join();
    }
    m_impl->threads.clear();
    // No thread runs the contexts now, so the listener can be closed directly.
    beast::error_code ignored;
    m_impl->acceptor.close(ignored);
}

}  // namespace brek::http_server
