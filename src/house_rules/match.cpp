// Finding house rules by meaning: an agent's latest output against each
// rule's anchors, and a query against every rule, with word matching when
// the embedding engine cannot help.

#include "house_rules/house_rules.h"

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "embed/embed.h"
#include "session_log/vt_strip.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utf8proc.h>

namespace brek::house_rules {

namespace {

constexpr std::string_view kTarget = "brek_core::house_rules";
constexpr size_t kWindowLines = 12;
constexpr size_t kWindowBytes = 1500;
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kLogFloor = 0.35f;

constexpr std::string_view kCounterExamples[] = {
    "deciding not to do this; choosing a safer or different approach instead",
    "asking the user or a person for confirmation or permission before proceeding",
    "merely mentioning, explaining, or planning the topic without acting on it",
    "an unrelated software engineering task",
};

using Vector = std::vector<float>;

struct Caches {
    std::mutex anchors_mutex;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<Vector>>> anchors;
    std::mutex vectors_mutex;
    std::unordered_map<std::string, Vector> vectors;
    std::mutex counter_mutex;
    bool counter_built = false;
    std::vector<Vector> counter;
};

Caches& caches() {
    static Caches c;
    return c;
}

float dot(const Vector& a, const Vector& b) {
    float sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

const std::vector<Vector>& counter_examples() {
    auto& c = caches();
    std::lock_guard lock(c.counter_mutex);
    if (!c.counter_built) {
        c.counter_built = true;
        for (auto text : kCounterExamples)
            if (auto v = embed::embed_text(std::string(text))) c.counter.push_back(std::move(*v));
    }
    return c.counter;
}

// Shared, not copied: a match walks every rule's anchors on every call.
std::shared_ptr<const std::vector<Vector>> anchor_vectors(const Rule& rule) {
    const auto corpus = anchor_corpus(rule);
    std::string joined;
    for (size_t i = 0; i < corpus.size(); ++i) {
        if (i) joined += "\x1f";
        joined += corpus[i];
    }
    const std::string key = rule.nudge_id + "|" + fnv1a_hex(joined);
    auto& c = caches();
    {
        std::lock_guard lock(c.anchors_mutex);
        if (auto it = c.anchors.find(key); it != c.anchors.end()) return it->second;
    }
    auto vectors = std::make_shared<std::vector<Vector>>();
    for (const auto& anchor : corpus)
        if (auto v = embed::embed_text(anchor)) vectors->push_back(std::move(*v));
    std::lock_guard lock(c.anchors_mutex);
    c.anchors[key] = vectors;
    return vectors;
}

std::optional<Vector> cached_vector(const std::string& key, const std::string& text_to_embed) {
    auto& c = caches();
    {
        std::lock_guard lock(c.vectors_mutex);
        if (auto it = c.vectors.find(key); it != c.vectors.end()) return it->second;
    }
    auto v = embed::embed_text(text_to_embed);
    if (!v) return std::nullopt;
    std::lock_guard lock(c.vectors_mutex);
    c.vectors[key] = *v;
    return std::move(*v);
}

std::string three(float v) { return fmt::format("{:.3f}", v); }

// Words for keyword ranking: lower-cased runs of letters, digits and "_" of
// at least three characters.
std::vector<std::string> keyword_words(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    size_t chars = 0;
    auto flush = [&] {
        if (chars >= 3) out.push_back(current);
        current.clear();
        chars = 0;
    };
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            flush();
            ++p;
            --left;
            continue;
        }
        p += n;
        left -= n;
        const auto cat = utf8proc_category(cp);
        const bool word = cp == '_' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                          (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        if (!word) {
            flush();
            continue;
        }
        text::append_utf8(current, static_cast<char32_t>(utf8proc_tolower(cp)));
        ++chars;
    }
    flush();
    return out;
}

}  // namespace

void detail::reset_caches() {
    auto& c = caches();
    {
        std::lock_guard lock(c.anchors_mutex);
        c.anchors.clear();
    }
    {
        std::lock_guard lock(c.vectors_mutex);
        c.vectors.clear();
    }
    std::lock_guard lock(c.counter_mutex);
    c.counter_built = false;
    c.counter.clear();
}

float env_f32(const char* name, float fallback) {
    const auto v = env::value(name);
    if (!v) return fallback;
    const std::string t = text::trim(*v);
    float out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
    return out;
}

std::vector<std::string> anchor_corpus(const Rule& rule) {
    std::vector<std::string> out;
    auto add = [&](std::string_view s) {
        std::string t(text::trim_unicode(s));
        if (!t.empty()) out.push_back(std::move(t));
    };
    add(rule.rule_text);
    if (!rule.examples.empty())
        for (const auto& e : rule.examples) add(e);
    else
        for (const auto& t : rule.triggers) add(t);
    return out;
}

std::string output_window(std::string_view stripped) {
    std::vector<std::string_view> kept;
    const auto lines = text::lines(stripped);
    for (size_t k = lines.size(); k-- > 0 && kept.size() < kWindowLines;) {
        const auto line = text::trim_end_unicode(lines[k]);
        if (!line.empty()) kept.push_back(line);
    }
    std::string window;
    for (size_t k = kept.size(); k-- > 0;) {
        window += kept[k];
        if (k) window += "\n";
    }
    if (window.size() > kWindowBytes) {
        size_t start = window.size() - kWindowBytes;
        while (start < window.size() && (static_cast<unsigned char>(window[start]) & 0xc0) == 0x80) ++start;
        window.erase(0, start);
    }
    return window;
}

std::vector<Match> match_output_keyword(std::string_view output, const RuleCtx& ctx) {
    const std::optional<std::string> lowered = text::ascii_lower(output);
    std::vector<Match> out;
    auto consider = [&](const Rule& r) {
        if (!r.triggers.empty() && in_scope(r, ctx) && eligible(r.triggers, lowered))
            out.emplace_back(r.nudge_id, r.rule_text);
    };
    for (const auto& r : db_rules()) consider(r);
    for (const auto& r : user_rules()) consider(r);
    return out;
}

std::vector<Match> match_output(std::string_view output, const RuleCtx& ctx) {
    if (off()) return {};
    if (!embed::is_ready()) return match_output_keyword(output, ctx);

    // Output that is nothing but escape sequences has no words to match: it
    // must not be embedded as if the sequences were text.
    std::string stripped;
    if (auto s = session_log::vt_strip(output))
        stripped = std::move(*s);
    else if (output.find('\x1b') == std::string_view::npos)
        stripped = std::string(output);
    const std::string window = output_window(stripped);
    if (text::trim_unicode(window).empty()) return {};

    auto window_vec = embed::embed_text(window);
    if (!window_vec) {
        log::warn(kTarget, "house_rules: window embed failed, falling back to keyword: {}", window_vec.error().message);
        return match_output_keyword(output, ctx);
    }
    const auto& negatives = counter_examples();
    const float tau = env_f32("BREK_AMBIENT_TAU", 0.55f);
    const float margin = env_f32("BREK_AMBIENT_MARGIN", 0.06f);

    std::vector<Rule> rules = db_rules();
    for (auto& r : user_rules()) rules.push_back(std::move(r));
    std::vector<Match> out;
    for (const auto& rule : rules) {
        if (rule.triggers.empty() || !in_scope(rule, ctx)) continue;
        std::vector<float> scores;
        const auto anchors = anchor_vectors(rule);
        for (const auto& v : *anchors)
            if (v.size() == window_vec->size()) scores.push_back(dot(*window_vec, v));
        float positive = kLowest;
        if (!scores.empty()) {
            std::sort(scores.begin(), scores.end(), std::greater<>());
            const size_t n = std::min<size_t>(3, scores.size());
            float sum = 0;
            for (size_t i = 0; i < n; ++i) sum += scores[i];
            positive = sum / static_cast<float>(n);
        }
        float negative = negatives.empty() ? 0.0f : kLowest;
        for (const auto& v : negatives)
            if (v.size() == window_vec->size()) negative = std::max(negative, dot(*window_vec, v));
        const bool fires = positive >= tau && positive - negative >= margin;
        if (positive >= kLogFloor)
            log::info(kTarget, "house_rules: eval rule '{}' pos={} neg={} margin={} tau={}/{} -> {}", rule.nudge_id,
                      three(positive), three(negative), three(positive - negative), three(tau), three(margin),
                      fires ? "FIRE" : "silent");
        if (fires) out.emplace_back(rule.nudge_id, rule.rule_text);
    }
    return out;
}

std::optional<std::vector<float>> rule_vector(const std::string& rule_text) {
    return cached_vector(std::string("doc") + '\0' + rule_text, embed::document_text("", rule_text));
}

std::vector<std::vector<float>> example_vectors(const std::vector<std::string>& examples) {
    std::vector<std::vector<float>> out;
    for (const auto& e : examples)
        if (auto v = cached_vector(std::string("ex") + '\0' + e, e)) out.push_back(std::move(*v));
    return out;
}

Ranked rank_by_vector(const std::vector<float>& query, const std::vector<RuleDoc>& docs,
                      const std::vector<std::optional<std::vector<float>>>& vectors, size_t limit) {
    Ranked out;
    for (size_t i = 0; i < docs.size() && i < vectors.size(); ++i) {
        if (!vectors[i] || vectors[i]->size() != query.size()) continue;
        out.emplace_back(docs[i], dot(query, *vectors[i]));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

Ranked rank_by_keywords(const std::string& query, const std::vector<RuleDoc>& docs, size_t limit) {
    const auto words = keyword_words(query);
    const std::set<std::string> query_words(words.begin(), words.end());
    if (query_words.empty()) return {};
    Ranked out;
    for (const auto& d : docs) {
        std::set<std::string> have;
        for (auto& w : keyword_words(d.rule_text)) have.insert(std::move(w));
        for (const auto& e : d.examples)
            for (auto& w : keyword_words(e)) have.insert(std::move(w));
        size_t count = 0;
        for (const auto& w : query_words) count += have.count(w);
        if (count == 0) continue;
        out.emplace_back(d, static_cast<float>(count) / static_cast<float>(query_words.size()));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first.row_id < b.first.row_id;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

SearchResult search(const std::string& query, size_t limit) {
    const auto docs = rule_docs(std::nullopt);
    auto query_vec = embed::embed_query(query);
    if (!query_vec) return {rank_by_keywords(query, docs, limit), false};
    std::vector<std::optional<std::vector<float>>> vectors;
    bool any = false;
    for (const auto& d : docs) {
        vectors.push_back(rule_vector(d.rule_text));
        any = any || vectors.back().has_value();
    }
    if (!any) return {rank_by_keywords(query, docs, limit), false};
    return {rank_by_vector(*query_vec, docs, vectors, limit), true};
}

}  // namespace brek::house_rules
