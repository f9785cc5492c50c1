#include "recall_head/recall_head.h"

#include "base/paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using namespace brek;
using namespace brek::recall_head;

namespace {

constexpr const char* kNames =
    R"(["cos", "is_rank0", "rank", "margin_vs_median", "log1p_age_days", "log1p_msg_chars", "log1p_n_cands", "is_research"])";

// A two-dimensional head whose every weight is easy to follow by hand.
std::string small_head(std::string names = kNames, std::string kinds = R"(["user", "voice", "agent", "system"])",
                       std::string w_kind = "[0.01, 0.02, 0.03, 0.04]", std::string bias = "0.5") {
    return R"({"version": "t", "bias": )" + bias + R"(, "dim": 2, "w_prod": [1, 2], "w_absdiff": [0.5, 0.25],
        "scalar_names": )" +
           names + R"(, "w_scalar": [1, 0.1, 0.01, 2, 0.3, 0.2, 0.4, 0.7],
        "categories": ["decision", "memory"], "w_category": [0.25, -0.25], "kinds": )" +
           kinds + R"(, "w_kind": )" + w_kind + "}";
}

float logit_of(float p) {
    return float(std::log(double(p) / (1.0 - double(p))));
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(RecallHead, TheBuiltInHeadParsesWithItsPublishedShape) {
    const Head* head = builtin();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->dim, 256u);
    EXPECT_EQ(head->w_prod.size(), 256u);
    EXPECT_FLOAT_EQ(head->w_prod[0], 10.650507761774387f);
    EXPECT_FLOAT_EQ(head->w_absdiff[2], -1.3371631635698085f);
    EXPECT_FLOAT_EQ(head->bias, -0.7338004828182296f);
    EXPECT_EQ(head->categories.size(), 7u);
    EXPECT_EQ(head->kinds, (std::vector<std::string>{"user", "voice", "agent", "system"}));
    EXPECT_EQ(builtin(), head) << "parsed once and kept";
}

TEST(RecallHead, ParseRefusesWrongShapesAndBadJsonWithTheirOwnTexts) {
    ASSERT_TRUE(Head::parse(small_head()));
    const std::string shapes = "recall head: weight shapes do not match";
    struct Case {
        std::string text;
        bool shape_error;
    } cases[] = {
        {small_head(
             R"(["is_rank0", "cos", "rank", "margin_vs_median", "log1p_age_days", "log1p_msg_chars", "log1p_n_cands", "is_research"])"),
         true},
        {small_head(R"(["cos"])"), true},
        {small_head(kNames, R"(["user"])"), true},           // one kind, four kind weights
        {small_head(kNames, "[]", "[]", "1e400"), false},    // out of range: the reader refuses it
        {small_head(kNames, "[]", "[]", "3.4e39"), true},    // finite as a double, not as a float
        {small_head(kNames, "[]", "[]", "\"0.5\""), false},  // a bias of the wrong type
        {R"({"dim": 2})", false},                            // missing keys
        {R"({"dim": -2, "w_prod": []})", false},
        {small_head() + " x", false},  // something after the object
        {"[1, 2]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = Head::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        if (c.shape_error)
            EXPECT_EQ(r.error().message, shapes) << c.text;
        else
            EXPECT_NE(r.error().message, shapes) << c.text;
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(RecallHead, TheLogitAddsEveryTermAndSkipsWhatItCannotMatch) {
    const Head head = *Head::parse(small_head());
    Features f;
    f.category = "decision";
    f.rank = 0;
    f.age_days = -4;  // clamped to 0
    f.msg_chars = 5000;
    f.n_cands = 3;
    f.cos = 0.8f;
    f.margin = 0.1f;
    f.kind = 1;
    f.is_research = true;
    const std::vector<float> q{1, 0.5f}, c{0.5f, 1};
    const double expected = 0.5                          // bias
                            + 1 * 1 * 0.5 + 2 * 0.5 * 1  // products
                            + 0.5 * 0.5 + 0.25 * 0.5     // absolute differences
                            + 1 * 0.8 + 0.1 * 1 + 0.01 * 0 + 2 * 0.1 + 0.3 * 0 + 0.2 * std::log1p(1500.0) +
                            0.4 * std::log1p(3.0) + 0.7 * 1  // scalars
                            + 0.25                           // category
                            + 0.02;                          // kind "voice"
    EXPECT_NEAR(head.logit(q, c, f), expected, 1e-4);

    Features g = f;
    g.msg_chars = 1500;
    EXPECT_EQ(head.logit(q, c, f), head.logit(q, c, g)) << "message length is capped at 1,500";
    g.category = "roadblock";
    EXPECT_NEAR(head.logit(q, c, f) - head.logit(q, c, g), 0.25, 1e-5) << "an unknown category adds nothing";

    const Head no_kinds = *Head::parse(small_head(kNames, "[]", "[]"));
    EXPECT_NEAR(head.logit(q, c, f) - no_kinds.logit(q, c, f), 0.02, 1e-5);

    EXPECT_EQ(head.logit({1, 0, 0}, c, f), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(head.logit(q, {}, f), -std::numeric_limits<float>::infinity());
}

TEST(RecallHead, TheThresholdFileGivesALogitOrTheDefault) {
    const auto folder = paths::home() / ".brek";
    EXPECT_FALSE(threshold_in(folder));
    EXPECT_FALSE(active()) << "no file: the head is off";

    const float fallback = logit_of(0.59f);
    struct Case {
        std::string text;
        float expected;
    } cases[] = {
        {"0.5", 0.0f},
        {" 0.75\n", logit_of(0.75f)},
        {"1", fallback},
        {"0", fallback},
        {"-3", fallback},
        {"abc", fallback},
        {"", fallback},
        {"0.5 0.6", fallback},
        {std::string(1 << 20, '7'), fallback},
    };
    for (const auto& c : cases) {
        write(folder / "recall.head", c.text);
        auto t = threshold_in(folder);
        ASSERT_TRUE(t) << c.text.substr(0, 20);
        EXPECT_NEAR(*t, c.expected, 1e-4) << c.text.substr(0, 20);
    }
    EXPECT_NEAR(fallback, 0.364f, 1e-3);

    write(folder / "recall.head", "0.5");
    auto on = active();
    ASSERT_TRUE(on);
    EXPECT_EQ(on->head, builtin());
    EXPECT_EQ(on->threshold, 0.0f);
    std::filesystem::remove(folder / "recall.head");
    EXPECT_FALSE(active()) << "read anew on every call";
}

TEST(RecallHead, MessageKindsAndMedians) {
    struct Case {
        const char* text;
        int kind;
    } cases[] = {
        {"  \t[voice:transcript] hello", 1},
        {"[mesh:eng] done", 2},
        {"[mesh eng] done", 3},
        {"[brek-system] notice", 3},
        {"plain words", 0},
        {"", 0},
        {"   ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.text), c.kind) << c.text;

    EXPECT_EQ(median({3, 1, 2}), 2.0f);
    EXPECT_EQ(median({4, 1, 3, 2}), 2.5f);
    EXPECT_EQ(median({}), 0.0f);
    std::vector<float> many;
    for (int i = 30; i >= 0; --i) many.push_back(float(i));
    EXPECT_EQ(median(many), 15.0f);
}
