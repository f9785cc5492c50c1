#include "liveness/liveness.h"

#include <gtest/gtest.h>

using namespace brek::liveness;

TEST(Liveness, RulesInOrderAndLabels) {
    const double now = 10'000;
    struct Case {
        LivenessFacts facts;
        State want;
    };
    const Case cases[] = {
        {{std::nullopt, now - 1, "closed"}, State::Stale},
        {{now - 180, std::nullopt, "detached"}, State::Working},
        {{now - 181, std::nullopt, "detached"}, State::Detached},
        {{std::nullopt, now - 30, "active"}, State::Working},
        {{std::nullopt, now - 31, "active"}, State::Idle},
        {{std::nullopt, std::nullopt, "resting"}, State::Stale},
        {{std::nullopt, std::nullopt, std::nullopt}, State::Stale},
    };
    for (const auto& c : cases) EXPECT_EQ(state(c.facts, now), c.want);
    EXPECT_EQ(state_label(State::Stale), "detached");
    EXPECT_EQ(liveness_label(State::Stale), "stale");
    EXPECT_EQ(last_activity({5.0, 7.0, std::nullopt}), 7.0);
    EXPECT_EQ(last_activity({5.0, std::nullopt, std::nullopt}), 5.0);
    EXPECT_FALSE(last_activity({}));
}
