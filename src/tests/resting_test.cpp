#include "resting/resting.h"

#include <gtest/gtest.h>

using namespace brek::resting;

TEST(RestingScreen, EscapesAreDroppedAndDimTextOnRequest) {
    const std::string captured = "plain \x1b[2mdim\x1b[22m back\n\x1b[2mdim line\nstill dim\x1b[0m\nend\x1b]0;title\a!\x1b";
    EXPECT_EQ(screen_text(captured, true), "plain dim back\ndim line\nstill dim\nend!");
    EXPECT_EQ(undimmed_text(captured), "plain  back\n\n\nend!");
    // Extended colours hold "2" among their numbers without meaning dim.
    EXPECT_EQ(undimmed_text("\x1b[38;5;2mgreen\x1b[38;2;2;3;4m rgb\x1b[48;5;2;2mdim"), "green rgb");
    EXPECT_EQ(screen_text("cut \x1b[31", true), "cut ");
    EXPECT_EQ(screen_text("osc \x1b]8;;http://x", true), "osc ");
}

TEST(RestingScreen, IdleAgentPrompt) {
    struct Case {
        const char* screen;
        bool idle;
    };
    const Case cases[] = {
        {"\u276f \n\u2500\u2500\u2500\n  ? for shortcuts", true},
        {"\u276f \x1b[2mTry \"fix lint errors\"\x1b[0m\n  ? for shortcuts", true},  // dim placeholder is not typed
        {"\u276f fix it\n  ? for shortcuts", false},
        {"> \x1b[2mhint\x1b[0m\n  shift+tab to cycle", true},
        {"\u276f \n  \x1b[2m? for shortcuts\x1b[0m", false},  // a hint shown only dim does not count
        {"\u276f \n", false},                                    // no hint
        {"\u2502 > \u2502\n  \u23f5\u23f5 accept edits on", true},
        {"\u2736 Thinking\u2026 (ESC TO INTERRUPT)\n\u276f \n  ? for shortcuts", false},
        {">word\n  ? for shortcuts", false},
        {"\u203a \n>next\n  ? for shortcuts", true},  // the marker run into a word is skipped upwards
        {"$ ls\nREADME.md\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_shows_idle_agent(c.screen), c.idle) << c.screen;
}

TEST(RestingScreen, UnknownSessionCountsAsWorking) {
    EXPECT_TRUE(pane_working_now("no-such-session-here"));
}
