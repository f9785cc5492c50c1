#include "session_digest/session_digest.h"

#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "daily_digest/daily_digest.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace brek;
using namespace brek::session_digest;

namespace {

class SessionDigest : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
        detail::reset_gate();
        daily_digest::set_engine({[this] {
                                      ++m_ensured;
                                      return m_ready;
                                  },
                                  [this](const std::string& prompt, int max_tokens) -> std::optional<std::string> {
                                      ++m_generated;
                                      m_prompt = prompt;
                                      m_max_tokens = max_tokens;
                                      return m_answer;
                                  }});
    }
    void TearDown() override {
        detail::wait_idle();
        daily_digest::set_engine({});
        RegistryTest::TearDown();
    }
    // A session of project "shop" whose conversation has `chars` characters.
    int64_t session_with_talk(const std::string& name, size_t chars) {
        auto id = session_log::insert_tmux_session(name, "local", std::string("shop"), std::string("/src/shop"));
        EXPECT_TRUE(id);
        central_stream::mirror_session(*id);
        const auto cs = central_stream::cs_session_id_for(*id);
        EXPECT_TRUE(cs);
        auto rw = session_log::shared_rw();
        central_stream::TurnIn t{*cs, name, "local", 0, "agent", 100, "transcript", std::string(chars, 'x')};
        EXPECT_TRUE(central_stream::record_turn(rw->conn(), t));
        return *id;
    }
    int64_t project() { return central_stream::cs_session_project_id("eng-1", "local").value_or(0); }
    int64_t memories() {
        auto rw = session_log::shared_rw();
        return rw->conn().query_int("SELECT COUNT(*) FROM cs_project_memory")->value_or(-1);
    }

    std::atomic<int> m_ensured{0}, m_generated{0};
    bool m_ready = true;
    std::optional<std::string> m_answer;
    std::string m_prompt;
    int m_max_tokens = 0;
};

}  // namespace

TEST(SessionDigestAnswer, LinesAreReadStrictly) {
    const auto lines = parse_answer(
        "Here are the facts:\n"
        "2. Decision | **Use SQLite** | We keep one file because backups stay simple.\r\n"
        "roadblock | \"Flaky CI\" | ok\n"           // body under 3 bytes
        "idea | Something | an unknown category\n"  // not one of the six
        "progress | only two parts\n"
        "- next | Split | the table | and its index\n"
        "context |   | nothing in the title\n"
        "memory | ### | a title of only marks\n");
    EXPECT_EQ(lines, (std::vector<DigestLine>{
                         {"decision", "Use SQLite", "We keep one file because backups stay simple."},
                         {"next", "Split", "the table | and its index"},
                     }));
    const std::string p = prompt_for("T");
    EXPECT_NE(p.find("Allowed categories: decision, roadblock, progress, next, context, memory.\n"), std::string::npos);
    EXPECT_NE(p.find("- decision: a choice made + WHY.  - roadblock:"), std::string::npos);
    EXPECT_TRUE(p.ends_with("\n\nTRANSCRIPT:\nT"));
}

TEST_F(SessionDigest, StoresTheFirstFiveGoodLines) {
    session_with_talk("eng-1", 400);
    m_answer = "decision | A | first body\nprogress | B | second body\nnext | C | third body\n"
               "context | D | fourth body\nmemory | E | fifth body\nroadblock | F | sixth body\nnext | G | seventh";
    auto stored = digest_session(project(), "eng-1", "local");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 5);
    EXPECT_EQ(memories(), 5);
    EXPECT_EQ(m_max_tokens, 320);
    EXPECT_NE(m_prompt.find(std::string(400, 'x')), std::string::npos);
}

TEST_F(SessionDigest, ShortTalkNeverReachesTheModelAndAMissingModelIsAnError) {
    session_with_talk("eng-1", 150);
    auto stored = digest_session(project(), "eng-1", "local");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, 0);
    EXPECT_EQ(m_ensured, 0);

    session_with_talk("eng-2", 300);
    m_ready = false;
    auto refused = digest_session(project(), "eng-2", "local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "LFM2 MLX engine unavailable");
    m_ready = true;
    m_answer.reset();
    auto empty = digest_session(project(), "eng-2", "local");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "digest generation returned nothing");
}

TEST_F(SessionDigest, OneDigestPerProjectEveryThreeMinutes) {
    session_with_talk("eng-1", 400);
    session_with_talk("eng-2", 400);
    m_answer = "decision | A | first body";
    maybe_digest_session("eng-1", "local");
    maybe_digest_session("eng-2", "local");  // same project, within 180 s
    detail::wait_idle();
    EXPECT_EQ(m_generated, 1);
    EXPECT_TRUE(logged_containing("session_digest: wrote 1 memories for project"));
    maybe_digest_session("nobody", "local");  // no session: nothing
    detail::wait_idle();
    EXPECT_EQ(m_generated, 1);
}

TEST_F(SessionDigest, WithoutTheStreamTheSnapshotsAreTheConversation) {
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    auto id = session_log::insert_tmux_session("eng-9", "local", std::string("shop"), std::string("/src/shop"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*digest_session(1, "eng-9", "local"), 0) << "no snapshots: no text";
    sql("INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, captured_at) VALUES "
        "('eng-9', 'local', '\x1b[31m" + std::string(120, 'a') + "\x1b[0m', 'h1', 2), "
        "('eng-9', 'local', '" + std::string(120, 'b') + "', 'h2', 1)");
    m_answer = "memory | Snapshots | the pane text was read";
    EXPECT_EQ(*digest_session(1, "eng-9", "local"), 1);
    EXPECT_NE(m_prompt.find(std::string(120, 'b') + " " + std::string(120, 'a')), std::string::npos)
        << "oldest first, escapes removed";
    ::unsetenv("BREK_CENTRAL_STREAM");
}
