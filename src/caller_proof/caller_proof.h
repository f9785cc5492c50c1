#pragma once
// Proving who calls a local server: the calling process (this Unix user's,
// found from a loopback TCP peer through /proc/net/tcp and /proc/PID/fd, or
// from SO_PEERCRED), the BREK_SESSION_ID in its environment or its nearest
// ancestor's, and the check that it really runs under that session's pane on
// Brek's own tmux server. Every front door hands its handlers this proven
// caller, never an id the caller merely claims.

#include "base/error.h"
#include "peer_auth/peer_auth.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brek::caller_proof {

struct ProvenCaller {
    pid_t pid = 0;                      // the calling process
    std::optional<int64_t> session_id;  // the session whose pane it runs in, when proven
    // Set when the process claims a session that its pane does not prove: the
    // whole sentence a refusal gives.
    std::optional<std::string> false_claim;
};

// A loopback TCP caller. Fails when no process of this user holds the calling end.
Result<ProvenCaller> prove_tcp(const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local);

// A process already known (a Unix-socket peer's SO_PEERCRED pid).
Result<ProvenCaller> prove_process(pid_t pid);

// The sentence refusing a caller that names `claimed` while the connection proves `caller`.
std::string refusal(int64_t claimed, const ProvenCaller& caller);

namespace detail {
void clear_cache();
}  // namespace detail

}  // namespace brek::caller_proof
