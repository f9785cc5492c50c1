#include "embed/embed.h"

#include "embed/answers.h"
#include "embed/tokenizer.h"
#include "support/model_service_standin.h"
#include "support/temp_home.h"
#include "support/tiny_tokenizer.h"
#include "web_vectors/web_vectors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace brek {
namespace {

using testing::ModelServiceStandIn;
using testing::TempHome;
using testing::words;
using json = nlohmann::json;

// ---- tokenizer ---------------------------------------------------------------

std::vector<int32_t> encode(const std::string& file_json, const std::string& text,
                            embed::Tokenizer::Special special = embed::Tokenizer::Special::Skip) {
    auto tok = embed::Tokenizer::from_json(file_json);
    EXPECT_TRUE(tok) << tok.error().message;
    if (!tok) return {};
    auto enc = (*tok)->encode(text, special);
    EXPECT_TRUE(enc) << enc.error().message;
    return enc ? enc->ids : std::vector<int32_t>{};
}

TEST(Tokenizer, WordPieceSplitsLongestFirstAndAddsSpecialTokens) {
    json j = json::parse(testing::tiny_tokenizer_json());
    j["model"]["vocab"]["un"] = 9000;
    j["model"]["vocab"]["##aff"] = 9001;
    j["model"]["vocab"]["##able"] = 9002;
    EXPECT_EQ(encode(j.dump(), "UnAffable!", embed::Tokenizer::Special::Add),
              (std::vector<int32_t>{2, 9000, 9001, 9002, j["model"]["vocab"]["!"].get<int32_t>(), 3}));
    // A word that cannot be covered becomes one unknown token; added tokens match raw text.
    EXPECT_EQ(encode(j.dump(), "\xC3\xA9\xE2\x82\xAC [SEP]"), (std::vector<int32_t>{1, 3}));
}

TEST(Tokenizer, NormalisersUseUnicodeFormsAndCases) {
    const json bert = {
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "?"},
          {"vocab", {{"?", 0}, {"hello", 1}, {"\xE4\xB8\xAD", 2}, {"\xE6\x96\x87", 3}, {"\xCE\xB1\xCE\xB2", 4}}}}},
        {"normalizer", {{"type", "BertNormalizer"}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}}};
    // Accents stripped, Greek capitals lowered, each CJK character its own word.
    EXPECT_EQ(encode(bert.dump(), "H\xC3\xA9LLO\t\xCE\x91\xCE\x92\xE4\xB8\xAD\xE6\x96\x87"),
              (std::vector<int32_t>{1, 4, 2, 3}));
    const json nfkc = {{"model", {{"type", "WordPiece"}, {"unk_token", "?"}, {"vocab", {{"?", 0}, {"fi", 1}}}}},
                       {"normalizer", {{"type", "NFKC"}}}};
    EXPECT_EQ(encode(nfkc.dump(), "\xEF\xAC\x81"), (std::vector<int32_t>{1}));  // the ligature U+FB01
}

TEST(Tokenizer, BpeMergesByRankAndFallsBackToBytes) {
    const json j = {
        {"model",
         {{"type", "BPE"},
          {"byte_fallback", true},
          {"vocab",
           {{"l", 0}, {"o", 1}, {"w", 2}, {"lo", 3}, {"low", 4}, {"<0xC3>", 5}, {"<0xA9>", 6}, {"\xE2\x96\x81", 7}}},
          {"merges", {"l o", json::array({"lo", "w"})}}}},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
        {"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"behavior", "MergedWithNext"}}}};
    EXPECT_EQ(encode(j.dump(), "low \xC3\xA9"), (std::vector<int32_t>{4, 7, 5, 6}));
}

TEST(Tokenizer, UnigramTakesTheBestScoringSegmentation) {
    const json j = {
        {"model",
         {{"type", "Unigram"},
          {"unk_id", 0},
          {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"ab", -1.0}), json::array({"a", -2.0}),
                                 json::array({"b", -2.0}), json::array({"abc", -5.0}), json::array({"c", -1.0})})}}},
        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}};
    // "ab"+"c" scores -2, better than "abc" (-5) or "a"+"b"+"c" (-5); "x" is unknown.
    EXPECT_EQ(encode(j.dump(), "abc xx"), (std::vector<int32_t>{1, 5, 0}));
}

TEST(Tokenizer, RegexSplitRunsOnOniguruma) {
    const json j = {
        {"model", {{"type", "WordPiece"}, {"unk_token", "?"}, {"vocab", {{"?", 0}, {"ab", 1}, {"12", 2}, {"-", 3}}}}},
        {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "\\p{N}+"}}}, {"behavior", "Isolated"}}}};
    EXPECT_EQ(encode(j.dump(), "ab12-"), (std::vector<int32_t>{1, 2, 3}));
}

TEST(Tokenizer, RefusesFilesItCannotRead) {
    EXPECT_FALSE(embed::Tokenizer::from_json("not json"));
    auto r = embed::Tokenizer::from_json(R"({"model":{"type":"Transformer","vocab":{}}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown model type Transformer");
    EXPECT_FALSE(embed::Tokenizer::from_json(R"({"model":{"type":"BPE","vocab":{},"merges":["ab"]}})"));
    EXPECT_FALSE(embed::Tokenizer::from_json(
        R"({"model":{"type":"WordPiece","vocab":{}},"pre_tokenizer":{"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated"}})"));
}

// ---- engine ------------------------------------------------------------------

// The application's in-process embedder, as a test registers it.
std::atomic<int> g_inproc_runs{0};
std::atomic<bool> g_inproc_loaded{false};
embed::InprocHooks fake_hooks(int32_t dim = 768) {
    static int32_t s_dim;
    s_dim = dim;
    embed::InprocHooks h;
    h.init = [](const char*) -> int32_t {
        g_inproc_loaded = true;
        return 0;
    };
    h.dim = [] { return s_dim; };
    h.seq_len = [] { return int32_t(512); };
    h.is_ready = [] { return int32_t(g_inproc_loaded ? 1 : 0); };
    h.run = [](const int32_t* ids, size_t n, const int32_t*, size_t, float* out, size_t cap) -> int32_t {
        if (cap != 768) return 7;
        ++g_inproc_runs;
        const auto raw = ModelServiceStandIn::raw_for(std::vector<int32_t>(ids, ids + n));
        std::copy(raw.begin(), raw.end(), out);
        return 0;
    };
    return h;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        embed::detail::reset();
        g_inproc_runs = 0;
        g_inproc_loaded = false;
        ::unsetenv("BREK_MODEL_SERVICE");
        ::unsetenv("BREK_TEMBRA_DIR");
        m_home = std::make_unique<TempHome>();
        testing::write_tiny_tokenizer(*embed::model_dir());
        embed::detail::set_timing(
            {std::chrono::milliseconds(300), std::chrono::milliseconds(20), std::chrono::milliseconds(20), 60});
        embed::detail::set_clock([this] { return m_now.load(); });
    }
    void TearDown() override {
        m_service.reset();
        embed::detail::reset();
        ::unsetenv("BREK_MODEL_SERVICE");
        m_home.reset();
    }
    void start_service() { m_service = std::make_unique<ModelServiceStandIn>(); }
    std::vector<float> expected_for(const std::string& text) {
        return *embed::cut(ModelServiceStandIn::raw_for(embed::tokenize(text)->ids));
    }

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ModelServiceStandIn> m_service;
    std::atomic<uint64_t> m_now{1'000'000};
};

TEST(EngineCut, KeepsTheFirst256ValuesAtUnitLength) {
    std::vector<float> raw(768, 5.0f);
    std::fill(raw.begin(), raw.begin() + 256, 2.0f);
    auto v = embed::cut(raw);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 256u);
    for (float x : *v) EXPECT_FLOAT_EQ(x, 0.0625f);
    EXPECT_EQ(embed::cut(std::vector<float>(768, 0.0f)).error().message, "embed: zero vector");
    EXPECT_EQ(embed::cut(std::vector<float>(767, 1.0f)).error().message, "embed: got 767 dims, want 768");
    std::vector<float> nan(768, 1.0f);
    nan[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(embed::cut(nan).error().message, "embed: zero vector");
}

TEST(EngineForms, DocumentTitleIsItsWordsOrNone) {
    EXPECT_EQ(embed::document_text("  Hello \t  World  ", "body"), "title: Hello World | text: body");
    EXPECT_EQ(embed::document_text("   ", "x"), "title: none | text: x");
    EXPECT_EQ(embed::document_text("", ""), "title: none | text: ");
}

TEST_F(Engine, BeforeInitNothingEmbeds) {
    EXPECT_FALSE(embed::is_ready());
    EXPECT_EQ(embed::embed_text("x").error().message, "embed engine not initialised \u2014 call embed::init() first");
    EXPECT_EQ(embed::tokenize("x").error().message, "embed engine not initialised \u2014 call embed::init() first");
}

TEST_F(Engine, TextsArePaddedOnlyToTheirBucket) {
    start_service();
    ASSERT_TRUE(embed::init_default());
    auto e = embed::tokenize(words(63));  // 65 ids with [CLS] and [SEP]
    ASSERT_TRUE(e);
    ASSERT_EQ(e->ids.size(), 128u);
    EXPECT_EQ(e->ids[64], 3);
    EXPECT_EQ(std::count(e->mask.begin(), e->mask.end(), 0), 63);
    EXPECT_EQ(std::count(e->ids.begin() + 65, e->ids.end(), 0), 63);
    EXPECT_EQ(*embed::token_bucket(""), 64u);
    e = embed::tokenize(words(598));
    ASSERT_EQ(e->ids.size(), 512u);
    EXPECT_EQ(e->ids.back(), 3);  // cut inside, the closing special token kept
    EXPECT_EQ(std::count(e->mask.begin(), e->mask.end(), 1), 512);
}

TEST_F(Engine, ServiceBackendEmbedsAndBatchesBucketByBucket) {
    start_service();
    ASSERT_TRUE(embed::init_default());
    EXPECT_EQ(embed::detail::backend(), embed::detail::Backend::Service);
    auto v = embed::embed_text("hello there");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, expected_for("hello there"));
    EXPECT_EQ(m_service->requests("embed").back()["priority"], "interactive");

    const std::vector<std::string> texts{words(100), "ab", words(70), "cd"};
    auto batch = embed::embed_batch(texts);
    ASSERT_TRUE(batch) << batch.error().message;
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*batch)[i], expected_for(texts[i])) << i;
    const auto reqs = m_service->requests("embed");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1]["seq"], 64);
    EXPECT_EQ(reqs[1]["n"], 2);
    EXPECT_EQ(reqs[2]["seq"], 128);
    EXPECT_EQ(reqs[2]["priority"], "bulk");
}

TEST_F(Engine, BadServiceRepliesFailTheWholeBatch) {
    start_service();
    ASSERT_TRUE(embed::init_default());
    m_service->set_count_delta(-1);
    auto r = embed::embed_batch({"ab", "cd"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "embed: model service protocol: vectors: 3072 bytes, want 2\u00d7768\u00d74");
    m_service->set_count_delta(0);
    m_service->set_embed_reply(R"({"ok":true})");
    EXPECT_EQ(embed::embed_text("ab").error().message, "embed: model service protocol: no vectors_b64");
    m_service->set_embed_reply(std::nullopt);
    m_service->set_vector(embed::tokenize("zz")->ids, std::vector<float>(768, 0.0f));
    EXPECT_EQ(embed::embed_batch({"ab", "zz"}).error().message, "embed: zero vector");
}

TEST_F(Engine, ReadinessRepeatsTheServiceAnswerForTwoSeconds) {
    start_service();
    m_service->set_status("1", false);
    ASSERT_TRUE(embed::init_default());
    EXPECT_FALSE(embed::is_ready());
    m_service->set_status("1", true);
    const size_t asked = m_service->requests("status").size();
    EXPECT_FALSE(embed::is_ready());
    EXPECT_EQ(m_service->requests("status").size(), asked);
}

TEST_F(Engine, OutageSwitchesToInProcessOnlyAfterTheGracePeriod) {
    start_service();
    embed::set_inproc_hooks(fake_hooks());
    ASSERT_TRUE(embed::init_default());
    m_service->stop();
    auto r = embed::embed_text("ab");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("embed: model service down: ")) << r.error().message;
    m_now += 59;
    EXPECT_FALSE(embed::embed_text("ab"));
    EXPECT_EQ(embed::detail::backend(), embed::detail::Backend::Service);
    m_now += 1;
    r = embed::embed_text("ab");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, expected_for("ab"));
    EXPECT_EQ(embed::detail::backend(), embed::detail::Backend::InProcess);
}

TEST_F(Engine, ModeOnlyNeverFallsBack) {
    ::setenv("BREK_MODEL_SERVICE", "only", 1);
    embed::set_inproc_hooks(fake_hooks());
    auto r = embed::init_default();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("embed: BREK_MODEL_SERVICE=only and model service down: "))
        << r.error().message;
    start_service();
    ASSERT_TRUE(embed::init_default());
    m_service->stop();
    EXPECT_FALSE(embed::embed_text("ab"));
    m_now += 3600;
    EXPECT_FALSE(embed::embed_text("ab"));
    EXPECT_EQ(embed::detail::backend(), embed::detail::Backend::Service);
}

TEST_F(Engine, AutoModeWithoutServiceLoadsInProcessAndChecksItsShape) {
    embed::set_inproc_hooks(fake_hooks(1024));
    auto r = embed::init_default();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "embed: model shape mismatch (dim=1024 seq=512, want 768/512)");
    embed::detail::reset();
    embed::detail::set_timing(
        {std::chrono::milliseconds(50), std::chrono::milliseconds(10), std::chrono::milliseconds(10), 60});
    // No embedder registered: the in-process path reports that it is not there.
    EXPECT_EQ(embed::init_default().error().message, "embed: brek_coreml_embed_init failed rc=-1");
    embed::set_inproc_hooks(fake_hooks());
    ASSERT_TRUE(embed::init_default());
    EXPECT_TRUE(embed::is_ready());
    auto batch = embed::embed_batch({"ab", "cd"});
    ASSERT_TRUE(batch);
    EXPECT_EQ(g_inproc_runs.load(), 2);
}

TEST_F(Engine, MissingTokenizerStartsOneWaitThread) {
    std::filesystem::remove(*embed::model_dir() / "tokenizer.json");
    embed::detail::set_timing(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(20), std::chrono::milliseconds(200), 60});
    auto r = embed::init_default();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "embed: Tembra tokenizer.json not in " + embed::model_dir()->string() + " yet");
    EXPECT_TRUE(embed::detail::wait_thread_running());
    EXPECT_FALSE(embed::init_default());
    start_service();
    testing::write_tiny_tokenizer(*embed::model_dir());
    for (int i = 0; i < 200 && embed::detail::wait_thread_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(embed::detail::wait_thread_running());
    EXPECT_EQ(embed::detail::backend(), embed::detail::Backend::Service);
}

TEST_F(Engine, RankEmbedsEachNewTextOnceAndRemembersItOnDisk) {
    start_service();
    ASSERT_TRUE(embed::init_default());
    auto r = embed::rank("ab", {"cd", "ef", "cd"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(m_service->rows_embedded(), 3u);  // the query, then cd and ef
    ASSERT_EQ(r->scores.size(), 3u);
    EXPECT_EQ(r->scores[0], r->scores[2]);
    float dot = 0;
    const auto q = expected_for("ab"), d = expected_for("ef");
    for (size_t i = 0; i < 256; ++i) dot += q[i] * d[i];
    EXPECT_FLOAT_EQ(r->scores[1], dot);
    EXPECT_EQ(r->query_vec_id.size(), 16u);
    EXPECT_EQ(r->vec_ids[0], r->vec_ids[2]);

    // A later process finds cd on disk and embeds only gh.
    embed::detail::reset();
    embed::detail::set_timing(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(20), std::chrono::milliseconds(20), 60});
    ASSERT_TRUE(embed::init_default());
    const size_t before = m_service->rows_embedded();
    r = embed::rank("ab", {"cd", "gh"});
    ASSERT_TRUE(r);
    EXPECT_EQ(m_service->rows_embedded() - before, 2u);  // the query and gh
    EXPECT_FLOAT_EQ(r->scores[0], [&] {
        float s = 0;
        const auto c = expected_for("cd");
        for (size_t i = 0; i < 256; ++i) s += q[i] * c[i];
        return s;
    }());
}

TEST_F(Engine, WarmUpsWithinTwentySecondsStartOnce) {
    start_service();
    ASSERT_TRUE(embed::init_default());
    embed::warm();
    embed::warm();
    for (int i = 0; i < 200 && m_service->requests("embed").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_service->requests("embed").size(), 1u);
}

TEST_F(Engine, EntryPointAnswersKeepTheirShape) {
    EXPECT_FALSE(embed::parse_text_list("[1]"));
    EXPECT_FALSE(embed::parse_text_list("{}"));
    EXPECT_EQ(*embed::texts_answer({"ab"}), std::nullopt);  // no backend yet: null, no log
    start_service();
    ASSERT_TRUE(embed::init_default());
    EXPECT_EQ(**embed::texts_answer({}), "[]");
    auto texts = embed::texts_answer({"ab"});
    ASSERT_TRUE(texts && *texts);
    const auto arr = json::parse(**texts);
    ASSERT_EQ(arr.size(), 1u);
    EXPECT_EQ(arr[0].size(), 256u);
    auto rank = embed::rank_answer("q", {});
    ASSERT_TRUE(rank);
    EXPECT_EQ(*rank, R"({"scores":[],"vec_ids":[],"query_vec_id":")" + web_vectors::vec_id("q") + "\"}");
    EXPECT_EQ(web_vectors::load({"q"}).size(), 1u);  // the query's vector is stored
}

}  // namespace
}  // namespace brek
