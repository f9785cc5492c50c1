#include "remote_transcript/remote_transcript.h"

#include <gtest/gtest.h>

using namespace brek::remote_transcript;

TEST(RemoteTranscriptBackoff, OlderBuildWaitsLongTimeoutShortSuccessClears) {
    Backoff b;
    EXPECT_TRUE(b.allowed("far", 1000));
    EXPECT_EQ(b.failed("far", "Unknown tool: transcript_page", 1000), 600);
    EXPECT_FALSE(b.allowed("far", 1599.9));
    EXPECT_TRUE(b.allowed("far", 1600));
    EXPECT_EQ(b.failed("near", "timed out after 8 s", 1000), 30);
    EXPECT_FALSE(b.allowed("near", 1029));
    EXPECT_TRUE(b.allowed("far2", 1000));  // other peers are not held back
    b.answered("near");
    EXPECT_TRUE(b.allowed("near", 1001));
    EXPECT_TRUE(Backoff::is_old_build("error: unknown tool 'x'"));
    EXPECT_FALSE(Backoff::is_old_build("UNKNOWN TOOL"));
}

TEST(RemoteTranscriptPick, WantedStampElseTheOnlyCandidate) {
    const std::vector<Candidate> two = {{7, 100}, {9, 200}};
    EXPECT_EQ(pick(two, 200), 9);
    EXPECT_EQ(pick(two, 300), std::nullopt);
    EXPECT_EQ(pick(two, std::nullopt), std::nullopt);
    EXPECT_EQ(pick({{7, 100}, {8, 200}, {12, 200}}, 200), 12);  // the newest row of that tmux session
    EXPECT_EQ(pick({{5, 100}}, 300), 5);
    EXPECT_EQ(pick({{5, std::nullopt}}, 0), 5);
    EXPECT_EQ(pick({}, 100), std::nullopt);
}
