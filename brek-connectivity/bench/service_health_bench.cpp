// Operation round trips per second over node.sock: `health` requests through
// the real client and service (connect, peer check, framed request, dispatch,
// framed response), from one caller and from eight at once, beside a baseline
// measured in the same run: a bare Unix-socket server that answers every
// connection with one fixed frame, through the same client path. The ratio is
// what dispatch and the health report cost over the socket exchange itself.
//
// Usage: service_health_bench [requests]   (default 2000)

#include "ipc/client.h"
#include "ipc/service.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace brek;

namespace {

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "service_health_bench: {}\n", what);
    std::exit(1);
}

// Calls per second for `total` calls spread over `callers` threads.
double rate(int total, int callers, const std::function<bool()>& call) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&] {
            while (next.fetch_add(1) < total)
                if (!call()) failures.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    if (failures.load() > 0) die(fmt::format("{} calls failed", failures.load()));
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline server: accept, read one frame, answer a fixed response frame, close.
std::thread bare_server(int listener, std::atomic<bool>& stop) {
    return std::thread([listener, &stop] {
        const std::string reply = ipc::encode_response(ipc::Response::ok("x", nlohmann::json{{"ok", true}})).value();
        while (!stop.load()) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(50us);
                continue;
            }
            std::thread([fd, reply] {
                auto body = ipc::receive_frame(fd, process::Deadline::after(5s));
                if (body) {
                    auto req = ipc::decode_request(*body);
                    if (req) {
                        auto r = ipc::Response::ok(req->id, nlohmann::json{{"ok", true}});
                        (void)ipc::send(fd, r, process::Deadline::after(1s));
                    }
                }
                ::close(fd);
            }).detach();
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    char templ[] = "/tmp/brek-bench-XXXXXX";
    if (!::mkdtemp(templ)) die("cannot make a temporary folder");
    const fs::path root = templ;
    ::setenv("HOME", root.c_str(), 1);

    auto bound = ipc::Service::bind(root / "state");
    if (!bound) die(bound.error().message);
    const ipc::Client service((*bound)->socket_path());
    std::atomic<bool> stop{false};
    std::thread runner([&, s = std::move(*bound)]() mutable { (void)ipc::Service::run(std::move(s), stop); });

    const fs::path bare_path = root / "bare.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, bare_path.c_str(), bare_path.string().size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0)
        die("cannot bind the baseline socket");
    std::atomic<bool> bare_stop{false};
    auto bare = bare_server(listener, bare_stop);
    const ipc::Client baseline(bare_path);

    const auto health = [&] { return service.call(ipc::op::Health{}, 5s).has_value(); };
    const auto echo = [&] { return baseline.call(ipc::op::Health{}, 5s).has_value(); };
    (void)rate(100, 1, health);  // warm up: first refresh, page cache
    (void)rate(100, 1, echo);

    fmt::print("health round trips over node.sock ({} requests each)\n", total);
    for (int callers : {1, 8}) {
        const double base = rate(total, callers, echo);
        const double real = rate(total, callers, health);
        fmt::print("  {} caller(s): service {:8.0f}/s   bare socket baseline {:8.0f}/s   ratio {:.2f}\n", callers, real,
                   base, real / base);
    }

    stop.store(true);
    runner.join();
    bare_stop.store(true);
    bare.join();
    ::close(listener);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
