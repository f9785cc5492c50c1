#pragma once
// The agent session tools: what an agent may do to sessions through the tool
// server (start, verify, resume, find, name, message, interrupt, close and
// control them) and the rules they share about machines, callers and Managers.
//
// Every tool here acts for the caller the tool server proved from the
// connection (the calling process and its pane), never for an id the call's
// arguments claim: `from_session_id` and `from_id` in the arguments are not read.

#include <cstdint>
#include <optional>
#include <string>

namespace brek::session_tools {

// Who calls a tool, as the tool server proved it.
struct Caller {
    // The calling agent session (its canonical id), when its pane proves one.
    std::optional<int64_t> session_id;
    // Set only for a call that a proven fleet peer relayed: that peer's fleet name.
    std::optional<std::string> origin_machine;

    bool relayed() const;
    static Caller session(int64_t id) { return Caller{id, std::nullopt}; }
    static Caller peer(std::string machine) { return Caller{std::nullopt, std::move(machine)}; }
    // The application itself (flat interface): no session, not relayed.
    static Caller app() { return Caller{}; }
};

}  // namespace brek::session_tools
