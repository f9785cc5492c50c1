#pragma once
// The hub's pieces that its own files share: serving one connection, its
// writer, proving the peer, and the inbox reads of a catch-up.

#include "agent_inbox/agent_inbox.h"
#include "base/fd.h"
#include "mesh_hub/mesh_hub.h"

namespace brek::mesh {

void handle_connection(UniqueFd socket, Caller caller, std::string peer);
void run_writer(UniqueFd socket, outbox::Receiver<MeshResponse> receiver, outbox::Invalidation invalidation,
                std::string peer);

// Who is on the other end of an accepted loopback socket: its process and the
// session its pane proves. An error for a peer that is not this Unix user or
// that claims a session its pane does not back (the connection is then closed unread).
Result<Caller> prove_peer(int fd);

// The newest inbox row id (0 for an empty inbox).
Result<int64_t> inbox_head_id();
// At most 32 rows with since < id <= head addressed to the subscriber, oldest first (the
// caller filters kinds, so that skipped rows still move its cursor on).
Result<std::vector<agent_inbox::InboxEntry>> inbox_catchup_page(int64_t since, int64_t head,
                                                                std::optional<int64_t> session_id,
                                                                const std::string& session, const std::string& machine);

struct FocusTarget {
    std::optional<int64_t> session_id;
    std::string session;
    std::string machine;
};
FocusTarget resolve_focus_target(std::optional<int64_t> session_id, const std::string& session,
                                 const std::optional<std::string>& machine);

namespace detail {
void reset_subscribers_for_tests();
}

}  // namespace brek::mesh
