#pragma once
// A registry row id as a type of its own, so a session id is never mistaken
// for a project id or a count, with the key under which its terminal is mirrored.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_id {

struct SessionId {
    int64_t value = 0;

    constexpr explicit SessionId(int64_t v = 0) : value(v) {}
    auto operator<=>(const SessionId&) const = default;

    // "db-" followed by the number: how the mirror and the phone name a stored session's terminal.
    std::string mirror_key() const;
};

// The id inside a mirror key ("db-42" gives 42); nothing for any other text.
std::optional<SessionId> from_mirror_key(std::string_view key);

}  // namespace brek::session_id

namespace brek {
using session_id::SessionId;
}
