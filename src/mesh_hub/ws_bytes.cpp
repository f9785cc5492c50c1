#include "mesh_hub/ws_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace brek::mesh::ws_bytes {

std::string_view frame_type(std::string_view text) {
    constexpr std::string_view kPrefix = R"({"type":")";
    if (!text.starts_with(kPrefix)) return "?";
    auto rest = text.substr(kPrefix.size());
    auto quote = rest.find('"');
    if (quote == std::string_view::npos || quote > 40) return "?";
    return rest.substr(0, quote);
}

void TypeBytes::add(std::string_view text) {
    auto& [bytes, frames] = m_counts[std::string(frame_type(text))];
    bytes += text.size();
    frames += 1;
}

std::optional<std::string> TypeBytes::report(std::chrono::steady_clock::time_point now, std::string_view peer,
                                             size_t types) {
    double elapsed = now > m_since ? std::chrono::duration<double>(now - m_since).count() : 0.0;
    if (elapsed < 60) return std::nullopt;
    uint64_t total = 0;
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(m_counts.begin(), m_counts.end());
    for (const auto& [type, counts] : rows) total += counts.first;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.first != b.second.first ? a.second.first > b.second.first : a.first < b.first;
    });
    std::string listed;
    for (size_t i = 0; i < rows.size() && i < types; ++i)
        listed += fmt::format("{}{}={}/{}", i ? " " : "", rows[i].first, rows[i].second.first, rows[i].second.second);
    double kbps = double(total) * 8 / elapsed / 1000;
    std::string line = fmt::format("mesh-ws bytes {} {:.0f}s: total={} ({:.1f} kbps) {}", peer, elapsed, total, kbps, listed);
    m_counts.clear();
    m_since = now;
    return line;
}

}  // namespace brek::mesh::ws_bytes
