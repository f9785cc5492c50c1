#include "ambient_recall/ambient_recall.h"

#include "base/log.h"
#include "central_stream/central_stream.h"
#include "memory_layers/access.h"
#include "memory_layers/memory_layers.h"
#include "recall_head/recall_head.h"
#include "session_log/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

using namespace brek;
using namespace brek::ambient_recall;

namespace {

// A unit vector in 16 dimensions: `main` along axis a, the rest along axis b.
Vec unit(int a, float main = 1.0f, int b = 15) {
    Vec v(16, 0.0f);
    v[a] = main;
    if (main < 1.0f) v[b] = std::sqrt(1.0f - main * main);
    return v;
}

Cand cand(int64_t id, float raw, float blended, Vec v, double age = 1) {
    Cand c;
    c.hint = *Hint::make(Store::Memory, id, "item " + std::to_string(id), "shop", std::nullopt, 0, raw);
    c.vector = std::move(v);
    c.raw = raw;
    c.blended = blended;
    c.age = age;
    return c;
}

std::vector<int64_t> ids(const std::vector<Cand>& cs) {
    std::vector<int64_t> out;
    for (const auto& c : cs) out.push_back(c.hint.id);
    return out;
}
std::vector<int64_t> ids(const std::vector<Hint>& hs) {
    std::vector<int64_t> out;
    for (const auto& h : hs) out.push_back(h.id);
    return out;
}

class RecallLog : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_observer([this](log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            if (target == "brek_core::ambient_recall") m_lines.emplace_back(message);
        });
    }
    void TearDown() override { log::set_observer({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace

TEST_F(RecallLog, TheGateShowsAHintOnlyOnClearEvidence) {
    constexpr float F = 0.8f;
    EXPECT_TRUE(gate({cand(1, 0.9f, 1.0f, unit(0))}, {}, 0, F, F).empty());
    EXPECT_TRUE(lines().empty());

    // One candidate: no competition; it still needs its floor (equal passes) and novelty.
    EXPECT_EQ(ids(gate({cand(1, 0.8f, 0.9f, unit(0))}, {}, 3, F, F)), std::vector<int64_t>{1});
    EXPECT_TRUE(lines().back().ends_with("(n=1) -> hint")) << lines().back();
    EXPECT_TRUE(gate({cand(1, 0.79f, 0.9f, unit(0))}, {}, 3, F, F).empty());
    EXPECT_TRUE(lines().back().ends_with("-> floor"));
    // An old top is held to the old floor.
    EXPECT_TRUE(gate({cand(1, 0.85f, 0.9f, unit(0), 61)}, {}, 3, F, 0.9f).empty());

    // Near duplicates fold into the better blended one, even an older one.
    auto folded = gate({cand(1, 0.85f, 0.9f, unit(0, 0.95f)), cand(2, 0.9f, 0.95f, unit(0), 90)}, {}, 3, F, F);
    EXPECT_EQ(ids(folded), std::vector<int64_t>{2});

    // A related runner-up is no competition; an unrelated close one is ("margin").
    EXPECT_EQ(ids(gate({cand(1, 0.9f, 1.0f, unit(0)), cand(2, 0.9f, 0.99f, unit(0, 0.7f, 1)),
                        cand(3, 0.5f, 0.9f, unit(2))},
                       {}, 1, F, F)),
              std::vector<int64_t>{1});
    EXPECT_TRUE(gate({cand(1, 0.9f, 1.0f, unit(0)), cand(2, 0.9f, 0.99f, unit(1))}, {}, 1, F, F).empty());
    EXPECT_TRUE(lines().back().ends_with("-> margin"));

    // What the session just said is not news: similarity 0.9 leaves novelty 0.1; another length is ignored.
    EXPECT_TRUE(gate({cand(1, 0.9f, 1.0f, unit(0))}, {unit(0, 0.9f, 2)}, 3, F, F).empty());
    EXPECT_TRUE(lines().back().ends_with("novelty 0.100 (n=1) -> novelty")) << lines().back();
    EXPECT_EQ(ids(gate({cand(1, 0.9f, 1.0f, unit(0))}, {Vec(8, 1.0f)}, 3, F, F)), std::vector<int64_t>{1});
}

TEST_F(RecallLog, LaterHintsAreMeasuredAgainstTheMedianAndThePoolHoldsTwelve) {
    constexpr float F = 0.8f;
    // Runners-up all related to the top: the background is the median of the rest (0.8 here).
    std::vector<Cand> cs{cand(1, 0.95f, 1.0f, unit(0)), cand(2, 0.9f, 0.83f, unit(0, 0.7f, 1)),
                         cand(3, 0.9f, 0.8f, unit(0, 0.7f, 2)), cand(4, 0.9f, 0.9f, unit(0, 0.7f, 3))};
    // M = median of {0.9, 0.83, 0.8} = 0.83: id 2 (0.83 - 0.83 < 0.04) is dropped, id 4 goes in.
    EXPECT_EQ(ids(gate(cs, {}, 3, F, F)), (std::vector<int64_t>{1, 4}));
    EXPECT_FLOAT_EQ(median_rest(cs), 0.83f);

    std::vector<Cand> many;
    for (int i = 0; i < 13; ++i) many.push_back(cand(i + 1, 0.5f, 0.5f - 0.01f * i, unit(i)));
    gate(many, {}, 5, F, F);
    EXPECT_NE(lines().back().find("(n=12)"), std::string::npos) << lines().back();
}

TEST(AmbientRecall, AnchorsMergeAndTheLastCut) {
    const Vec message = unit(0);
    std::vector<Cand> cs{cand(1, 0.3f, 0.3f, unit(1)), cand(2, 0.3f, 0.3f, unit(2)), cand(3, 0.3f, 0.3f, unit(3))};
    AnchorMap anchors{{1, {unit(0, 0.85f)}}, {2, {unit(0, 0.85f)}}, {3, {Vec(4, 1.0f)}}};
    auto pick = anchor_select(message, cs, anchors, 0.85f);
    EXPECT_TRUE(pick.found);
    EXPECT_EQ(pick.best_id, 1);  // the earlier wins a tie
    EXPECT_EQ(ids(pick.hints), (std::vector<int64_t>{1, 2}));  // equal to the floor passes; another length is invisible
    EXPECT_FLOAT_EQ(pick.hints[0].score, 0.85f);

    auto plain = [](int64_t id, float score) {
        auto h = *Hint::make(Store::Memory, id, "t", "", std::nullopt, 0, score);
        return h;
    };
    std::vector<Hint> anchor{plain(1, 0.81f)};
    std::vector<Hint> hints{plain(1, 0.62f), plain(2, 0.7f), plain(3, 0.5f), plain(4, 0.9f), plain(5, 0.2f),
                            plain(6, 0.6f)};
    auto merged = merge_anchor_hints(hints, anchor, 4);
    EXPECT_EQ(ids(merged), (std::vector<int64_t>{4, 1, 2, 6}));
    EXPECT_FLOAT_EQ(merged[1].score, 0.81f);

    // The last cut orders by raw similarity, not by the recency bonus.
    EXPECT_EQ(ids(decide({cand(1, 0.7f, 0.9f, unit(0)), cand(2, 0.8f, 0.8f, unit(1), 300)}, 1)), std::vector<int64_t>{2});
}

TEST(AmbientRecall, TitlesAreCutFromTheFirstRealLine) {
    EXPECT_EQ(cut_title("\n  \n  deploy   the   app \nmore"), "deploy the app");
    EXPECT_FALSE(cut_title("## Notes:\nreal text"));
    EXPECT_FALSE(cut_title("Decision"));
    EXPECT_FALSE(cut_title("---"));
    EXPECT_EQ(cut_title(std::string(80, 'a')), std::string(80, 'a'));
    EXPECT_EQ(cut_title(std::string(81, 'a')), std::string(79, 'a') + "…");
    auto h = Hint::make(Store::Rule, 3, "Ship small", " web ", std::string("  "), 0, 0.5f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->origin, "web");
    EXPECT_FALSE(h->extra);
}

TEST_F(RecallLog, InboundHintsSkipTrivialMessagesAndSessionsWithoutAProject) {
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    ASSERT_TRUE(session_log::open_db());
    EXPECT_TRUE(inbound_hints("eng", "local", " ok thanks ", 0, 4).empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(inbound_hints("eng", "local", "why does the parser fail on tabs", 0, 4).empty());
    EXPECT_EQ(lines().back(), "ambient_recall: no project for eng@local; no hints");
    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
}

TEST(AmbientRecall, HintsReadAsLinesOfTheirStore) {
    const double now = 1709251500;  // 1 March 2024, 00:05 UTC; three days back is 27 Feb of a leap year
    auto memory = *Hint::make(Store::Memory, 7, "Deploys need a tag", "", std::string("decision"), now - 7200, 0.9f);
    EXPECT_EQ(hint_line(memory, now), "Related memory: Deploys need a tag (memory #7, this Mac, 2 h)");
    auto research = *Hint::make(Store::Research, 3, "tabs in yaml", "shop", std::nullopt, now - 86400 * 3, 0.9f);
    EXPECT_EQ(hint_line(research, now), "Related research: tabs in yaml (research #3, 27 Feb)");
    auto rule = *Hint::make(Store::Rule, 2, "Ship small", "", std::nullopt, 0, 0.9f);
    EXPECT_EQ(hint_line(rule, now), "Related rule: Ship small (rule #2, system)");
    EXPECT_EQ(brief_block({}, now), "");
    EXPECT_EQ(brief_block({memory, rule}, now),
              "\n\nRELATED (fetch if useful: `memory get id:<n>`, `research get id:<n>`; hints only, not content)\n"
              "Related memory: Deploys need a tag (memory #7, this Mac, 2 h)\nRelated rule: Ship small (rule #2, system)");
}

TEST(AmbientRecall, WithAHeadOnlyCandidatesReachingItsThresholdAreKept) {
    // A head that scores similarity alone, and the voice kind strongly.
    auto head = recall_head::Head::parse(R"({"dim": 2, "w_prod": [0, 0], "w_absdiff": [0, 0],
        "scalar_names": ["cos", "is_rank0", "rank", "margin_vs_median", "log1p_age_days", "log1p_msg_chars",
                         "log1p_n_cands", "is_research"],
        "w_scalar": [10, 0, 0, 0, 0, 0, 0, 0], "categories": [], "w_category": [],
        "kinds": ["user", "voice", "agent", "system"], "w_kind": [0, 5, 0, 0], "bias": -8})");
    ASSERT_TRUE(head) << head.error().message;
    const Vec message{1, 0};
    auto pool = [] {
        return std::vector<Cand>{cand(1, 0.70f, 0.70f, {0.70f, 0.71f}), cand(2, 0.90f, 0.90f, {0.90f, 0.43f}),
                                 cand(3, 0.85f, 0.85f, {0.85f, 0.52f})};
    };
    EXPECT_EQ(ids(head_gate(pool(), message, 40, {&*head, 0.0f, 0})), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(ids(head_gate(pool(), message, 40, {&*head, 0.0f, 1})), (std::vector<int64_t>{2, 3, 1}));
    EXPECT_TRUE(head_gate(pool(), message, 40, {&*head, 5.0f, 0}).empty());
    EXPECT_TRUE(head_gate(pool(), {1, 0, 0}, 40, {&*head, -100.0f, 1}).empty()) << "a vector of another length";
    EXPECT_TRUE(head_gate(pool(), message, 40, {}).empty()) << "no head, nothing from this gate";
}

TEST(AmbientRecall, MemoryHintsNameOnlyRowsTheReceiverMayRead) {
    ASSERT_TRUE(session_log::open_db());
    auto conn = *session_log::memory_db();
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(memory_layers::migrate(conn, "cs_project_memory"));
    // Project 1 is the user's own project; project 2 an engineer's.
    ASSERT_TRUE(conn.exec(
        "INSERT INTO cs_project_memory (id, project_id, category, title, body, layer, kind, sensitivity) VALUES "
        "(1, 1, 'user', 'Knee surgery on Friday', 'b', 'user', 'health', 'health'),"
        "(2, 1, 'memory', 'Prefers short answers', 'b', 'user', 'preference', 'personal'),"
        "(3, 2, 'decision', 'Ship on Tuesdays', 'b', 'decision', 'decision', 'normal'),"
        "(4, 3, 'memory', 'Web uses pnpm', 'b', 'fact', 'fact', 'normal'),"
        "(5, 2, 'memory', 'Ended fact', 'b', 'fact', 'fact', 'normal')"));
    ASSERT_TRUE(conn.exec("UPDATE cs_project_memory SET valid_until = 1 WHERE id = 5"));
    std::vector<Hint> hints;
    for (int64_t id : {1, 2, 3, 4, 5, 99}) hints.push_back(*Hint::make(Store::Memory, id, "t", "", std::nullopt, 0, 1));
    hints.push_back(*Hint::make(Store::Rule, 1, "a rule", "", std::nullopt, 0, 1));
    using memory_layers::Reader;
    const double now = 1'800'000'000;
    auto kept = [&](Reader reader, int64_t project) {
        std::vector<std::pair<Store, int64_t>> out;
        for (const auto& h : readable_only(conn, "cs_project_memory", hints, reader, project, 1, now))
            out.emplace_back(h.store, h.id);
        return out;
    };
    const auto engineer = kept(Reader::Engineer, 2);
    EXPECT_TRUE(std::find(engineer.begin(), engineer.end(), std::pair(Store::Memory, int64_t(1))) == engineer.end());
    EXPECT_TRUE(std::find(engineer.begin(), engineer.end(), std::pair(Store::Memory, int64_t(2))) == engineer.end());
    EXPECT_TRUE(std::find(engineer.begin(), engineer.end(), std::pair(Store::Memory, int64_t(4))) != engineer.end())
        << "a normal fact of another project is readable through the tool";
    EXPECT_TRUE(std::find(engineer.begin(), engineer.end(), std::pair(Store::Rule, int64_t(1))) != engineer.end());
    for (const auto& k : engineer) EXPECT_FALSE(k.first == Store::Memory && (k.second == 5 || k.second == 99));
    const auto manager = kept(Reader::ProjectManager, 2);
    EXPECT_EQ(readable_only(conn, "no_such_table", hints, Reader::Engineer, 2, 1, now).size(), hints.size())
        << "a table without layers keeps nothing back";
    EXPECT_TRUE(std::find(manager.begin(), manager.end(), std::pair(Store::Memory, int64_t(1))) == manager.end());
}
