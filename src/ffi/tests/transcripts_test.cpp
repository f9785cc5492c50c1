// The transcript figures through the flat interface: the context-window
// look-up and the answers for sessions the core knows nothing about.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

namespace {

class FlatTranscripts : public ::testing::Test {
protected:
    brek::testing::TestHome m_home;
};

TEST_F(FlatTranscripts, ContextWindowTakesPlausibleReportsAndNullTexts) {
    EXPECT_EQ(brek_context_window("claude", "claude-opus-4[1m]", 0), 1000000);
    EXPECT_EQ(brek_context_window("claude", "claude-opus-4", 999), 200000);
    EXPECT_EQ(brek_context_window("claude", "claude-opus-4", 200000), 200000);
    EXPECT_EQ(brek_context_window("codex", "gpt-4o", 500000), 500000);
    EXPECT_EQ(brek_context_window(nullptr, nullptr, -5), 200000);
    EXPECT_EQ(brek_context_window("claude", "bad\xff", 0), 200000);
}

TEST_F(FlatTranscripts, UnknownSessionsHaveNoUsageAndNoChanges) {
    SessionUsage record{7, 7, 0.5, 1.0, 1};
    EXPECT_EQ(brek_session_usage(424242, &record), 0);
    EXPECT_EQ(record.tokens, 7);  // untouched
    EXPECT_EQ(brek_session_usage(1, nullptr), 0);
    EXPECT_EQ(brek_file_changes(424242), nullptr);
    EXPECT_EQ(brek_file_changes_count(424242), 0);
}

}  // namespace
