#include "http_server/websocket.h"

#include "base/text.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brek::http_server::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<int64_t>(left, 60'000));
}

}  // namespace

// The socket as Beast's next layer. It hands Beast the bytes of one frame at
// a time (the upgrade request up to its blank line), so whatever arrived after
// the frame Beast is reading stays here, where has_buffered() sees it; and it
// waits for bytes only until the deadline of the current read or write, so a
// stalled peer fails that operation instead of holding the thread.
class FdStream {
public:
    using executor_type = asio::io_context::executor_type;

    FdStream(int fd, asio::io_context& ioc) : m_fd(fd), m_ioc(&ioc) {}
    executor_type get_executor() { return m_ioc->get_executor(); }

    int fd() const { return m_fd; }
    bool has_buffered() const { return m_pos < m_buf.size(); }
    void set_read_deadline(Clock::time_point t) { m_read_deadline = t; }
    void set_write_deadline(Clock::time_point t) { m_write_deadline = t; }
    void start_frames() { m_framed = true; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        size_t want = beast::buffer_bytes(buffers);
        if (want == 0) return 0;
        if (!has_buffered() && !fill(ec)) return 0;
        size_t limit = available_in_unit(ec);
        if (ec) return 0;
        size_t n = asio::buffer_copy(buffers, asio::buffer(m_buf.data() + m_pos, std::min(limit, want)));
        m_pos += n;
        if (m_framed) m_frame_left -= n;
        if (m_pos == m_buf.size()) {
            m_buf.clear();
            m_pos = 0;
        }
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class Buffers>
    size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        size_t total = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
            const char* p = static_cast<const char*>(b.data());
            size_t left = b.size();
            while (left > 0) {
                ssize_t n = ::send(m_fd, p, left, MSG_NOSIGNAL);
                if (n > 0) {
                    p += n;
                    left -= size_t(n);
                    total += size_t(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd pfd{m_fd, POLLOUT, 0};
                    int r = ::poll(&pfd, 1, ms_until(m_write_deadline));
                    if (r == 0) {
                        ec = beast::error::timeout;
                        return total;
                    }
                    if (r < 0 && errno != EINTR) {
                        ec = error_code(errno, boost::system::system_category());
                        return total;
                    }
                    continue;
                }
                ec = error_code(errno, boost::system::system_category());
                return total;
            }
        }
        return total;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // Reads what the socket has, waiting until the read deadline for the first byte.
    bool fill(error_code& ec) {
        for (;;) {
            char chunk[65536];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                m_buf.append(chunk, size_t(n));
                return true;
            }
            if (n == 0) {
                ec = asio::error::eof;
                return false;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            int r = ::poll(&pfd, 1, ms_until(m_read_deadline));
            if (r == 0) {
                ec = beast::error::timeout;
                return false;
            }
            if (r < 0 && errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    // How many buffered bytes belong to the unit Beast is reading now.
    size_t available_in_unit(error_code& ec) {
        const size_t have = m_buf.size() - m_pos;
        if (!m_framed) {
            auto end = std::string_view(m_buf).substr(m_pos).find("\r\n\r\n");
            return end == std::string_view::npos ? have : end + 4;
        }
        if (m_frame_left == 0) {
            // A new frame: its header says how long it is.
            for (;;) {
                const auto* h = reinterpret_cast<const unsigned char*>(m_buf.data() + m_pos);
                size_t avail = m_buf.size() - m_pos;
                if (avail >= 2) {
                    size_t len7 = h[1] & 0x7f;
                    size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
                    if (avail >= 2 + ext) {
                        uint64_t payload = len7;
                        if (ext) {
                            payload = 0;
                            for (size_t i = 0; i < ext; ++i) payload = (payload << 8) | h[2 + i];
                        }
                        size_t mask = (h[1] & 0x80) ? 4 : 0;
                        uint64_t whole = 2 + ext + mask + payload;
                        m_frame_left = whole < payload ? SIZE_MAX : size_t(std::min<uint64_t>(whole, SIZE_MAX));
                        break;
                    }
                }
                if (!fill(ec)) return 0;
            }
        }
        return std::min(m_buf.size() - m_pos, m_frame_left);
    }

    int m_fd;
    asio::io_context* m_ioc;
    std::string m_buf;
    size_t m_pos = 0;
    bool m_framed = false;
    size_t m_frame_left = 0;
    Clock::time_point m_read_deadline = Clock::now();
    Clock::time_point m_write_deadline = Clock::now();
};

void teardown(beast::role_type, FdStream& stream, error_code& ec) {
    ec = {};
    ::shutdown(stream.fd(), SHUT_RDWR);
}

template <class Handler>
void async_teardown(beast::role_type, FdStream& stream, Handler&& handler) {
    ::shutdown(stream.fd(), SHUT_RDWR);
    std::forward<Handler>(handler)(error_code{});
}

struct Socket::Impl {
    Impl(int fd, Limits l) : limits(l), stream(ioc, fd) {}
    ~Impl() { ::close(raw_fd); }
    asio::io_context ioc;
    Limits limits;
    struct Holder {
        Holder(asio::io_context& ioc, int fd) : ws(fd, ioc) {}
        ws::stream<FdStream> ws;
    } stream;
    int raw_fd = -1;
    bool closed = false;

    ws::stream<FdStream>& sock() { return stream.ws; }
    FdStream& next() { return stream.ws.next_layer(); }
};

Socket::Socket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Socket::~Socket() = default;

Result<std::unique_ptr<Socket>> Socket::accept(int fd, const peer_auth::SocketAddress& peer,
                                               const peer_auth::SocketAddress& local, const Limits& limits,
                                               const CheckUpgrade& check) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto impl = std::make_unique<Impl>(fd, limits);
    impl->raw_fd = fd;
    auto& next = impl->next();
    const auto deadline = Clock::now() + limits.read_timeout;
    next.set_read_deadline(deadline);
    next.set_write_deadline(Clock::now() + limits.write_timeout);

    beast::flat_buffer buffer(4096);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(std::uint32_t(limits.max_request_head));
    error_code ec;
    http::read(next, buffer, parser, ec);
    if (ec) return fail(ec == beast::error::timeout ? "the upgrade request did not arrive in time" : ec.message());
    const auto& req = parser.get();
    if (check) {
        Request view;
        view.method = std::string(req.method_string());
        view.target = std::string(req.target());
        for (const auto& field : req) view.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        view.peer = peer;
        view.local = local;
        if (auto refusal = check(view)) {
            std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(refusal->size()) + "\r\nConnection: close\r\n\r\n" + *refusal;
            (void)next.write_some(asio::buffer(answer), ec);
            return fail(*refusal);
        }
    }
    auto& sock = impl->sock();
    sock.read_message_max(limits.max_message);
    sock.auto_fragment(false);
    sock.text(true);
    sock.accept(req, ec);
    if (ec) return fail(ec.message());
    next.start_frames();
    return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

int Socket::fd() const { return m_impl->raw_fd; }
bool Socket::has_buffered() const { return m_impl->next().has_buffered(); }

Socket::Message Socket::read() {
    auto& next = m_impl->next();
    next.set_read_deadline(Clock::now() + m_impl->limits.read_timeout);
    next.set_write_deadline(Clock::now() + m_impl->limits.write_timeout);
    beast::flat_buffer buffer;
    error_code ec;
    Message out;
    m_impl->sock().read(buffer, ec);
    if (!ec) {
        out.kind = m_impl->sock().got_text() ? Kind::Text : Kind::Binary;
        out.text = beast::buffers_to_string(buffer.data());
        return out;
    }
    if (ec == ws::error::closed) {
        m_impl->closed = true;
        out.kind = Kind::Close;
        const auto& reason = m_impl->sock().reason();
        if (reason.code != ws::close_code::none) out.close_code = uint16_t(reason.code);
        out.close_reason = std::string(reason.reason.data(), reason.reason.size());
        return out;
    }
    out.kind = Kind::Error;
    out.connection_closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                            ec == asio::error::broken_pipe || ec == asio::error::operation_aborted;
    out.error = ec == beast::error::timeout ? std::string("the rest of a message did not arrive in time") : ec.message();
    return out;
}

Result<void> Socket::write_text(std::string_view text, std::optional<std::chrono::milliseconds> timeout) {
    auto limit = m_impl->limits.write_timeout;
    if (timeout && *timeout < limit) limit = *timeout;
    m_impl->next().set_write_deadline(Clock::now() + limit);
    error_code ec;
    m_impl->sock().write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return fail(ec == beast::error::timeout ? std::string("write timed out") : ec.message());
    return {};
}

void Socket::close() {
    if (m_impl->closed) return;
    m_impl->closed = true;
    auto& next = m_impl->next();
    // Send our close frame; wait only briefly for the peer's answer.
    next.set_write_deadline(Clock::now() + std::chrono::milliseconds(500));
    next.set_read_deadline(Clock::now() + std::chrono::milliseconds(500));
    error_code ec;
    m_impl->sock().close(ws::close_reason(), ec);
}

Ready wait_readable(int fd, int wake, std::chrono::milliseconds limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, wake >= 0 ? 2 : 1, int(limit.count()));
    if (r <= 0) return Ready::Timeout;
    if (fds[0].revents) return Ready::Socket;
    return Ready::Wake;
}

}  // namespace brek::http_server::websocket
