// The hub's world feed over its WebSocket against a bare Beast WebSocket
// broadcast server in the same run: events per second delivered to every
// client, and the time from emit to arrival (p50, p99), at 1, 10 and 50
// clients. Goals: at least 0.3 of the bare server's rate, p99 under 20 ms at 50.
//
// Events go out in windows of 64 and the next window waits until every client
// has the last one: a client that fell 256 frames behind would be closed by
// the hub, so both servers are measured at the rate their clients keep up with.

#include "bench_registry.h"
#include "mesh_hub/mesh_hub.h"
#include "world/world.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The bare server: one thread per connection writing what a broadcast queued for it.
class BroadcastServer {
public:
    BroadcastServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            for (;;) {
                tcp::socket socket(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(socket, ec);
                if (ec) return;
                auto conn = std::make_shared<Conn>();
                {
                    std::lock_guard lock(m_mutex);
                    m_conns.push_back(conn);
                }
                std::thread([conn, s = std::move(socket)]() mutable {
                    websocket::stream<tcp::socket> ws(std::move(s));
                    boost::system::error_code e;
                    ws.accept(e);
                    if (e) return;
                    ws.text(true);
                    for (;;) {
                        std::unique_lock lock(conn->mutex);
                        conn->ready.wait(lock, [&] { return !conn->queue.empty() || conn->closed; });
                        if (conn->closed) return;
                        std::string text = std::move(conn->queue.front());
                        conn->queue.pop_front();
                        lock.unlock();
                        ws.write(asio::buffer(text), e);
                        if (e) return;
                    }
                }).detach();
            }
        });
    }
    ~BroadcastServer() {
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_acceptor.close();
        m_thread.join();
        close_all();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    void broadcast(const std::string& text) {
        std::lock_guard lock(m_mutex);
        for (auto& c : m_conns) {
            std::lock_guard l(c->mutex);
            c->queue.push_back(text);
            c->ready.notify_one();
        }
    }
    void close_all() {
        std::lock_guard lock(m_mutex);
        for (auto& c : m_conns) {
            std::lock_guard l(c->mutex);
            c->closed = true;
            c->ready.notify_one();
        }
        m_conns.clear();
    }

private:
    struct Conn {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> queue;
        bool closed = false;
    };
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Conn>> m_conns;
};

struct Round {
    double events_per_second = 0;
    std::vector<double> latencies_ms;
};

// `clients` WebSocket clients on `port`; `hello` (when set) is sent first and
// its one answer skipped; `emit(i)` sends event i with the emit time inside.
Round run(uint16_t port, int clients, int events, const std::string& hello, const std::function<void(int)>& emit) {
    std::atomic<int> connected{0};
    std::vector<std::atomic<int>> received(static_cast<size_t>(clients));
    std::mutex lat_mutex;
    Round round;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            ws.next_layer().set_option(tcp::no_delay(true));
            ws.handshake("127.0.0.1", "/");
            beast::flat_buffer buf;
            if (!hello.empty()) {
                ws.write(asio::buffer(hello));
                ws.read(buf);
                buf.consume(buf.size());
            }
            ++connected;
            std::vector<double> mine;
            while (received[size_t(c)].load() < events) {
                ws.read(buf);
                auto j = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
                buf.consume(buf.size());
                if (!j.is_object() || !j.contains("payload")) continue;
                mine.push_back(double(now_ns() - j["payload"]["t"].get<int64_t>()) / 1e6);
                ++received[size_t(c)];
            }
            std::lock_guard lock(lat_mutex);
            round.latencies_ms.insert(round.latencies_ms.end(), mine.begin(), mine.end());
        });
    while (connected.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    constexpr int kWindow = 64;
    for (int i = 0; i < events; ++i) {
        emit(i);
        if ((i + 1) % kWindow == 0 || i + 1 == events)
            for (auto& r : received)
                while (r.load() < i + 1) std::this_thread::yield();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& t : threads) t.join();
    round.events_per_second = double(events) / seconds;
    return round;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    using namespace brek;
    const auto home = bench::RegistryHome::make("ws_bench");
    if (!home) return 1;
    mesh::detail::set_background_services(false);
    if (auto started = mesh::start(0); !started) {
        fmt::print(stderr, "hub: {}\n", started.error().message);
        return 1;
    }
    if (auto ws = mesh::start_ws_listener(0); !ws) {
        fmt::print(stderr, "ws: {}\n", ws.error().message);
        return 1;
    }
    const uint16_t hub = mesh::ws_port();
    constexpr int kEvents = 3000;
    fmt::print("world events over the WebSocket ({} events a round, windows of 64)\n", kEvents);
    for (int clients : {1, 10, 50}) {
        // Left running: its connection threads outlive the round and use its io_context.
        auto& server = *new BroadcastServer;
        Round bare = run(server.port(), clients, kEvents, "", [&](int i) {
                server.broadcast(nlohmann::json{{"type", "world_event"}, {"epoch", "e"}, {"seq", i}, {"kind", "bench"},
                                                {"payload", {{"i", i}, {"t", now_ns()}}}}
                                     .dump());
            });
        server.close_all();
        std::string hello = nlohmann::json{{"type", "hello"}, {"client_id", "bench"}, {"epoch", world::epoch()},
                                           {"last_seq", world::current_seq()}}
                                .dump();
        Round ours = run(hub, clients, kEvents, hello, [](int i) {
            world::emit("bench", {{"i", i}, {"t", now_ns()}});
        });
        fmt::print("  {:2} client(s): hub {:8.0f} ev/s  bare {:8.0f} ev/s  ratio {:.2f} (goal >= 0.30);  latency hub p50 "
                   "{:.2f} ms p99 {:.2f} ms (goal p99 < 20 ms at 50), bare p50 {:.2f} ms p99 {:.2f} ms\n",
                   clients, ours.events_per_second, bare.events_per_second,
                   ours.events_per_second / bare.events_per_second, bench::percentile(ours.latencies_ms, 0.5),
                   bench::percentile(ours.latencies_ms, 0.99), bench::percentile(bare.latencies_ms, 0.5),
                   bench::percentile(bare.latencies_ms, 0.99));
    }
    mesh::stop();
    std::fflush(stdout);
    std::_Exit(0);  // hub connection threads end with their clients; do not wait for them
}
