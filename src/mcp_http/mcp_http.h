#pragma once
// The tool server's front door: coding agents in tmux panes reach the core's
// tool handler over loopback HTTP (POST /mcp, /mcp/<category>), with a
// liveness probe (GET /health?nonce=...) and a CORS preflight. Every call is
// stamped with the caller the connection proves (caller_proof); a header or
// argument naming another session is refused.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::mcp_http {

inline constexpr uint16_t kDefaultPort = 54322;

struct Options {
    uint16_t port = kDefaultPort;  // 0: any free port (tests)
    // The core's tool handler: request text and category in, answer text or none out.
    std::function<std::optional<std::string>(const std::string& request, const std::string& category)> handle;
};

// Starts the one front door of this process (a second start replaces the first).
Result<void> start(Options options = {});
void stop();
// The port it listens on; 0 when stopped.
uint16_t port();
// Connections open now (tests check that none is left behind).
size_t open_connections();

// The text that tells this process apart from an earlier one on the same port.
std::string epoch();

namespace detail {
// Tests: the listener fails as if accepting had; it restarts as after a real failure.
void fail_listener(std::string reason);
}  // namespace detail

}  // namespace brek::mcp_http
