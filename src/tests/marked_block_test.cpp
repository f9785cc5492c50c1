#include "mcp_handler/marked_block.h"

#include <gtest/gtest.h>

using brek::mcp_handler::upsert_block_text;

namespace {

constexpr std::string_view B = "<!-- brek:user-rules:begin -->";
constexpr std::string_view E = "<!-- brek:user-rules:end -->";

std::string block(std::string_view body) { return std::string(B) + "\n" + std::string(body) + "\n" + std::string(E) + "\n"; }

}  // namespace

TEST(MarkedBlock, PlacesReplacesAndRepairs) {
    const std::string nb = block("## Your rules\n- new");
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", nb},
        {"   \n", nb},
        {"mine\n\n\n", "mine\n\n" + nb},
        {"top\n" + block("## Your rules\n- old") + "bottom\n", "top\n" + nb.substr(0, nb.size() - 1) + "\nbottom\n"},
        {"top\n" + block("old one") + "mid\n\n" + block("old two") + "tail\n",
         "top\n" + nb.substr(0, nb.size() - 1) + "\nmid\n" + "tail\n"},
        // The begin marker was deleted by hand: the old block from its first content line is replaced.
        {"intro\n## Your rules\n- old\n" + std::string(E) + "\nafter\n", "intro\n" + nb.substr(0, nb.size() - 1) + "\nafter\n"},
        // A begin marker with no end after it: kept, and the block appended.
        {"x\n" + std::string(B) + "\ndangling\n", "x\n" + std::string(B) + "\ndangling\n\n" + nb},
    };
    for (const auto& c : cases) EXPECT_EQ(upsert_block_text(c.text, B, E, nb), c.want) << c.text;
}

TEST(MarkedBlock, ShortContentLinesRepairFromTheMarkerItself) {
    const std::string nb = block("abc");
    EXPECT_EQ(upsert_block_text("abc\nold\n" + std::string(E) + "\n", B, E, nb),
              "abc\nold\n" + nb.substr(0, nb.size() - 1) + "\n");
}
