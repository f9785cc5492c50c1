#include "notes/notes.h"

#include "embed/embed.h"
#include "note_assets/note_assets.h"
#include "notes/unicode.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <map>
#include <unordered_map>

namespace brek::notes {

namespace {

constexpr float kFloor = 0.2f;
constexpr float kSmallFloor = 0.78f;
constexpr float kSmallGap = 0.03f;
constexpr size_t kFew = 12;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Kept out of line: inlined into the search its sum spills to memory on every step.
[[gnu::noinline]] float dot_bytes(const std::vector<float>& q, const uint8_t* bytes, size_t floats) {
    const size_t n = std::min(q.size(), floats);
    thread_local std::vector<float> values;
    values.resize(n);
    std::memcpy(values.data(), bytes, n * 4);
    if constexpr (std::endian::native == std::endian::big)
        for (auto& v : values) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += q[i] * values[i];
    return s;
}

// The median in IEEE total order, by selection rather than a full sort.
float median_of(std::vector<float> v) {
    const auto before = [](float a, float b) { return std::strong_order(a, b) < 0; };
    const size_t n = v.size(), mid = n / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end(), before);
    const float upper = v[mid];
    if (n % 2) return upper;
    const float lower = *std::max_element(v.begin(), v.begin() + long(mid), before);
    return (lower + upper) / 2.0f;
}

}  // namespace

float match_cutoff(std::vector<float> scores) {
    if (scores.size() < kFew) return kFloor;
    const float m = median_of(scores);
    for (auto& s : scores) s = std::fabs(s - m);
    const float mad = median_of(std::move(scores));
    if (mad <= 1.1920929e-7f) return kFloor;
    return std::max(m + mad * 4.4477997f, kFloor);
}

std::set<std::string> best_of(const std::vector<std::pair<std::string, float>>& scores) {
    std::set<std::string> out;
    if (scores.empty()) return out;
    float top = scores.front().second;
    for (const auto& [id, s] : scores) top = std::max(top, s);
    for (const auto& [id, s] : scores)
        if (s >= top - 0.005f) out.insert(id);
    return out;
}

bool small_keep(std::string_view id, const std::set<std::string>& note_best, const std::set<std::string>& candidate_best,
                float score, float top) {
    if (score < kSmallFloor) return false;
    if (score >= top - kSmallGap) return true;
    if (candidate_best.contains(std::string(id))) return true;
    for (const auto& b : candidate_best)
        if (note_best.contains(b)) return true;
    return false;
}

std::optional<float> similarity(const Basis& a, const Basis& b) {
    std::optional<float> best;
    auto take = [&](float s) { best = best ? std::max(*best, s) : s; };
    if (a.text && b.text) take(dot(*a.text, *b.text));
    if (b.text)
        for (const auto& p : a.pictures) take(dot(p, *b.text) * 1.0452f + 0.0823f);
    if (a.text)
        for (const auto& p : b.pictures) take(dot(p, *a.text) * 1.0452f + 0.0823f);
    return best;
}

std::optional<std::string> match_expression(std::string_view query) {
    std::string out;
    size_t terms = 0;
    for (const auto& word : unicode::alnum_runs(query)) {
        if (word.size() < 2) continue;
        out += (out.empty() ? "\"" : " \"") + unicode::encode(unicode::lower(word)) + "\"*";
        if (++terms == 8) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Result<json> search_in(const Folder& folder, std::string_view query, int64_t limit) {
    auto conn = BREK_TRY(open_index(folder));
    std::vector<std::string> by_words;
    if (const auto expr = match_expression(query)) {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY bm25(notes_fts, 0.0, 3.0, 1.0) LIMIT 50"));
        BREK_TRY_VOID(stmt.bind(1, *expr));
        for (;;) {
            auto row = stmt.step();
            if (!row || !*row) break;
            by_words.push_back(stmt.text(0));
        }
    }
    std::vector<std::pair<std::string, float>> by_meaning;
    bool meaning_ran = false;
    if (embed::is_ready()) {
        if (auto qv = embed::embed_text("task: search result | query: " + std::string(query))) {
            // Scores straight from the stored bytes; a note's id is copied once per run of its chunks.
            std::vector<std::string> chunk_notes;
            std::vector<std::pair<size_t, float>> chunk_scores;
            auto stmt = BREK_TRY(conn.prepare("SELECT note_id, vec FROM chunks WHERE vec_model = ?1 AND vec IS NOT NULL"));
            BREK_TRY_VOID(stmt.bind(1, kTextTag));
            for (;;) {
                auto row = stmt.step();
                if (!row || !*row) break;
                const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), 0));
                const int id_len = sqlite3_column_bytes(stmt.raw(), 0);
                const std::string_view note(id ? id : "", size_t(id_len));
                if (chunk_notes.empty() || chunk_notes.back() != note) chunk_notes.emplace_back(note);
                const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.raw(), 1));
                const size_t floats = size_t(sqlite3_column_bytes(stmt.raw(), 1)) / 4;
                chunk_scores.emplace_back(chunk_notes.size() - 1, dot_bytes(*qv, bytes, floats));
            }
            std::vector<float> all;
            all.reserve(chunk_scores.size());
            for (const auto& c : chunk_scores) all.push_back(c.second);
            const float cutoff = match_cutoff(std::move(all));
            std::unordered_map<std::string, float> best;
            std::vector<std::string> order;
            for (const auto& [note, score] : chunk_scores) {
                if (score < cutoff) continue;
                const std::string& id = chunk_notes[note];
                auto [it, fresh] = best.emplace(id, score);
                if (fresh)
                    order.push_back(id);
                else
                    it->second = std::max(it->second, score);
            }
            for (const auto& id : order) by_meaning.emplace_back(id, best[id]);
            std::stable_sort(by_meaning.begin(), by_meaning.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            meaning_ran = true;
        }
    }

    struct Fused {
        float score = 0.0f;
        bool words = false;
        std::optional<float> meaning;
    };
    std::map<std::string, Fused> fused;
    for (size_t i = 0; i < by_words.size(); ++i) {
        auto& f = fused[by_words[i]];
        f.score += 1.0f / float(60 + i + 1);
        f.words = true;
    }
    for (size_t i = 0; i < by_meaning.size(); ++i) {
        auto& f = fused[by_meaning[i].first];
        f.score += 1.0f / float(60 + i + 1);
        f.meaning = by_meaning[i].second;
    }
    std::vector<std::pair<std::string, Fused>> ranked(fused.begin(), fused.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
    if (limit >= 0 && ranked.size() > size_t(limit)) ranked.resize(size_t(limit));

    json hits = json::array();
    auto stmt = BREK_TRY(conn.prepare("SELECT title, body FROM notes WHERE id = ?1"));
    for (const auto& [id, f] : ranked) {
        stmt.reset();
        BREK_TRY_VOID(stmt.bind(1, id));
        if (!BREK_TRY(stmt.step())) continue;  // gone meanwhile: it still used up its place
        const std::string title = stmt.text(0);
        hits.push_back(json{{"id", id},
                            {"title", title},
                            {"snippet", snippet(stmt.text(1), title)},
                            {"score", f.score},
                            {"words", f.words},
                            {"meaning", f.meaning ? json(*f.meaning) : json(nullptr)}});
    }
    return json{{"query", query}, {"by_meaning", meaning_ran}, {"results", std::move(hits)}};
}

Result<json> search(std::string_view query, int64_t limit) { return search_in(root(), query, limit); }

Result<json> related_in(const Folder& folder, std::string_view id, int64_t limit) {
    auto conn = BREK_TRY(open_index(folder));
    std::map<std::string, std::vector<std::vector<float>>> pictures;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT note_id, vec FROM pictures WHERE vec_model = ?1 AND vec IS NOT NULL ORDER BY rowid"));
        BREK_TRY_VOID(stmt.bind(1, kPictureTag));
        for (;;) {
            auto row = stmt.step();
            if (!row || !*row) break;
            pictures[stmt.text(0)].push_back(from_blob(stmt.blob(1)));
        }
    }
    std::vector<Basis> bases;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT id, title, body, vec, vec_model FROM notes"));
        for (;;) {
            auto row = stmt.step();
            if (!row || !*row) break;
            Basis b{stmt.text(0), stmt.text(1), {}, std::nullopt};
            if (!stmt.is_null(3) && stmt.text(4) == kTextTag && !note_assets::is_picture_only(stmt.text(2), 4))
                b.text = from_blob(stmt.blob(3));
            if (auto p = pictures.find(b.id); p != pictures.end()) b.pictures = p->second;
            if (b.text || !b.pictures.empty()) bases.push_back(std::move(b));
        }
    }
    const auto self = std::find_if(bases.begin(), bases.end(), [&](const Basis& b) { return b.id == id; });
    if (self == bases.end()) return json{{"id", id}, {"ready", false}, {"related", json::array()}, {"pictures", 0}};
    const Basis& me = *self;
    const char* basis = me.text && me.pictures.empty() ? "text" : (!me.text && !me.pictures.empty() ? "pictures" : "both");

    struct Candidate {
        size_t index;
        float score;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < bases.size(); ++i) {
        if (&bases[i] == &me) continue;
        if (auto s = similarity(me, bases[i])) candidates.push_back({i, *s});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    const bool few = candidates.size() < kFew;
    std::vector<float> scores;
    std::vector<std::pair<std::string, float>> mine;
    for (const auto& c : candidates) {
        scores.push_back(c.score);
        mine.emplace_back(bases[c.index].id, c.score);
    }
    const float cutoff = match_cutoff(scores);
    const float top = candidates.empty() ? 0.0f : candidates.front().score;
    const auto my_best = best_of(mine);

    json related = json::array();
    for (size_t k = 0; k < candidates.size() && (limit < 0 || k < size_t(limit)); ++k) {
        const auto& c = candidates[k];
        const Basis& other = bases[c.index];
        bool strong = false;
        if (few) {
            std::vector<std::pair<std::string, float>> theirs;
            for (size_t j = 0; j < bases.size(); ++j) {
                if (j == c.index) continue;
                if (auto s = similarity(other, bases[j])) theirs.emplace_back(bases[j].id, *s);
            }
            strong = small_keep(id, my_best, best_of(theirs), c.score, top);
        } else {
            strong = c.score >= cutoff;
        }
        related.push_back(json{{"id", other.id}, {"title", other.title}, {"score", c.score}, {"strong", strong}});
    }
    json cut = few ? json{{"floor", 0.78}, {"gap", 0.03}} : json(cutoff);
    return json{{"id", id},      {"ready", true},
                {"basis", basis}, {"cutoff", cut},
                {"pictures", me.pictures.size()}, {"related", std::move(related)}};
}

Result<json> related(std::string_view id, int64_t limit) { return related_in(root(), id, limit); }

}  // namespace brek::notes
