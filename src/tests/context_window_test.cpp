#include "context_window/context_window.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace brek;

TEST(ContextWindow, TableHintsAndOneWarningPerUnknownModel) {
    context_window::detail::reset();
    brek::testing::LogCapture logs;
    struct Case {
        const char* model;
        std::optional<int64_t> hint;
        int64_t want;
    } cases[] = {
        {"claude-opus-4[1m]", std::nullopt, 1000000},  // the long-context marker sits above "claude"
        {"Claude Sonnet 4", std::nullopt, 200000},     // letters are folded
        {"sonnet-4-1m", std::nullopt, 1000000},
        {"gpt-5-codex", std::nullopt, 200000},
        {"claude-opus-4", 999, 200000},  // a hint below 1000 is noise
        {"claude-opus-4", 1000, 1000},
        {"gpt-4o", 500000, 500000},
    };
    for (const auto& c : cases) EXPECT_EQ(context_window::window_for("claude", c.model, c.hint), c.want) << c.model;
    EXPECT_TRUE(logs.warnings().empty());

    EXPECT_EQ(context_window::window_for("codex", "gpt-4o", std::nullopt), 200000);
    EXPECT_EQ(context_window::window_for("codex", "gpt-4o", std::nullopt), 200000);
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_EQ(logs.warnings()[0], "context_window: no known window for agent=codex model=\"gpt-4o\"; assuming 200000");
    EXPECT_EQ(context_window::window_for("claude", "gpt-4o", std::nullopt), 200000);  // another agent: its own warning
    EXPECT_EQ(logs.warnings().size(), 2u);
}
