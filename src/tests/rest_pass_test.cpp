#include "rest_pass/rest_pass.h"

#include "base/paths.h"
#include "helpers/helpers.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_tools/services.h"
#include "tests/support/fake_agents.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class RestPass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_log::shared_rw());
        // Resuming runs the agent from a login shell, as the user's own would.
        test::install_fake_agents_on_path(m_world.home);
        fs::create_directories(m_world.home / "work");
        auto data = paths::app_support_dir();
        ASSERT_TRUE(data);
        m_log = *data / "resting.log";
        resting::detail::set_wait_steps(0.1, 0.1);
        session_tools::Services s;
        s.release_voice_hold = [this](int64_t id) {
            m_released.push_back(id);
            return json::object();
        };
        session_tools::set_services(s);
    }
    void TearDown() override {
        resting::detail::set_wait_steps(0.5, 3.0);
        session_tools::detail::reset_services();
    }

    int64_t agent_row(const std::string& name, const char* conv, const std::string& folder = "") {
        auto id = session_log::insert_tmux_session(name, "local", std::string("work"),
                                                   folder.empty() ? (m_world.home / "work").string() : folder);
        EXPECT_TRUE(id) << id.error().message;
        EXPECT_TRUE(session_log::memory_db()->execute(
            "UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = ?1 WHERE id = ?2",
            conv ? std::optional<std::string>(conv) : std::nullopt, *id));
        return *id;
    }
    void agent_pane(const std::string& name, const std::string& conv) {
        auto r = tmux::run({"new-session", "-d", "-s", name, "-c", (m_world.home / "work").string(),
                            test::fake_agent("claude") + " --session-id " + conv});
        ASSERT_TRUE(r) << r.error().message;
    }
    std::string status_of(int64_t id) {
        auto row = session_log::tmux_session_by_id(id);
        return row && *row ? (*row)->status : "";
    }
    std::string log_text() {
        std::ifstream in(m_log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TmuxWorld m_world;
    fs::path m_log;
    std::vector<int64_t> m_released;
};

}  // namespace

TEST_F(RestPass, RestClosesTheSessionKeepsTheRowAndWakingResumesIt) {
    agent_pane("eng", "conv-1");
    const int64_t id = agent_row("eng", "conv-1");
    auto candidates = resting::collect_on("local", {});
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 1u);

    const json report = rest_pass::rest_ids(*candidates, {id, 999}, "idle 2h", resting::now_seconds());
    ASSERT_EQ(report["rested"].size(), 1u) << report.dump();
    EXPECT_EQ(report["rested"][0]["session"], "eng");
    EXPECT_EQ(report["rested"][0]["session_id"], id);
    EXPECT_TRUE(report["failed"].empty());
    EXPECT_TRUE(report.dump().starts_with(R"({"failed":[],"reason":"idle 2h","rested":[{"idle_min":)"));
    EXPECT_EQ(status_of(id), "resting");
    EXPECT_FALSE(tmux::session_exists("eng", tmux::Machine::local()));
    EXPECT_EQ(m_released, std::vector<int64_t>{id});
    EXPECT_NE(log_text().find(" #" + std::to_string(id) + " eng: rested (idle 2h), idle "), std::string::npos)
        << log_text();
    struct stat st{};
    ASSERT_EQ(::stat(m_log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second rest loses the race: the row is no longer open.
    auto again = rest_pass::rest_one(id, "eng", "asked", 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "not open");

    auto woken = rest_pass::wake_if_resting(id);
    ASSERT_TRUE(woken) << woken.error().message;
    EXPECT_TRUE(*woken);
    EXPECT_EQ(tmux::pane_command("eng", tmux::Machine::local()).value_or(""), "claude");
    EXPECT_NE(log_text().find(" #" + std::to_string(id) + " eng: woken\n"), std::string::npos) << log_text();
    auto open = rest_pass::wake_if_resting(id);
    ASSERT_TRUE(open);
    EXPECT_FALSE(*open);  // no longer resting: nothing resumed
}

TEST_F(RestPass, AnEndedTmuxSessionCountsAsRestedAndAFailedResumeLogsNothing) {
    const int64_t id = agent_row("ended", "conv-0");
    ASSERT_TRUE(rest_pass::rest_one(id, "ended", "asked", 61));
    EXPECT_EQ(status_of(id), "resting");
    EXPECT_NE(log_text().find("ended: rested (asked), idle 1 min\n"), std::string::npos);
    // A resting row without a captured agent cannot be resumed.
    auto bare = session_log::insert_tmux_session("bare", "local", std::nullopt, std::nullopt);
    ASSERT_TRUE(bare && session_log::mark_session_resting(*bare, "asked").value_or(false));
    const std::string before = log_text();
    auto woken = rest_pass::wake_if_resting(*bare);
    EXPECT_FALSE(woken);
    EXPECT_EQ(log_text(), before);
    EXPECT_EQ(rest_pass::wake_if_resting(999999).error().message, "no session row with id 999999");
}

TEST_F(RestPass, RestOnRequestRefusesWhatItMustKeep) {
    agent_pane("mid", "conv-2");
    const int64_t mid = agent_row("mid", "conv-2");
    const int64_t nopane = agent_row("nopane", "conv-3");
    ASSERT_TRUE(session_log::memory_db()->execute(
        "INSERT INTO conversation_events (tmux_name, machine_id, kind, source, timestamp) VALUES ('mid', 'local', "
        "'submit', 'test', ?1)",
        resting::now_seconds() - 3600));

    EXPECT_EQ(rest_pass::rest_session(999999, {}).error().message, "no session row with id 999999");
    EXPECT_EQ(rest_pass::rest_session(nopane, {}).error().message,
              "session " + std::to_string(nopane) + " is not an open agent with a running tmux session");
    EXPECT_EQ(rest_pass::rest_session(mid, {}).error().message, "session " + std::to_string(mid) + " kept: mid-turn");
    EXPECT_EQ(rest_pass::rest_session(mid, {mid}).error().message,
              "session " + std::to_string(mid) + " kept: on screen or holding the voice floor");
    EXPECT_EQ(status_of(mid), "active");
    EXPECT_TRUE(tmux::session_exists("mid", tmux::Machine::local()));

    // Another computer that runs its own Brek rests its own sessions.
    auto far = session_log::insert_tmux_session("farx", "studio", std::nullopt, std::nullopt);
    ASSERT_TRUE(far);
    EXPECT_EQ(rest_pass::rest_session(*far, {}).error().message,
              "this session is on studio, which runs its own Brek; rest it there: pass home:\"studio\" with the id "
              "studio's status gives");
}

TEST_F(RestPass, PassesReportAndTheStatusListsEveryOpenAgent) {
    agent_pane("fresh", "conv-4");
    const int64_t fresh = agent_row("fresh", "conv-4");
    // Nothing eligible: one log line with the count of open agents.
    const json memory = rest_pass::rest_for_memory({}, 3);
    EXPECT_EQ(memory.dump(), R"({"failed":[],"reason":"memory critical","rested":[]})");
    EXPECT_NE(log_text().find("memory critical: nothing to rest (1 agents open, none eligible)\n"), std::string::npos);
    EXPECT_EQ(rest_pass::rest_idle({}).dump(), R"({"failed":[],"reason":"idle 2h","rested":[]})");

    EXPECT_EQ(rest_pass::rest_idle_helpers_text("not json"), R"({"failed":[],"reason":"helper idle 30 min","rested":[]})");
    fs::create_directories(m_world.home / ".brek");
    std::ofstream(m_world.home / ".brek" / "helpers.json") << R"({"idle_rest": false})";
    EXPECT_EQ(rest_pass::rest_idle_helpers_text(std::nullopt),
              R"({"failed":[],"reason":"helper idle rest is off","rested":[]})");
    fs::remove(m_world.home / ".brek" / "helpers.json");
    // A helper session that is working is kept by the helper pass.
    agent_pane("helper", "conv-5");
    agent_row("helper", "conv-5", helpers::session_folder(m_world.home, "personal").string());
    EXPECT_EQ(rest_pass::rest_idle_helpers_text("[1, 2]"),
              R"({"failed":[],"reason":"helper idle 30 min","rested":[]})");

    // A managed computer whose tmux does not answer is listed apart.
    auto dead = session_log::insert_tmux_session("d1", "dead", std::nullopt, std::nullopt);
    ASSERT_TRUE(session_log::memory_db()->execute(
        "UPDATE tmux_sessions SET agent_kind = 'codex' WHERE id = ?1", *dead));
    auto data = paths::app_support_dir();
    std::ofstream(*data / "config.json")
        << json{{"machines", {{{"id", "dead"}, {"host", "127.0.0.1"}, {"user", "nobody"}, {"port", 1}}}}}.dump();
    const json s = rest_pass::status({fresh});
    ASSERT_EQ(s["agents"].size(), 2u) << s.dump();
    EXPECT_EQ(s["agents"][0]["verdict"], "keep: on screen or holding the voice floor");
    EXPECT_EQ(s["agents"][1]["verdict"], "keep: working");
    EXPECT_EQ(s["agents"][0]["project"], "work");
    ASSERT_EQ(s["unreadable"].size(), 1u);
    EXPECT_EQ(s["unreadable"][0]["machine"], "dead");
    EXPECT_TRUE(s["unreadable"][0]["error"].get<std::string>().starts_with("dead: tmux did not answer: "));
}

namespace {
// The application's starter as a test registers it: starts the helper's agent
// in a new tmux session and answers before the agent is up.
int64_t s_session = 0;
int64_t start_personal(const char* id) {
    if (std::string(id) != "personal") return 0;
    auto r = tmux::run({"new-session", "-d", "-s", "personal-1", "sleep 0.5; exec " + test::fake_agent("claude")});
    if (!r) return 0;
    auto row = session_log::insert_tmux_session("personal-1", "local", std::nullopt, std::nullopt);
    s_session = row ? *row : 0;
    return -s_session;
}
}  // namespace

TEST_F(RestPass, AHelperJustStartedIsWaitedFor) {
    helpers::set_ensure_fn(start_personal);
    auto got = helpers::ensure_session(*helpers::manifest("personal"));
    helpers::set_ensure_fn(nullptr);
    ASSERT_TRUE(std::holds_alternative<int64_t>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<int64_t>(got), s_session);
    // Back only once the agent runs in the pane.
    EXPECT_EQ(tmux::pane_command("personal-1", tmux::Machine::local()).value_or(""), "claude");
}

TEST_F(RestPass, ARestOverSshKillsThereAndAnUnreachableMachineKeepsItsSession) {
    BREK_REQUIRE_SSHD(m_world);
    // The far machine's sshd shares this world's tmux server.
    agent_pane("far1", "conv-7");
    auto far = session_log::insert_tmux_session("far1", "far", std::nullopt, std::nullopt);
    ASSERT_TRUE(far);
    ASSERT_TRUE(rest_pass::rest_one_on(*far, "far1", "asked", m_world.remote("far"), 0));
    EXPECT_EQ(status_of(*far), "resting");
    EXPECT_FALSE(tmux::session_exists("far1", tmux::Machine::local()));

    // The kill cannot reach the machine, so whether the session lives is unknown: it is kept.
    agent_pane("far2", "conv-8");
    auto dead = session_log::insert_tmux_session("far2", "dead", std::nullopt, std::nullopt);
    ASSERT_TRUE(dead);
    auto unreachable = m_world.remote("dead");
    unreachable.port = 1;
    auto kept = rest_pass::rest_one_on(*dead, "far2", "asked", unreachable, 0);
    ASSERT_FALSE(kept);
    EXPECT_EQ(status_of(*dead), "detached");
    EXPECT_NE(log_text().find(" #" + std::to_string(*dead) + " far2: rest failed, kill: "), std::string::npos)
        << log_text();
}
