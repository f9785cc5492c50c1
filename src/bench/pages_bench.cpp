// The pages server beside a bare Boost.Asio HTTP server sending the same bytes
// in the same run: small-file GETs per second with 16 concurrent clients, and
// the MB/s of a ranged download of a 256 MiB file. Goals: at least 0.5 of the
// bare server's request rate and 0.8 of its throughput.

#include "pages_core/http.h"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBigFile = 256ull * 1024 * 1024;

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request, the whole answer read; the number of bytes received.
uint64_t fetch(uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    static thread_local std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return total;
}

double requests_per_second(uint16_t port, const std::string& request, double seconds) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            while (!stop)
                if (fetch(port, request) > 0) ++done;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytes_per_second(uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    const uint64_t got = fetch(port, request);
    return static_cast<double>(got) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare server: a thread per connection, reads the head, answers with the
// same head shape and the file's bytes (whole or the asked range).
class BareServer {
public:
    BareServer(fs::path small, fs::path big) : m_small(std::move(small)), m_big(std::move(big)) {
        m_acceptor.open(asio::ip::tcp::v4());
        m_acceptor.set_option(asio::socket_base::reuse_address(true));
        m_acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen(64);
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~BareServer() {
        m_stop = true;
        // A blocking accept wakes only when its socket is shut down.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void accept_loop() {
        while (!m_stop) {
            boost::system::error_code ec;
            asio::ip::tcp::socket s(m_io);
            m_acceptor.accept(s, ec);
            if (ec) {
                if (m_stop) return;
                continue;
            }
            std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
        }
    }
    void serve(asio::ip::tcp::socket s) {
        boost::system::error_code ec;
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n", ec);
        if (ec) return;
        const std::string req(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        const bool big = req.find("/big") != std::string::npos;
        const fs::path& file = big ? m_big : m_small;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const uint64_t size = fs::file_size(file);
        const std::string out = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
        asio::write(s, asio::buffer(out), ec);
        std::vector<char> buf(256 * 1024);
        uint64_t at = 0;
        while (!ec && at < size) {
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
            if (n <= 0) break;
            asio::write(s, asio::buffer(buf.data(), static_cast<size_t>(n)), ec);
            at += static_cast<uint64_t>(n);
        }
        ::close(fd);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

    fs::path m_small, m_big;
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor{m_io};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

int main() {
    char tmpl[] = "/tmp/brek-pages-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path small = dir / "small.png";
    const fs::path big = dir / "big.mp4";
    std::ofstream(small, std::ios::binary) << std::string(2048, 'p');
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, 'v');
        for (uint64_t i = 0; i < kBigFile / block.size(); ++i) out << block;
    }

    pages_core::Entry entry{.id = 1, .title = "bench", .kind = "video", .base_dir = dir, .main_file = "big.mp4",
                            .refs = {"small.png"}};
    auto context = std::make_shared<pages_core::Context>();
    context->who = [](const auto&, const auto&) { return true; };
    context->host_names = {"bench"};
    context->get = [&](int64_t id) { return id == 1 ? std::optional(entry) : std::nullopt; };
    context->all = [&] { return std::vector{entry}; };
    context->set_tags = [](int64_t, const auto&) { return true; };
    auto state = std::make_shared<pages_core::ServeState>();
    std::atomic<bool> on{true};
    state->enabled = [&] { return on.load(); };
    state->refresh = std::chrono::milliseconds(0);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 256);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    std::thread server([&] { pages_core::serve(listener, state, context, 8490); });
    BareServer bare(small, big);

    const std::string small_ours = "GET /p/1/small.png HTTP/1.1\r\nHost: bench\r\n\r\n";
    const std::string small_bare = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
    const std::string big_ours = fmt::format("GET /p/1/big.mp4 HTTP/1.1\r\nHost: bench\r\nRange: bytes=0-{}\r\n\r\n", kBigFile - 1);
    const std::string big_bare = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";

    (void)requests_per_second(port, small_ours, 0.3);  // warm both
    (void)requests_per_second(bare.port(), small_bare, 0.3);
    const double ours_rps = requests_per_second(port, small_ours, 2.0);
    const double bare_rps = requests_per_second(bare.port(), small_bare, 2.0);
    double ours_mbs = 0, bare_mbs = 0;
    for (int i = 0; i < 3; ++i) {  // best of three each, interleaved
        ours_mbs = std::max(ours_mbs, megabytes_per_second(port, big_ours));
        bare_mbs = std::max(bare_mbs, megabytes_per_second(bare.port(), big_bare));
    }
    fmt::print("small GETs, 16 clients   pages {:>9.0f}/s   bare asio {:>9.0f}/s   ratio {:.2f}   goal >= 0.5: {}\n",
               ours_rps, bare_rps, ours_rps / bare_rps, ours_rps / bare_rps >= 0.5 ? "met" : "MISSED");
    fmt::print("256 MiB range download   pages {:>9.0f} MB/s bare asio {:>9.0f} MB/s ratio {:.2f}   goal >= 0.8: {}\n",
               ours_mbs, bare_mbs, ours_mbs / bare_mbs, ours_mbs / bare_mbs >= 0.8 ? "met" : "MISSED");

    std::fflush(stdout);
    on = false;
    server.join();
    fs::remove_all(dir);
    return 0;
}
