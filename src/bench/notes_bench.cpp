// Notes search over 5,000 notes (about 100,000 embedded chunks) beside its
// anchor, a bare FTS5 MATCH plus a plain dot-product loop over the same
// blobs; research search at 100,000 entries through the vector index beside
// its exact road; Markdown rendering beside bare cmark-gfm with the same
// extensions. Each pair runs in
// this process on the same data, and the ratios are printed.
// Goals: notes search p50 under 150 ms and within 1.5x its anchor; the index
// road at least 10x faster than exact; rendering at least 0.7x cmark-gfm.

#include "base/paths.h"
#include "embed/embed.h"
#include "markdown/markdown.h"
#include "notes/notes.h"
#include "research/research.h"
#include "session_db/session_db.h"
#include "tests/support/tiny_tokenizer.h"
#include "vector_bytes/vector_bytes.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double median_of_runs(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(ms_since(t0));
    }
    return p50(t);
}

std::vector<float> unit(std::mt19937& rng, size_t dim = 256) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    float s = 0;
    for (auto& x : v) s += (x = normal(rng)) * x;
    for (auto& x : v) x /= std::sqrt(s);
    return v;
}

sql::Blob blob_of(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[pick(rng)];
    return s;
}

// A fake in-process text model: deterministic raw values from the token ids.
embed::InprocHooks bench_hooks() {
    embed::InprocHooks h;
    h.init = [](const char*) -> int32_t { return 0; };
    h.dim = [] { return int32_t(768); };
    h.seq_len = [] { return int32_t(512); };
    h.is_ready = [] { return int32_t(1); };
    h.run = [](const int32_t* ids, size_t n, const int32_t*, size_t, float* out, size_t cap) -> int32_t {
        uint64_t seed = 1469598103934665603ull;
        for (size_t i = 0; i < n; ++i) seed = (seed ^ uint32_t(ids[i])) * 1099511628211ull;
        std::mt19937 rng{static_cast<uint32_t>(seed)};
        std::normal_distribution<float> normal;
        for (size_t i = 0; i < cap; ++i) out[i] = normal(rng);
        return 0;
    };
    return h;
}

int notes_part(const std::filesystem::path& folder, std::mt19937& rng, const std::vector<std::string>& words) {
    const size_t notes_n = 5000, sentences = 19;
    auto conn = notes::open_index(folder);
    if (!conn) return std::fprintf(stderr, "%s\n", conn.error().message.c_str()), 1;
    (void)conn->exec("PRAGMA synchronous=OFF");
    const auto t0 = Clock::now();
    for (size_t i = 0; i < notes_n; ++i) {
        std::string text = "# " + sentence(rng, words, 4) + "\n";
        for (size_t s = 0; s < sentences; ++s) text += sentence(rng, words, 9) + ". ";
        if (auto r = notes::index_text(*conn, "n" + std::to_string(i), text, 1, 1); !r)
            return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    }
    {
        (void)conn->exec("BEGIN");
        auto rows = conn->prepare("SELECT rowid FROM chunks");
        std::vector<int64_t> ids;
        while (rows && *rows->step()) ids.push_back(rows->int64(0));
        auto upd = conn->prepare("UPDATE chunks SET vec = ?1, vec_model = ?2 WHERE rowid = ?3");
        for (int64_t id : ids) {
            upd->reset();
            const std::string b = vector_bytes::from_floats(unit(rng));
            (void)upd->bind_all(blob_of(b), notes::kTextTag, id);
            (void)upd->run();
        }
        (void)conn->exec("COMMIT");
        std::printf("notes: %zu notes, %zu chunks embedded (set-up %.1f s)\n", notes_n, ids.size(), ms_since(t0) / 1000);
    }
    std::vector<std::string> queries;
    for (int i = 0; i < 21; ++i) queries.push_back(sentence(rng, words, 2));
    std::vector<double> ours, anchor;
    auto run_ours = [&](const std::string& q) {
        const auto t = Clock::now();
        auto r = notes::search_in(folder, q, 10);
        ours.push_back(ms_since(t));
        return r && (*r)["by_meaning"].get<bool>();
    };
    auto run_anchor = [&](const std::string& q) {
        const auto t = Clock::now();
        auto c = notes::open_index(folder);
        auto fts = c->prepare("SELECT id FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY bm25(notes_fts, 0.0, 3.0, 1.0) LIMIT 50");
        (void)fts->bind(1, *notes::match_expression(q));
        size_t hits = 0;
        while (*fts->step()) ++hits;
        const auto qv = *embed::embed_text("task: search result | query: " + q);
        auto vecs = c->prepare("SELECT note_id, vec FROM chunks WHERE vec_model = ?1 AND vec IS NOT NULL");
        (void)vecs->bind(1, notes::kTextTag);
        float best = -2;
        while (*vecs->step()) {
            const auto v = vector_bytes::to_floats(vecs->blob(1));
            float s = 0;
            for (size_t i = 0; i < std::min(v.size(), qv.size()); ++i) s += v[i] * qv[i];
            best = std::max(best, s);
        }
        anchor.push_back(ms_since(t));
        return hits + (best > -2 ? 0 : 1);
    };
    // Alternate which goes first, so neither profits from the other's warm caches.
    for (size_t i = 0; i < queries.size(); ++i) {
        if (i % 2) (void)run_anchor(queries[i]);
        if (!run_ours(queries[i])) return std::fprintf(stderr, "search failed\n"), 1;
        if (i % 2 == 0) (void)run_anchor(queries[i]);
    }
    const double a = p50(anchor), o = p50(ours);
    std::printf("notes search p50: %.1f ms; anchor (FTS5 MATCH + dot loop) p50: %.1f ms; ratio %.2f (goals: < 150 ms, <= 1.5)\n",
                o, a, o / a);
    return 0;
}

int research_part(std::mt19937& rng, const std::vector<std::string>& words) {
    const size_t n = 100'000;
    auto conn = session_db::memory_db();
    if (!conn || !research::create_table(*conn)) return std::fprintf(stderr, "research: cannot open\n"), 1;
    (void)conn->exec("PRAGMA synchronous=OFF");
    const auto t0 = Clock::now();
    (void)conn->exec("BEGIN");
    auto ins = conn->prepare("INSERT INTO research_cache (query, content, source, embedding) VALUES (?1, ?2, 'bench', ?3)");
    for (size_t i = 0; i < n; ++i) {
        ins->reset();
        const std::string b = research::embedding_to_blob(unit(rng));
        (void)ins->bind_all(sentence(rng, words, 5), sentence(rng, words, 20), blob_of(b));
        (void)ins->run();
    }
    (void)conn->exec("COMMIT");
    if (auto r = research::rebuild_vector_index(*conn); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    std::printf("research: %zu entries (set-up %.1f s)\n", n, ms_since(t0) / 1000);
    const std::string question = sentence(rng, words, 3);
    const auto qv = *embed::embed_text(question);
    (void)research::search(question, 10, std::nullopt);  // loads the index and caches the question
    const double index_ms = median_of_runs(21, [&] { (void)research::search(question, 10, std::nullopt); });
    const double exact_ms = median_of_runs(5, [&] { (void)research::search_exact(*conn, qv, 10, std::nullopt); });
    std::printf("research search p50: index road %.2f ms, exact road %.2f ms; exact/index %.1fx (goal >= 10x)\n",
                index_ms, exact_ms, exact_ms / index_ms);
    return 0;
}

void markdown_part(std::mt19937& rng, const std::vector<std::string>& words) {
    std::string md;
    for (int s = 0; s < 400; ++s) {
        md += "## " + sentence(rng, words, 3) + "\n\n";
        md += sentence(rng, words, 60) + " *" + sentence(rng, words, 2) + "* `code` [link](https://e.com).\n\n";
        md += "- " + sentence(rng, words, 8) + "\n- " + sentence(rng, words, 8) + "\n\n";
        md += "> " + sentence(rng, words, 20) + "\n\n```cpp\nint x = 1;\n```\n\n";
        md += "| a | b |\n|---|---|\n| " + sentence(rng, words, 2) + " | 2 |\n\n";
    }
    const double ours = median_of_runs(11, [&] { (void)markdown::render(md); });
    // The anchor: cmark-gfm alone with the same extensions and options, without our passes.
    cmark_gfm_core_extensions_ensure_registered();
    const double bare = median_of_runs(11, [&] {
        const int options = CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;
        cmark_parser* parser = cmark_parser_new(options);
        for (const char* name : {"table", "strikethrough", "tasklist", "tagfilter"})
            cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
        cmark_parser_feed(parser, md.data(), md.size());
        cmark_node* doc = cmark_parser_finish(parser);
        char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
        std::free(html);
        cmark_node_free(doc);
        cmark_parser_free(parser);
    });
    std::printf("markdown: %.0f KB rendered in %.2f ms, bare cmark-gfm %.2f ms; speed ratio %.2f (goal >= 0.7)\n",
                double(md.size()) / 1024, ours, bare, bare / ours);
}

}  // namespace

int main() {
    std::string dir = (paths::temp_dir() / "brek-notes-bench.XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ::setenv("BREK_MODEL_SERVICE", "off", 1);
    const std::filesystem::path model = std::filesystem::path(dir) / "model";
    std::filesystem::create_directories(model);
    testing::write_tiny_tokenizer(model);
    embed::set_inproc_hooks(bench_hooks());
    if (auto r = embed::init(model); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;

    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        const int len = 3 + int(rng() % 6);
        for (int k = 0; k < len; ++k) w += char('a' + rng() % 26);
        words.push_back(w);
    }
    int rc = notes_part(std::filesystem::path(dir) / "notes", rng, words);
    rc |= research_part(rng, words);
    markdown_part(rng, words);
    std::filesystem::remove_all(dir);
    return rc;
}
