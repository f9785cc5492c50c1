#pragma once
// The one HTTP server every local front door stands on (the tool server, the
// mesh hub, the app API, the pages server, the voice bridge): Boost.Beast on a
// loopback listener, one request per connection, a cap on the request's size
// and on the time it may take to arrive, and an admission hook that proves the
// caller before any handler sees the request. One thread accepts and reads
// every connection (a stalled caller holds no thread); each request read whole
// is handled on one of a pool of workers, so a slow tool call holds only its
// own connection while the others go on being served.

#include "base/error.h"
#include "peer_auth/peer_auth.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::http_server {

struct Request {
    std::string method;  // as sent, case kept
    std::string target;  // raw, not percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    peer_auth::SocketAddress peer;
    peer_auth::SocketAddress local;

    // The first header of that name (compared without regard to ASCII case),
    // blanks trimmed; nothing when it is missing.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string reason;  // empty: the standard phrase of the status
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type, Content-Length, Connection
    // When set, these exact bytes go out instead of the fields above.
    std::optional<std::string> raw;

    static Response json(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;
// Runs before the handler; an answer it gives is sent instead of calling the handler.
using Admit = std::function<std::optional<Response>(const Request&)>;

struct Options {
    uint16_t port = 0;  // 0: any free port
    size_t max_request_bytes = 8 * 1024 * 1024;  // head and body together
    std::chrono::milliseconds read_timeout{15000};  // from accept to the last byte of the request
    unsigned threads = 32;  // workers: requests handled at once
    std::string name = "http";  // the threads' names ("<name>-io", "<name>-serve") and the log target
    // Answers for the ways a request can fail before it reaches the handler.
    Response too_large = Response::json(413, "{\"error\":\"request too large\"}");
    Response malformed = Response::json(400, "{\"error\":\"invalid request\"}");
    // Default: only loopback callers of this Unix user (peer_auth).
    Admit admit;
    // Told each time the listener is ready: once at start (no failed tries),
    // then after every restart with the number of failures it got over.
    std::function<void(uint16_t port, int64_t failed_tries)> on_ready;
};

// How long a failed listener waits before listening again, by how long it
// has been failing: 0.5 s in the first 30 s, 5 s until 90 s, 30 s afterwards.
std::chrono::milliseconds restart_delay(std::chrono::seconds failing_for);

class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port and starts serving.
    static Result<std::unique_ptr<Server>> start(Options options, Handler handler);

    uint16_t port() const;
    // Stops accepting, cuts open connections and waits for running handlers.
    void stop();

    // Connections open now (accepted and not yet closed), for leak checks.
    size_t open_connections() const;

    // Tests: the listener fails as if accepting had (the restart then runs as for a real failure).
    void fail_listener(std::string reason);

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The admission every loopback server uses unless it brings its own: the
// caller must be a loopback process of this Unix user; otherwise 403.
std::optional<Response> admit_this_user(const Request& request);

}  // namespace brek::http_server
