// The pool, the text preparation, the vote and the decision.

#include "topic_tags_core/topic_tags_core.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brek::topic_tags_core {

namespace {

#include "topic_tags_core/pool.inc"

constexpr size_t kContextChars = 300;
constexpr size_t kBodyChars = 600;

std::string collapse(std::string_view text) {
    std::string out;
    for (auto w : text::unicode_words(text)) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

std::string first_chars(const std::string& text, size_t n) {
    std::u32string chars = text::to_utf32(text);
    if (chars.size() <= n) return text;
    chars.resize(n);
    return text::from_utf32(chars);
}

}  // namespace

std::string_view pool_text() {
    return std::string_view(kPool, sizeof(kPool) - 1);
}

Result<std::vector<Example>> parse_pool(std::string_view text) {
    std::vector<Example> out;
    size_t number = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (text::trim_unicode(line).empty()) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return fail(fmt::format("pool line {} has no tab", number));
        const std::string_view name = line.substr(0, tab);
        auto it = std::find(kNames.begin(), kNames.end(), name);
        if (it == kNames.end()) return fail(fmt::format("pool line {}: unknown class {}", number, name));
        out.push_back({uint32_t(it - kNames.begin()), std::string(text::trim_unicode(line.substr(tab + 1)))});
    }
    return out;
}

std::optional<std::string> clean_line(std::string_view text) {
    std::string_view t = text::trim_unicode(text);
    if (t.ends_with("]"))
        if (const size_t at = t.rfind("[stt:"); at != std::string_view::npos)
            t = text::trim_end_unicode(t.substr(0, at));
    std::string out = collapse(t);
    if (out.empty()) return std::nullopt;
    return out;
}

std::string context_text(std::string_view text) {
    return first_chars(collapse(text), kContextChars);
}

std::pair<std::string, std::string> row_text(std::string_view title, std::string_view body) {
    return {collapse(title), first_chars(collapse(body), kBodyChars)};
}

float dot(std::span<const float> a, std::span<const float> b) {
    float s = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

Scores knn_scores(std::span<const float> query, const std::vector<std::vector<float>>& vectors,
                  std::span<const uint32_t> topics, size_t k) {
    const size_t n = std::min(vectors.size(), topics.size());
    std::vector<std::pair<float, uint32_t>> scored;
    scored.reserve(n);
    for (size_t i = 0; i < n; ++i) scored.emplace_back(dot(query, vectors[i]), topics[i]);
    // Scores compared in the total order of floats, so a NaN cannot break the selection.
    auto higher = [](const auto& a, const auto& b) {
        return std::strong_order(a.first, b.first) == std::strong_ordering::greater;
    };
    const size_t keep = std::min(k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + ptrdiff_t(keep), scored.end(), higher);
    Scores out{};
    for (size_t i = 0; i < keep; ++i)
        if (scored[i].second < kTopics) out[scored[i].second] += scored[i].first;
    return out;
}

std::optional<std::string_view> decide(const Scores& own, const Scores& context) {
    size_t best = 0;
    for (size_t i = 1; i < 7; ++i)
        if (own[i] > own[best]) best = i;
    if (own[7] > own[best]) return std::nullopt;
    size_t pick = 0;
    for (size_t i = 1; i < 7; ++i)
        if (own[i] + context[i] > own[pick] + context[pick]) pick = i;
    return kNames[pick];
}

}  // namespace brek::topic_tags_core
