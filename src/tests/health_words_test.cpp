// Reading sleep and water from people's own words, and refusing what does not
// name exactly the amounts asked for.

#include "health_words/health_words.h"

#include <gtest/gtest.h>

using namespace brek::health_words;

TEST(HealthWords, TokensSplitNumbersWordsAndDecimalMarks) {
    EXPECT_EQ(tokens("7h30"), (std::vector<std::string>{"7", "h", "30"}));
    EXPECT_EQ(tokens("2.5L"), (std::vector<std::string>{"2.5", "l"}));
    EXPECT_EQ(tokens("half-litre"), (std::vector<std::string>{"half", "litre"}));
    EXPECT_EQ(tokens("6,5 h; 1,000 ml. 7:30!"), (std::vector<std::string>{"6.5", "h", "1.000", "ml", "7:30"}));
    EXPECT_EQ(tokens("ÉTÉ 3"), (std::vector<std::string>{"été", "3"}));
}

TEST(HealthWords, SleepAndWaterFromPhrases) {
    struct Case {
        std::string phrase;
        std::optional<double> sleep;
        std::optional<double> water;
        bool readable = true;
    } cases[] = {
        {"about six and a half, and 2 litres", 6.5, 2},
        {"7h 30", 7.5, {}},
        {"7 h 30 min", 7.5, {}},
        {"7:30", 7.5, {}},
        {"7 hours and a half", 7.5, {}},
        {"six and half", 6.5, {}},
        {"8 glasses", {}, 2},
        {"two cups", {}, 0.5},
        {"500 ml", {}, 0.5},
        {"a glass", {}, 0.25},
        {"half a litre", {}, 0.5},
        {"half a glass", {}, 0.25},
        {"a quarter hour", 0.25, {}},
        {"7 h 2 l", 7, 2},
        {"7", 7, {}},
        {"7 and 2", 7, 2},
        {"6.5 hours 3 hours", 6.55, {}},
        {"6,5 h", 6.5, {}},
        {"6.666 h", 6.67, {}},
        {"45 minutes", 0.75, {}},
        {"7, 2 and 3", {}, {}, false},
        {"6 hours and 7 hours", {}, {}, false},
        {"30 h", {}, {}, false},
        {"12 litres", {}, {}, false},
        {"idk", {}, {}, false},
        {"I forgot", {}, {}, false},
        {"no idea", {}, {}, false},
        {"a lot", {}, {}, false},
        {"seventeen hours", {}, {}, false},
        {"inf hours", {}, {}, false},
        {"nan", {}, {}, false},
    };
    for (const auto& c : cases) {
        auto read = sleep_and_water(c.phrase);
        ASSERT_EQ(read.has_value(), c.readable) << c.phrase;
        if (!read) continue;
        EXPECT_EQ(read->sleep, c.sleep) << c.phrase;
        EXPECT_EQ(read->water, c.water) << c.phrase;
    }
}

TEST(HealthWords, OneAmountOfAKind) {
    EXPECT_EQ(hours("7 hours and 2 litres"), 7);
    EXPECT_EQ(litres("7 hours and 2 litres"), 2);
    EXPECT_EQ(hours("six and a half"), 6.5);
    EXPECT_EQ(litres("8 glasses"), 2);
    EXPECT_FALSE(hours("a lot"));
    EXPECT_FALSE(hours("30"));
    EXPECT_FALSE(litres("11"));
    EXPECT_FALSE(hours("6 and 7"));
}
