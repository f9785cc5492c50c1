// tools/call round trips per second for a trivial tool (gate_status answered by
// a registered human-gate callback): in process, and over loopback HTTP through
// the front door with the caller proven from /proc (cold: the proof cache
// emptied before every call; cached), beside a bare Beast server answering a
// fixed body over the same kind of one-request connection, in the same run.

#include "caller_proof/caller_proof.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_http/mcp_http.h"
#include "tests/http_probe.h"
#include "tool_call_bench.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

const std::string& kCall = bench::kGateStatusCall;
using bench::rate;

// The baseline: Beast reading one request per connection and answering a fixed body.
class BareServer {
public:
    BareServer() : m_acceptor(m_io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                asio::ip::tcp::socket socket(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(socket, ec);
                if (ec || m_stop) break;
                boost::beast::flat_buffer buffer;
                http::request<http::string_body> request;
                http::read(socket, buffer, request, ec);
                if (ec) continue;
                http::response<http::string_body> response{http::status::ok, 11};
                response.set(http::field::content_type, "application/json");
                response.body() = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"holder\":null}","type":"text"}]}})";
                response.keep_alive(false);
                response.prepare_payload();
                http::write(socket, response, ec);
                socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            }
        });
    }
    ~BareServer() {
        m_stop = true;
        (void)testing::http_post(port(), "/", "{}");
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &bench::gate_answer);

    const double in_process = rate(n * 10, [] { (void)mcp_handler::handle_request(kCall); });

    mcp_http::Options options;
    options.port = 0;
    if (!mcp_http::start(options)) return 1;
    const uint16_t door = mcp_http::port();
    auto check = testing::http_post(door, "/mcp", kCall);
    if (check.status != 200) {
        fmt::print(stderr, "front door answered {}: {}\n", check.status, check.body);
        return 1;
    }
    const double cold = rate(n / 3, [&] {
        caller_proof::detail::clear_cache();
        (void)testing::http_post(door, "/mcp", kCall);
    });
    const double cached = rate(n, [&] { (void)testing::http_post(door, "/mcp", kCall); });
    mcp_http::stop();

    BareServer bare;
    const double baseline = rate(n, [&] { (void)testing::http_post(bare.port(), "/mcp", kCall); });

    fmt::print("tools/call gate_status, one request per connection, {} calls\n", n);
    fmt::print("  in process:                 {:>10.0f} calls/s\n", in_process);
    fmt::print("  front door, proof cold:     {:>10.0f} calls/s\n", cold);
    fmt::print("  front door, proof cached:   {:>10.0f} calls/s\n", cached);
    fmt::print("  bare Beast, fixed body:     {:>10.0f} calls/s\n", baseline);
    fmt::print("  cached / bare:              {:>10.2f} (goal: at least 0.50)\n", cached / baseline);
    fmt::print("  cold / bare:                {:>10.2f}\n", cold / baseline);
    return 0;
}
