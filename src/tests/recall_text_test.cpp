#include "recall_text/recall_text.h"

#include <gtest/gtest.h>

using namespace brek::recall_text;

TEST(RecallText, SystemLinesAndTagsAreStripped) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"[brek-delivery inbox_id=7]\nFix the build", "Fix the build"},
        {"   [BREK-DELIVERY inbox_id=7]\r\nFix   the\n\tbuild\r\n", "Fix the build"},
        {"[brek] The user is now on the phone.\nhi", "hi"},
        {"[BREK] The user is now on the phone.", "[BREK] The user is now on the phone."},
        {"Hello [voice: floor granted] there", "Hello there"},
        {"[ STT: partial ] yes", "yes"},
        {"[note [voice: x] y]", "[note y]"},
        {"a [b", "a [b"},
        {"[]", "[]"},
        {"ok [no reply needed]", "ok"},
        {"[mesh:studio/eng] [no reply needed] \n [voice: x]  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

TEST(RecallText, SystemNoticesAreTheOnesRecallSkips) {
    const struct {
        const char* in;
        bool notice;
    } cases[] = {
        {"[voice: user joined] hi", true},
        {"[voice: transcript] what changed?", false},
        {"[mesh: from studio] [voice: call ended]", true},
        {"[mesh: from studio] please check", false},
        {"[no reply needed]", false},
        {"note: [voice: x]", false},
        {"[ voice: x]", false},
        {"  [VOICE:muted]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_system_notice(c.in), c.notice) << c.in;
    EXPECT_EQ(recall_text("[voice: transcript] check the logs"), "check the logs");
    EXPECT_FALSE(recall_text("[voice: muted]"));
}

TEST(RecallText, TrivialMessagesAreOneToFourEmptyWords) {
    const struct {
        const char* in;
        bool trivial;
    } cases[] = {
        {"OK!", true},          {"Thank you.", true},          {"please continue", true}, {"👍", true},
        {"ok ok ok ok", true},  {"ok ok ok ok ok", false},     {"k", false},              {"thanks, that works", false},
        {"", false},            {"[voice: x] [stt: y]", false}, {"[voice: transcript] yes", true},
        {"ÓK", false},          {"Great — NEXT", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trivial(c.in), c.trivial) << c.in;
}
