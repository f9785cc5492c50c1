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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>

using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gate_status"}})";

char* gate(const char*, const char*) {
    static const char kText[] = "{\"holder\":null}";
    char* out = static_cast<char*>(std::malloc(sizeof kText));
    std::memcpy(out, kText, sizeof kText);
    return out;
}

template <typename F>
double rate(int n, F&& one) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) one();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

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
        // Wakes an accept that waits (a poke connection would hang when the loop has already ended).
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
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
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &gate);

    const double in_process = rate(n * 10, [] { (void)mcp_handler::handle_request(kCall); });

    // tools/list built afresh and written, beside writing the same document prebuilt.
    const std::string list_request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const auto listing = mcp_handler::handle_json(nlohmann::json::parse(list_request));
    const size_t listing_bytes = mcp_handler::write_answer(*listing).size();
    const double listed = rate(n, [&] { (void)mcp_handler::handle_request(list_request); });
    const double prebuilt = rate(n, [&] { (void)mcp_handler::write_answer(*listing); });

    mcp_http::Options options;
    options.port = 0;
    if (!mcp_http::start(options)) return 1;
    const uint16_t door = mcp_http::port();
    auto check = testing::http_post(door, "/mcp", kCall);
    if (check.status != 200) {
        fmt::print(stderr, "front door answered {}: {}\n", check.status, check.body);
        return 1;
    }
    // BREK_BENCH_ONLY_CACHED=1 skips the cold run (for profiling the cached path).
    const bool only_cached = std::getenv("BREK_BENCH_ONLY_CACHED") != nullptr;
    const double cold = rate(only_cached ? 1 : std::min(n / 3, 300), [&] {
        caller_proof::detail::clear_cache();
        (void)testing::http_post(door, "/mcp", kCall);
    });

    // The front door and the bare server take turns, round after round, so a
    // machine busy with other work weighs on both alike; the medians compare.
    BareServer bare;
    constexpr int kRounds = 7;
    std::vector<double> cached_rounds, bare_rounds;
    for (int round = 0; round < kRounds; ++round) {
        cached_rounds.push_back(rate(n / kRounds, [&] { (void)testing::http_post(door, "/mcp", kCall); }));
        bare_rounds.push_back(rate(n / kRounds, [&] { (void)testing::http_post(bare.port(), "/mcp", kCall); }));
    }
    mcp_http::stop();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double cached = median(cached_rounds), baseline = median(bare_rounds);

    fmt::print("tools/call gate_status, one request per connection, {} calls in {} alternating rounds (medians)\n", n, kRounds);
    fmt::print("  in process:                 {:>10.0f} calls/s\n", in_process);
    fmt::print("  front door, proof cold:     {:>10.0f} calls/s\n", cold);
    fmt::print("  front door, proof cached:   {:>10.0f} calls/s\n", cached);
    fmt::print("  bare Beast, fixed body:     {:>10.0f} calls/s\n", baseline);
    fmt::print("  cached / bare:              {:>10.2f} (goal: at least 0.50)\n", cached / baseline);
    fmt::print("  cold / bare:                {:>10.2f}\n", cold / baseline);
    fmt::print("tools/list ({} bytes): built and written {:.3f} ms, prebuilt written {:.3f} ms, built / prebuilt {:.2f} "
               "(goal: under 2 ms a listing)\n",
               listing_bytes, 1000.0 / listed, 1000.0 / prebuilt, prebuilt / listed);
    return 0;
}
