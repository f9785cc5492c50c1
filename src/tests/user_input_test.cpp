#include "user_input/user_input.h"

#include <gtest/gtest.h>

#include <string>

using namespace brek::user_input;

namespace {

const std::string R = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";  // a rule
const std::string P = "\u276f";                                           // the prompt marker

std::string box(const std::string& prompt_line, const std::string& above = "") {
    return above + R + "\n" + prompt_line + "\n" + R + "\n  ? for shortcuts\n";
}

}  // namespace

TEST(UserInput, StripAnsiDropsSequencesAndLoneEscapes) {
    EXPECT_EQ(strip_ansi("a\x1b[1;31mred\x1b[0m b"), "ared b");
    EXPECT_EQ(strip_ansi("x\x1b" "Ay"), "xAy");      // ESC then another char: only the ESC goes
    EXPECT_EQ(strip_ansi("x\x1b\x1b[2my"), "xy");    // ESC followed by an escape sequence
    EXPECT_EQ(strip_ansi("end\x1b"), "end");
    EXPECT_EQ(strip_ansi("open\x1b[12"), "open");    // no final letter: dropped to the end
    EXPECT_EQ(strip_ansi("t\tr\r\a"), "t\tr\r\a");
}

TEST(UserInput, RuleLinesNeedFourLightHorizontals) {
    EXPECT_FALSE(is_border("\u2500\u2500\u2500"));
    EXPECT_TRUE(is_border("  \u2500\u2500\u2500\u2500  "));
    EXPECT_TRUE(is_border("\x1b[2m\u2500\u2500\u2500\u2500\x1b[0m"));
    EXPECT_FALSE(is_border("\u2500\u2500a\u2500\u2500"));
    EXPECT_FALSE(is_border("\u256d\u2500\u2500\u2500\u2500\u256e"));
}

TEST(UserInput, ComposerTextReadsTheBox) {
    struct Case {
        std::string pane;
        std::optional<std::string> want;
    } cases[] = {
        {box(P + " fix the tests"), "fix the tests"},
        {box(P + " \x1b[2mTry \"refactor\"\x1b[0m"), ""},                // a faint suggestion
        {box(P + " \x1b[90msuggestion\x1b[39m"), ""},
        {box(P + " \x1b[38;5;244mgrey\x1b[0m kept"), "kept"},
        {box(P + " \x1b[38;2;128;128;128mgrey\x1b[0m"), ""},
        {box(P + " \x1b[38;2;200;200;200mlight\x1b[0m"), "light"},
        {box(P + " \x1b[38;5;15mwhite\x1b[0m"), "white"},
        {box(P + " \x1b[38;5;8mfaint8\x1b[0m"), ""},
        {box(P + " \x1b[2mdim\x1b[31mred"), "red"},                     // a colour clears faintness
        {box(P + " first line\n  second   line"), "first line second line"},
        {R + "\n" + R + "\n", ""},                                        // adjacent rules
        {R + "\nno prompt here\n", std::nullopt},                         // one rule, no prompt
        {"\u203a hello\nworld\n\nlater\n", "hello world"},                // no rules: prompt to the blank line
        {"nothing\n", std::nullopt},
        {box(P + " PRESS UP to edit Queued messages"), ""},
        {box(P + " a\u00a0b"), "a b"},                                     // Unicode white space collapses
    };
    for (const auto& c : cases) EXPECT_EQ(composer_text(c.pane), c.want) << c.pane;
}

TEST(UserInput, OurTextComparesWithoutWhiteSpace) {
    const std::string msg = "fix the tests";
    EXPECT_EQ(our_text("fix the", msg), OurTextMatch::Part);
    EXPECT_EQ(our_text("fixthetests", msg), OurTextMatch::Whole);
    EXPECT_EQ(our_text("", msg), OurTextMatch::NotOurs);
    EXPECT_EQ(our_text("the user's own words", msg), OurTextMatch::NotOurs);
    EXPECT_EQ(our_text("/help me", "/help me"), OurTextMatch::Whole);  // typed with a leading space

    std::string long_msg;
    for (int i = 0; i < 20; ++i) long_msg += "word" + std::to_string(i) + " ";
    const std::string flat = [&] {
        std::string s;
        for (char c : long_msg)
            if (c != ' ') s += c;
        return s;
    }();
    EXPECT_EQ(our_text(flat.substr(20, 40), long_msg), OurTextMatch::Part);
    EXPECT_EQ(our_text(flat.substr(20, 39), long_msg), OurTextMatch::NotOurs);

    // The tail of a long message that scrolled out of the box, carrying our marker, is the whole message.
    const std::string delivered = long_msg + "\n\n[brek-delivery inbox_id=7] Acknowledge receipt.";
    EXPECT_EQ(our_text("word19 [brek-delivery inbox_id=7] Acknowledge receipt.", delivered), OurTextMatch::Whole);
    EXPECT_EQ(our_text("word19 Acknowledge receipt.", delivered), OurTextMatch::NotOurs);
}

TEST(UserInput, PaneBusyReadsStatusLinesNearTheBox) {
    EXPECT_TRUE(pane_busy("x\n(Esc To Interrupt)\n"));
    EXPECT_TRUE(pane_busy(box(P, "\u2736 Reading three files\u2026 (12s)\n")));
    EXPECT_TRUE(pane_busy(box(P, "\u00b7 Thinking\u2026\n")));
    EXPECT_FALSE(pane_busy(box(P, "\u00b7 Thinking hard\u2026\n")));
    EXPECT_TRUE(pane_busy(box(P, "* Working\u2026   \n")));
    EXPECT_FALSE(pane_busy(box(P, "\u2736 \u2026 (1s)\n")));             // ellipsis at the very start
    EXPECT_FALSE(pane_busy(box(P, "\u2736 Reading\u2026 later\n")));
    EXPECT_TRUE(pane_busy(box(P, "  press up to edit queued messages\n")));
    std::string far = "\u2736 Reading three files\u2026 (12s)\n";
    for (int i = 0; i < 9; ++i) far += "line\n";
    EXPECT_FALSE(pane_busy(box(P, far)));                                  // more than 8 lines above the box
    EXPECT_FALSE(pane_busy("\u2736 Reading\u2026\nno rules at all\n"));
}
