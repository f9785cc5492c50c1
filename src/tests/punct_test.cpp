#include "punct/punct.h"

#include "embed/embed.h"
#include "embed/tokenizer.h"
#include "support/embed_world.h"
#include "support/temp_home.h"
#include "support/tiny_tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brek {
namespace {

using nlohmann::json;

// Every chunk is framed by 2 and 1, tags each id with its word, fits the
// window, and the chunks cover the words in order without gaps.
void expect_well_formed(const std::vector<punct::Chunk>& chunks, size_t words) {
    size_t covered = 0;
    for (const auto& c : chunks) {
        ASSERT_EQ(c.ids.size(), c.widx.size());
        ASSERT_LE(c.ids.size(), 64u);
        EXPECT_EQ(c.ids.front(), 2);
        EXPECT_EQ(c.ids.back(), 1);
        EXPECT_EQ(c.widx.front(), -1);
        EXPECT_EQ(c.widx.back(), -1);
        EXPECT_EQ(c.widx[c.widx.size() - 2], int32_t(c.words) - 1);
        covered += c.words;
    }
    EXPECT_EQ(covered, words);
}

std::vector<std::string> repeat(const std::string& word, size_t n) {
    return std::vector<std::string>(n, word);
}

TEST(Punct, NoResultBeforeTheEmbedderLoadsItsTokenizerOrWithoutWords) {
    testing::TempHome home;
    embed::detail::reset();
    EXPECT_FALSE(punct::inputs_json("hello there"));
    testing::EmbedWorld world;
    ASSERT_TRUE(embed::tokenizer());
    EXPECT_FALSE(punct::inputs_json(" \n\t \u3000"));
    EXPECT_EQ(*punct::inputs_json("ab\u00a0cd"), R"({"chunks":[{"ids":[2,)" +
                                                     std::to_string(embed::tokenize("ab")->ids[1]) + "," +
                                                     std::to_string(embed::tokenize("cd")->ids[1]) +
                                                     R"(,1],"widx":[-1,0,1,-1],"words":2}],"words":["ab","cd"]})");
}

TEST(Punct, WordsAreCutIntoWindowsOfAtMost48WordsAnd64Tokens) {
    testing::TempHome home;
    auto tok = embed::Tokenizer::from_json(testing::tiny_tokenizer_json());
    ASSERT_TRUE(tok);
    const struct {
        std::vector<std::string> words;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {repeat("ab", 100), {48, 48, 4}},  // one token each: the word limit cuts
        {repeat("abc", 40), {31, 9}},      // two tokens each: 31 × 2 + 2 = 64 fits, 32 do not
        {{"ab", std::string("a") + std::string(80, 'b'), "cd"}, {1, 1, 1}},  // 81 tokens alone
    };
    for (const auto& c : cases) {
        const auto chunks = punct::chunks(**tok, c.words);
        std::vector<uint32_t> sizes;
        for (const auto& ch : chunks) sizes.push_back(ch.words);
        EXPECT_EQ(sizes, c.sizes);
        expect_well_formed(chunks, c.words.size());
    }
    // The long word is cut to its first 62 tokens.
    const auto chunks = punct::chunks(**tok, cases[2].words);
    EXPECT_EQ(chunks[0].ids.size(), 3u);
    EXPECT_EQ(chunks[1].ids.size(), 64u);
    EXPECT_EQ(chunks[2].ids.size(), 3u);
}

TEST(Punct, OnlyTheFirstWordOfEachChunkGoesWithoutALeadingBlank) {
    // A vocabulary that tells "ab" from " ab" (as "\u2581ab").
    const json spec = {
        {"version", "1.0"},
        {"added_tokens", json::array()},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "never"}}},
        {"post_processor", nullptr},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", {{"[UNK]", 0}, {"ab", 5}, {"\u2581ab", 6}, {"\u2581", 7}}}}}};
    auto tok = embed::Tokenizer::from_json(spec.dump());
    ASSERT_TRUE(tok) << tok.error().message;
    const auto words = repeat("ab", 60);
    EXPECT_EQ(punct::word_tokens(**tok, {"ab", "ab"}), (std::vector<std::vector<int32_t>>{{5}, {6}}));
    const auto chunks = punct::chunks(**tok, words);
    ASSERT_EQ(chunks.size(), 2u);
    for (const auto& c : chunks) {
        EXPECT_EQ(c.ids[1], 5);
        EXPECT_EQ(c.ids[2], 6);
    }
}

TEST(Punct, AWordWithoutTokensIsTheUnknownToken) {
    auto tok = embed::Tokenizer::from_json(testing::tiny_tokenizer_json());
    ASSERT_TRUE(tok);
    const auto t = punct::word_tokens(**tok, {"ab", "\u200b", "cd"});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], std::vector<int32_t>{3});
}

}  // namespace
}  // namespace brek
