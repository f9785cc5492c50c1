#include "gliner/gliner.h"

#include "support/model_service_standin.h"
#include "support/temp_home.h"
#include "support/tiny_tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tiny WordPiece vocabulary with the classifier's own markers added.
struct ClassifierTokens {
    json vocab;
    explicit ClassifierTokens(const fs::path& home) {
        json j = json::parse(testing::tiny_tokenizer_json());
        auto& v = j["model"]["vocab"];
        int next = 5000;
        for (const char* p : {"(", ")"}) v[p] = next++;
        for (const char* t : {"[P]", "[L]", "[SEP_TEXT]", "[DESCRIPTION]"}) {
            v[t] = next;
            j["added_tokens"].push_back({{"id", next++}, {"content", t}, {"special", true}});
        }
        vocab = v;
        const fs::path dir = home / ".brek" / "model-service" / "gliner";
        fs::create_directories(dir);
        std::ofstream(dir / "tokenizer.json") << j.dump();
    }
    std::vector<int32_t> ids(std::initializer_list<const char*> tokens) const {
        std::vector<int32_t> out;
        for (const char* t : tokens) out.push_back(vocab.at(t).get<int32_t>());
        return out;
    }
};

class Gliner : public ::testing::Test {
protected:
    void SetUp() override { gliner::detail::reset(); }
    void TearDown() override { gliner::detail::reset(); }
    testing::TempHome home;
};

TEST_F(Gliner, EncodesPromptLabelsAndWordsWithAMarkerPerLabel) {
    ClassifierTokens tok(home.path());
    auto enc = gliner::encode("Go UP", "ok", {{"go", ""}, {"up", ""}});
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ(enc->ids,
              tok.ids({"(", "[P]", "ok", "(", "[L]", "go", "[L]", "up", ")", ")", "[SEP_TEXT]", "go", "up", "."}));
    EXPECT_EQ(enc->markers, (std::vector<uint32_t>{4, 6}));

    // Final punctuation: added when missing, kept when there, "." for nothing.
    const std::pair<const char*, std::vector<const char*>> endings[] = {
        {"", {"."}}, {"up?", {"up", "?"}}, {"up!", {"up", "!"}}, {"up:", {"up", ":", "."}}};
    for (const auto& [text, tail] : endings) {
        auto e = gliner::encode(text, "ok", {{"go", ""}});
        ASSERT_TRUE(e);
        std::vector<int32_t> want = tok.ids({"[SEP_TEXT]"});
        for (const char* t : tail) want.push_back(tok.vocab.at(t).get<int32_t>());
        EXPECT_EQ(std::vector<int32_t>(e->ids.end() - long(want.size()), e->ids.end()), want) << text;
    }
}

TEST_F(Gliner, OnlyLabelsWithADescriptionAddOneToTheTask) {
    ClassifierTokens tok(home.path());
    auto enc = gliner::encode("go", "ok", {{"go", ""}, {"up", "to be"}});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ids, tok.ids({"(", "[P]", "ok", "[DESCRIPTION]", "up", ":", "to", "be", "(", "[L]", "go", "[L]",
                                 "up", ")", ")", "[SEP_TEXT]", "go", "."}));
    EXPECT_EQ(enc->markers, (std::vector<uint32_t>{9, 11}));
}

TEST(GlinerWords, LinksAddressesAndHandlesStayWhole) {
    EXPECT_EQ(gliner::detail::words("Mail Ann@Example.com at https://x.io/a?b=1, or @bob_2 re-run www.a.b snake_case!"),
              (std::vector<std::string>{"mail", "ann@example.com", "at", "https://x.io/a?b=1,", "or", "@bob_2",
                                        "re-run", "www.a.b", "snake_case", "!"}));
}

TEST_F(Gliner, AMissingTokenizerIsFoundOnceItIsPlaced) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(gliner::encode("go", "next", {{"go", ""}}).error().message, "gliner: tokenizer.json not found");
    ClassifierTokens tok(home.path());
    EXPECT_TRUE(gliner::encode("go", "next", {{"go", ""}}));
}

TEST_F(Gliner, ClassifyRanksByTheServicesLogits) {
    ClassifierTokens tok(home.path());
    EXPECT_TRUE(gliner::classify("go", "next", {})->empty());  // nothing asked
    auto down = gliner::classify("go", "next", {{"a", ""}});
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("gliner: model service down: ")) << down.error().message;

    testing::ModelServiceStandIn service;
    // The stand-in answers each label's position as its logit.
    auto ranked = gliner::classify("go", "next", {{"aa", ""}, {"bb", ""}, {"cc", ""}});
    ASSERT_TRUE(ranked) << ranked.error().message;
    ASSERT_EQ(ranked->size(), 3u);
    EXPECT_EQ((*ranked)[0].label, "cc");
    EXPECT_EQ((*ranked)[0].score, 2.0f);
    EXPECT_EQ((*ranked)[2].label, "aa");
    const auto req = service.requests("classify").at(0);
    EXPECT_EQ(req["markers"], json::array({6, 8, 10}));  // "next" is three tokens here

    service.set_classify_reply(R"({"ok":true,"logits":[0.5,0.5,0.9]})");
    ranked = gliner::classify("go", "next", {{"aa", ""}, {"bb", ""}, {"cc", ""}});
    ASSERT_TRUE(ranked);
    EXPECT_EQ((*ranked)[1].label, "aa");
    EXPECT_EQ((*ranked)[2].label, "bb");

    service.set_classify_reply(R"({"ok":true,"logits":[1,2]})");
    EXPECT_EQ(gliner::classify("go", "next", {{"aa", ""}, {"bb", ""}, {"cc", ""}}).error().message,
              "gliner: 2 logits for 3 labels");
}

}  // namespace
}  // namespace brek
