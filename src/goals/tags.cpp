#include "goals/tags.h"

#include "base/text.h"

#include <algorithm>

namespace brek::goals {

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    for (const auto& raw : tags) {
        std::string t = text::trim(raw);
        t.erase(0, t.find_first_not_of('#') == std::string::npos ? t.size() : t.find_first_not_of('#'));
        t = text::ascii_lower(t);
        std::string joined, piece;
        auto flush = [&] {
            if (piece.empty()) return;
            if (!joined.empty()) joined += '-';
            joined += piece;
            piece.clear();
        };
        for (char c : t) {
            if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') flush();
            else piece += c;
        }
        flush();
        const bool plain = std::all_of(joined.begin(), joined.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (joined.empty() || joined.size() > kMaxTagBytes || !plain) continue;
        if (std::find(kept.begin(), kept.end(), joined) != kept.end()) continue;
        kept.push_back(std::move(joined));
    }
    if (kept.size() > kMaxTags) kept.resize(kMaxTags);
    return kept;
}

std::vector<std::string> split_tags(const std::optional<std::string>& stored) {
    std::vector<std::string> out;
    if (!stored) return out;
    size_t start = 0;
    while (start <= stored->size()) {
        const auto comma = stored->find(',', start);
        const auto end = comma == std::string::npos ? stored->size() : comma;
        if (end > start) out.push_back(stored->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> join_tags(const std::vector<std::string>& tags) {
    if (tags.empty()) return std::nullopt;
    std::string out;
    for (const auto& t : tags) {
        if (!out.empty()) out += ',';
        out += t;
    }
    return out;
}

}  // namespace brek::goals
