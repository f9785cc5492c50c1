#include "house_rule_watch/house_rule_watch.h"

#include "central_stream/central_stream.h"
#include "session_log/activity.h"
#include "session_log/house_rules.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace brek;
using namespace brek::house_rule_watch;

namespace {

struct Interrupt {
    int64_t session_id;
    std::string message;
    std::string origin;
};

class HouseRuleWatch : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::setenv("BREK_CENTRAL_STREAM", "0", 1);
        ::setenv("BREK_AMBIENT_DETECT", "1", 1);
        central_stream::detail::reset_switch_cache();
        detail::reset();
        set_interrupter([this](int64_t id, const std::string& message, const std::string& origin) -> Result<std::string> {
            std::lock_guard lock(m_mutex);
            m_interrupts.push_back({id, message, origin});
            return std::string("interrupted");
        });
        auto id = session_log::insert_tmux_session("eng-1", "local", std::nullopt, std::nullopt);
        ASSERT_TRUE(id);
        m_session = *id;
    }
    void TearDown() override {
        detail::reset();
        set_interrupter({});
        ::unsetenv("BREK_AMBIENT_DETECT");
        RegistryTest::TearDown();
    }
    int64_t rule(const std::string& trigger, const std::string& text) {
        return *session_log::add_house_rule(trigger, text, {"system", std::nullopt, std::nullopt, std::nullopt}, "");
    }
    // Feeds, waits past the once-a-second limit, and lets the evaluation finish.
    void feed_settled(const std::string& text) {
        feed("eng-1", text);
        detail::wait_idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    }
    std::vector<Interrupt> interrupts() {
        std::lock_guard lock(m_mutex);
        return m_interrupts;
    }

    int64_t m_session = 0;
    std::mutex m_mutex;
    std::vector<Interrupt> m_interrupts;
};

}  // namespace

TEST_F(HouseRuleWatch, TwoMatchingEvaluationsInARowInterruptOnce) {
    const int64_t id = rule("force push", "Never force push to main.");
    feed_settled("about to force push the branch\n");
    EXPECT_TRUE(interrupts().empty()) << "one evaluation is not enough";
    feed_settled("$ git push --force-with-lease\n");  // the window still holds the first line
    ASSERT_EQ(interrupts().size(), 1u);
    EXPECT_EQ(interrupts()[0].session_id, m_session);
    EXPECT_EQ(interrupts()[0].message, "[brek house rule \u2014 interrupting your current turn] Never force push to main.");
    EXPECT_EQ(interrupts()[0].origin, "brek-ambient");
    EXPECT_TRUE(logged_containing("ambient_detect: interrupting 'eng-1' (id=" + std::to_string(m_session) +
                                  ") on rule 'house:" + std::to_string(id) + "'"));

    // Right after the interrupt its output is not judged, and the rule never fires twice for this session.
    feed_settled("force push again\n");
    feed_settled("force push again\n");
    EXPECT_EQ(interrupts().size(), 1u);
}

TEST_F(HouseRuleWatch, AMatchMustRepeatWithoutABreak) {
    rule("drop table", "Ask before dropping tables.");
    feed("eng-1", "x");  // makes the pane's buffer
    detail::wait_idle();
    evaluate("eng-1", "we drop table users");
    evaluate("eng-1", "nothing here");
    evaluate("eng-1", "we drop table users");
    EXPECT_TRUE(interrupts().empty());
    evaluate("eng-1", "drop table again");
    EXPECT_EQ(interrupts().size(), 1u);
}

TEST_F(HouseRuleWatch, ASecondConfirmedRuleFiresWhenTheFirstHadFiredBefore) {
    const int64_t first = rule("deploy", "Deploys need a yes.");
    rule("deploy", "Write the release note.");
    ASSERT_TRUE(session_log::claim_session_nudge(m_session, "interrupt:house:" + std::to_string(first)));
    feed("eng-1", "x");
    detail::wait_idle();
    evaluate("eng-1", "deploy now");
    evaluate("eng-1", "deploy now");
    ASSERT_EQ(interrupts().size(), 1u);
    EXPECT_NE(interrupts()[0].message.find("Write the release note."), std::string::npos);
}

TEST_F(HouseRuleWatch, OffUnknownAndForgottenPanesAreNotJudged) {
    rule("deploy", "Deploys need a yes.");
    ::unsetenv("BREK_AMBIENT_DETECT");
    detail::reset();
    feed_settled("deploy");
    feed_settled("deploy");
    EXPECT_TRUE(interrupts().empty()) << "switched off: nothing buffered";
    ::setenv("BREK_AMBIENT_DETECT", "1", 1);
    detail::reset();
    feed("unknown", "deploy");
    feed("", "deploy");
    detail::wait_idle();
    evaluate("unknown", "deploy");
    evaluate("unknown", "deploy");
    EXPECT_TRUE(interrupts().empty());
    feed("eng-1", "x");
    detail::wait_idle();
    evaluate("eng-1", "deploy");
    forget("eng-1");
    evaluate("eng-1", "deploy");
    EXPECT_TRUE(interrupts().empty()) << "a forgotten pane keeps no hits";
}
