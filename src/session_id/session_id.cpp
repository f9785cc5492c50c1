#include "session_id/session_id.h"

#include <charconv>

namespace brek::session_id {

std::string SessionId::mirror_key() const { return "db-" + std::to_string(value); }

std::optional<SessionId> from_mirror_key(std::string_view key) {
    constexpr std::string_view prefix = "db-";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    if (key.empty() || key.front() == '+' || key.front() == '-') return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
    return SessionId(v);
}

}  // namespace brek::session_id
