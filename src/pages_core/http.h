#pragma once
// The pages server's HTTP/1.1: one request per connection on blocking
// sockets, the library page and the pages' files (with byte ranges) for GET
// and HEAD, and one write, a page's tags. Bounded everywhere: 16 connections,
// 16 KiB read per request, 4096 bytes of body, 10 s to read, 60 s per write.

#include "base/error.h"
#include "pages_core/library.h"
#include "peer_auth/peer_auth.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::pages_core {

inline constexpr size_t kMaxConnections = 16;
inline constexpr size_t kMaxRequestBytes = 16384;
inline constexpr uint64_t kMaxBody = 4096;

struct Context {
    std::function<bool(const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local)> who;
    std::vector<std::string> host_names;
    std::function<std::optional<Entry>(int64_t)> get;
    std::function<std::vector<Entry>()> all;
    std::function<bool(int64_t, const std::vector<std::string>&)> set_tags;
    // The whole request must have arrived by then, so a client that trickles
    // bytes cannot hold one of the sixteen places for long.
    std::chrono::milliseconds request_deadline{10000};
};

struct ServeState {
    std::mutex mutex;
    std::chrono::steady_clock::time_point checked = std::chrono::steady_clock::now();
    bool on = true;
    std::function<bool()> enabled;  // the switch; empty: `enabled()` below
    std::chrono::milliseconds refresh{10000};  // how old the switch's value may get
    std::atomic<size_t> active{0};  // connection threads running
};

struct Request {
    std::string method;
    std::string target;
    std::optional<std::string> host;
    std::optional<std::string> range;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<uint64_t> content_length;
    std::string body;
};

struct RouteLibrary {};
struct RouteFile {
    std::filesystem::path path;
};
struct RouteNotFound {};
using Route = std::variant<RouteLibrary, RouteFile, RouteNotFound>;

// Runs the accept loop until the switch is seen off; closes the listener.
void serve(int listener, std::shared_ptr<ServeState> state, std::shared_ptr<const Context> context, uint16_t port);
// One accepted connection, start to close.
void serve_conn(int stream, const Context& context, uint16_t port);
// The answer to one parsed request; an error when a file read or a write fails.
Result<void> respond(int stream, const Request& request, const Context& context, uint16_t port);

Route route(std::string_view target, const std::function<std::optional<Entry>(int64_t)>& get);
bool host_ok(std::optional<std::string_view> host, const std::vector<std::string>& names, uint16_t port);
Result<void> write_head(int stream, std::string_view status, std::string_view content_type, uint64_t length,
                        std::string_view extra);
Result<void> plain(int stream, std::string_view status, std::string_view body);
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view header, uint64_t size);
std::string content_type(const std::filesystem::path& path);
std::optional<int64_t> tags_path(std::string_view target);

// The switch: BREK_PAGES_SERVE, else "pagesServe" of the app's config.json.
bool enabled();
bool enabled_from(std::optional<std::string_view> file_text, std::optional<std::string_view> env_value);

// The first IPv4 address of the private network's range (100.64.0.0/10) among
// the texts (a "/prefix" tolerated), with the port.
std::optional<peer_auth::SocketAddress> bind_addr(const std::vector<std::string>& addresses, uint16_t port);

}  // namespace brek::pages_core
