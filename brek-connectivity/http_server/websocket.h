#pragma once
// A server-side WebSocket on one accepted socket, for front doors that serve
// each connection on a thread of its own and must interleave reading with
// writing what other threads queued for the client. Boost.Beast does the
// upgrade and the framing; the socket stays under the caller's control: it can
// poll the descriptor, learn whether a message is already buffered, and read a
// message only once one has begun to arrive, so waiting for a request never
// blocks the writes queued meanwhile.

#include "base/error.h"
#include "http_server/http_server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brek::http_server::websocket {

struct Limits {
    size_t max_message = 8 * 1024 * 1024;   // a larger message (or frame) fails the read
    size_t max_request_head = 16 * 1024;    // the upgrade request's head
    // How long the upgrade may take to arrive, and how long a started
    // message may take to arrive whole.
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
};

// Looks at the upgrade request; a refusal text is answered with 403 and that body.
using CheckUpgrade = std::function<std::optional<std::string>(const Request&)>;

class Socket {
public:
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reads the upgrade request on `fd` (taken over and closed with the
    // socket), checks it and completes the handshake. `peer` and `local` are
    // the socket's addresses as the caller read them.
    static Result<std::unique_ptr<Socket>> accept(int fd, const peer_auth::SocketAddress& peer,
                                                  const peer_auth::SocketAddress& local, const Limits& limits,
                                                  const CheckUpgrade& check);

    int fd() const;
    // True when bytes of the next message are already read from the socket.
    bool has_buffered() const;

    enum class Kind {
        Text,    // `text` holds the message
        Binary,  // dropped by most callers
        Close,   // the peer closed; `close_code` and `close_reason` when it sent them
        Error,   // `error` says why; the connection is unusable
    };
    struct Message {
        Kind kind = Kind::Error;
        std::string text;
        std::optional<uint16_t> close_code;
        std::string close_reason;
        std::string error;
        bool connection_closed = false;  // Error: the peer had already gone
    };
    // One whole message; pings are answered on the way. Call it when the
    // socket is readable or has_buffered(): it waits at most the read time-out
    // for the rest of a message that has begun.
    Message read();

    // One text frame. `timeout` bounds this write (at most the write time-out).
    Result<void> write_text(std::string_view text, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // A close frame without a code; errors are ignored.
    void close();

    struct Impl;

private:
    explicit Socket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Waits until `fd` or `wake` (when not negative) is readable, at most `limit`.
enum class Ready { Socket, Wake, Timeout };
Ready wait_readable(int fd, int wake, std::chrono::milliseconds limit);

}  // namespace brek::http_server::websocket
