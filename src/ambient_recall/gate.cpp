// The decision machinery: candidates scored, de-duplicated, gated and cut.

#include "ambient_recall/ambient_recall.h"

#include "base/log.h"
#include "session_target/unicode.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brek::ambient_recall {

namespace {

constexpr const char* kLog = "brek_core::ambient_recall";
constexpr float kDuplicate = 0.9f;
constexpr size_t kPool = 12;
constexpr double kOldDays = 60.0;
constexpr float kRelated = 0.6f;
constexpr float kMargin = 0.04f;
constexpr float kNovelty = 0.15f;

float dot(const float* a, const float* b, size_t n) {
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

float floor_for(const Cand& c, float fresh, float old) { return c.age > kOldDays ? old : fresh; }

float novelty(const Vec& v, const std::vector<Vec>& recent) {
    float d = 0;
    bool any = false;
    for (const auto& r : recent)
        if (auto s = equal_sim(v, r); s && !v.empty()) {
            d = any ? std::max(d, *s) : *s;
            any = true;
        }
    return std::max(0.0f, 1.0f - (any ? d : 0.0f));
}

bool by_blended(const Cand& a, const Cand& b) { return a.blended > b.blended; }

}  // namespace

float prefix_sim(const Vec& a, const Vec& b) {
    if (a.empty() || b.empty()) return 0;
    return dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::optional<float> equal_sim(const Vec& a, const Vec& b) {
    if (a.size() != b.size()) return std::nullopt;
    return dot(a.data(), b.data(), a.size());
}

std::optional<Cand> make_cand(const Vec& message, Vec item, Store store, int64_t id, std::string_view title,
                              std::string_view project, std::optional<std::string_view> detail, double time,
                              double now) {
    const float raw = prefix_sim(message, item);
    auto hint = Hint::make(store, id, title, project, detail, time, raw);
    if (!hint) return std::nullopt;
    Cand c;
    c.hint = std::move(*hint);
    c.vector = std::move(item);
    c.age = std::max((now - time) / 86400.0, 0.0);
    c.raw = raw;
    c.blended = raw + float(0.15 * std::exp2(-c.age / 30.0));
    return c;
}

float median_rest(const std::vector<Cand>& c) {
    if (c.size() < 2) return 0;
    std::vector<float> scores;
    for (size_t i = 1; i < c.size(); ++i) scores.push_back(c[i].blended);
    std::sort(scores.begin(), scores.end());
    return scores[(scores.size() - 1) / 2];
}

std::vector<Cand> gate(std::vector<Cand> candidates, const std::vector<Vec>& recent, size_t limit, float fresh,
                       float old) {
    if (limit == 0) return {};
    std::stable_sort(candidates.begin(), candidates.end(), by_blended);
    std::vector<Cand> kept;
    for (auto& c : candidates) {
        if (kept.size() >= kPool) break;
        bool duplicate = false;
        for (const auto& k : kept)
            if (!c.vector.empty() && !k.vector.empty() && prefix_sim(c.vector, k.vector) >= kDuplicate) duplicate = true;
        if (!duplicate) kept.push_back(std::move(c));
    }
    if (kept.empty()) return {};
    const Cand& top = kept.front();
    const float top_floor = floor_for(top, fresh, old);
    float background = 0;
    if (kept.size() > 1) {
        std::optional<float> unrelated;
        for (size_t i = 1; i < kept.size(); ++i) {
            const bool related = !top.vector.empty() && !kept[i].vector.empty() &&
                                 prefix_sim(top.vector, kept[i].vector) >= kRelated;
            if (!related) unrelated = std::max(unrelated.value_or(-std::numeric_limits<float>::infinity()), kept[i].blended);
        }
        background = unrelated ? *unrelated : median_rest(kept);
    }
    const float top_novelty = novelty(top.vector, recent);
    const char* reason = top.raw < top_floor                     ? "floor"
                         : top.blended - background < kMargin     ? "margin"
                         : top_novelty < kNovelty                 ? "novelty"
                                                                  : "hint";
    log::info(kLog, "ambient_recall: {} top #{} raw {:.3f} floor {:.3f} blended {:.3f} background {:.3f} novelty {:.3f} "
                    "(n={}) -> {}",
              store_name(top.hint.store), top.hint.id, top.raw, top_floor, top.blended, background, top_novelty,
              kept.size(), reason);
    if (std::string_view(reason) != "hint") return {};
    const float m = median_rest(kept);
    std::vector<Cand> out;
    for (size_t i = 0; i < kept.size() && out.size() < limit; ++i) {
        const Cand& c = kept[i];
        if (i == 0 || (c.raw >= floor_for(c, fresh, old) && c.blended - m >= kMargin && novelty(c.vector, recent) >= kNovelty))
            out.push_back(c);
    }
    return out;
}

AnchorPick anchor_select(const Vec& message, const std::vector<Cand>& candidates, const AnchorMap& anchors, float floor) {
    AnchorPick pick;
    for (const auto& c : candidates) {
        auto it = anchors.find(c.hint.id);
        if (it == anchors.end()) continue;
        float d = -std::numeric_limits<float>::infinity();
        for (const auto& v : it->second)
            if (auto s = equal_sim(message, v)) d = std::max(d, *s);
        if (!std::isfinite(d)) continue;
        if (!pick.found || d > pick.best_sim) {
            pick.best_id = c.hint.id;
            pick.best_sim = d;
        }
        pick.found = true;
        if (d >= floor) {
            Hint h = c.hint;
            h.score = d;
            pick.hints.push_back(std::move(h));
        }
    }
    std::stable_sort(pick.hints.begin(), pick.hints.end(), [](const Hint& a, const Hint& b) { return a.score > b.score; });
    return pick;
}

std::vector<Hint> merge_anchor_hints(std::vector<Hint> hints, std::vector<Hint> pick, size_t limit) {
    std::vector<Hint> kept;
    auto add = [&](Hint& h) {
        for (const auto& k : kept)
            if (k.store == h.store && k.id == h.id) return;
        kept.push_back(std::move(h));
    };
    for (auto& h : pick) add(h);
    for (auto& h : hints) add(h);
    std::stable_sort(kept.begin(), kept.end(), [](const Hint& a, const Hint& b) { return a.score > b.score; });
    if (kept.size() > limit) kept.resize(limit);
    return kept;
}

std::vector<Cand> head_gate(std::vector<Cand> candidates, const Vec& message, size_t msg_chars,
                            const HeadSettings& settings) {
    if (!settings.head || candidates.empty()) return {};
    std::stable_sort(candidates.begin(), candidates.end(), [](const Cand& a, const Cand& b) { return a.raw > b.raw; });
    // The margin is measured against the median of the leading candidates.
    std::vector<float> leading;
    for (size_t i = 0; i < candidates.size() && i < kPool; ++i) leading.push_back(candidates[i].raw);
    const float median = recall_head::median(std::move(leading));
    std::vector<Cand> kept;
    for (size_t rank = 0; rank < candidates.size(); ++rank) {
        Cand& c = candidates[rank];
        recall_head::Features f;
        f.category = c.hint.extra.value_or("");
        f.rank = uint32_t(rank);
        f.age_days = c.age;
        f.msg_chars = uint32_t(std::min<size_t>(msg_chars, UINT32_MAX));
        f.n_cands = uint32_t(candidates.size());
        f.cos = c.raw;
        f.margin = c.raw - median;
        f.kind = settings.kind;
        f.is_research = c.hint.store == Store::Research;
        const float logit = settings.head->logit(message, c.vector, f);
        if (logit >= settings.threshold) kept.push_back(std::move(c));
    }
    log::info(kLog, "ambient_recall: head kept {} of {} (threshold {:.3f})", kept.size(), candidates.size(),
              settings.threshold);
    return kept;
}

std::vector<Hint> decide(std::vector<Cand> pooled, size_t limit) {
    std::stable_sort(pooled.begin(), pooled.end(), [](const Cand& a, const Cand& b) { return a.raw > b.raw; });
    std::vector<Hint> out;
    for (size_t i = 0; i < pooled.size() && i < limit; ++i) out.push_back(std::move(pooled[i].hint));
    return out;
}

}  // namespace brek::ambient_recall
