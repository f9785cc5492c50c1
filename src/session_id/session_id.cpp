#include "session_id/session_id.h"

#include <charconv>

namespace brek::session_id {

std::string SessionId::mirror_key() const { return "db-" + std::to_string(value); }

std::optional<SessionId> from_mirror_key(std::string_view key) {
    constexpr std::string_view prefix = "db-";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    // An explicit sign is allowed ("db-+7"); only a positive id names a row.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || key.front() == '+') return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    if (ec != std::errc() || ptr != key.data() + key.size() || v <= 0) return std::nullopt;
    return SessionId(v);
}

}  // namespace brek::session_id
