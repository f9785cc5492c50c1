#include "resting/candidates.h"

#include "base/paths.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using resting::Candidate;

namespace {

constexpr double kNow = 1'000'000;

Candidate open_agent() {
    Candidate c;
    c.id = 1;
    c.resumable = true;
    c.created_at = kNow - 10 * 3600;
    c.pane_activity_at = kNow - 10 * 3600;
    return c;
}

}  // namespace

TEST(RestEligibility, TestsRunInOrderAtTheirEdges) {
    struct Case {
        const char* what;
        std::function<void(Candidate&)> arrange;
        double limit;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"idle for long", [](Candidate&) {}, 7200, std::nullopt},
        {"codex without conversation, protected too",
         [](Candidate& c) { c.resumable = false, c.is_protected = true; }, 0, "not resumable"},
        {"protected and mid-turn", [](Candidate& c) { c.is_protected = true, c.last_submit_at = kNow - 3600; }, 0,
         "on screen or holding the voice floor"},
        {"submitted 11 h ago, no turn end", [](Candidate& c) { c.last_submit_at = kNow - 11 * 3600; }, 0, "mid-turn"},
        {"submitted 12 h ago, no turn end", [](Candidate& c) { c.last_submit_at = kNow - 12 * 3600; }, 7200,
         std::nullopt},
        {"turn end at the submit time",
         [](Candidate& c) { c.last_submit_at = c.last_turn_end_at = kNow - 3 * 3600; }, 7200, std::nullopt},
        {"running a command", [](Candidate& c) { c.running_command = true; }, 0, "running a command"},
        {"pane active 119 s ago", [](Candidate& c) { c.pane_activity_at = kNow - 119; }, 0, "working"},
        {"pane active 120 s ago", [](Candidate& c) { c.pane_activity_at = kNow - 120; }, 0, std::nullopt},
        {"idle exactly the limit", [](Candidate& c) { c.last_event_at = kNow - 7200; }, 7200, std::nullopt},
        {"idle 119 minutes", [](Candidate& c) { c.last_inbox_at = kNow - 119 * 60; }, 7200, "not idle long enough"},
        {"nothing known at all", [](Candidate& c) { c.created_at = 0, c.pane_activity_at.reset(); }, 7200,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Candidate x = open_agent();
        c.arrange(x);
        EXPECT_EQ(resting::eligibility(x, kNow, c.limit), c.refusal) << c.what;
    }
    // A mid-turn session's idle time counts from its pane's activity, no other's.
    Candidate mid = open_agent();
    mid.last_submit_at = kNow - 3 * 3600;
    mid.pane_activity_at = kNow - 600;
    EXPECT_EQ(resting::idle_for(mid, kNow), 600);
    mid.last_turn_end_at = kNow - 2 * 3600;
    EXPECT_EQ(resting::idle_for(mid, kNow), 2 * 3600);
}

TEST(RestEligibility, OrderingsPickTheirIds) {
    std::vector<Candidate> list;
    auto add = [&](int64_t id, double idle) {
        Candidate c = open_agent();
        c.id = id;
        c.created_at = kNow - idle;
        list.push_back(c);
    };
    add(1, 700);
    add(2, 3 * 3600);
    add(3, 2000);
    add(4, 3 * 3600);
    add(5, 100);
    const auto pairs = resting::pairs_of(list);
    EXPECT_EQ(resting::idle_order(pairs, kNow), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(resting::helper_idle_order(pairs, {3, 5, 9}, kNow), (std::vector<int64_t>{3}));
    EXPECT_EQ(resting::memory_order(pairs, 3, kNow), (std::vector<int64_t>{2, 4, 3}));
    EXPECT_TRUE(resting::memory_order(pairs, 0, kNow).empty());
}

TEST(RestProcesses, ShellsAndTheTreeUnderAPane) {
    for (const char* s : {"-zsh", "/bin/zsh", "bash", "--sh", "/usr/bin/fish"}) EXPECT_TRUE(resting::is_shell(s)) << s;
    for (const char* s : {"zsh5", "csh", "", "node", "bash/"}) EXPECT_FALSE(resting::is_shell(s)) << s;

    const auto table = resting::parse_process_table(
        "  100     1 tmux: server\n"
        "  200   100 claude\n"
        "  201   200 bash\n"          // the agent's direct child: not a command
        "  300   100 node\n"
        "  301   300 node worker\n"
        "  302   301 -zsh\n"          // two generations below pane 300
        "bad 1 x\n"
        "  303\n"                     // a short line
        "  304 +301 \xff\xfe\n"       // invalid bytes are replaced, the line still reads
        "  400   100 python3\n"
        "  401   400 python3\n"
        "  402   401 sleep\n");
    ASSERT_EQ(table.size(), 10u);
    EXPECT_EQ(table[4].command, "node worker");
    EXPECT_EQ(table[6].ppid, 301);
    EXPECT_FALSE(resting::running_command_under(200, table));
    EXPECT_TRUE(resting::running_command_under(300, table));
    EXPECT_FALSE(resting::running_command_under(400, table));  // deep, but no shell
    EXPECT_FALSE(resting::process_table().empty());
}

class RestCollect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_log::shared_rw()); }

    int64_t agent_row(const std::string& name, const std::string& machine, const char* kind, const char* conv) {
        auto id = session_log::insert_tmux_session(name, machine, std::nullopt, std::nullopt);
        EXPECT_TRUE(id) << id.error().message;
        auto conn = session_log::memory_db();
        EXPECT_TRUE(conn->execute("UPDATE tmux_sessions SET agent_kind = ?1, agent_session_id = ?2 WHERE id = ?3",
                                  std::string(kind), conv ? std::optional<std::string>(conv) : std::nullopt, *id));
        return *id;
    }
    void pane(const std::string& name, const std::string& command) {
        auto r = tmux::run({"new-session", "-d", "-s", name, command});
        ASSERT_TRUE(r) << r.error().message;
    }
    void config_machine(const nlohmann::json& machine) {
        auto dir = paths::app_support_dir();
        ASSERT_TRUE(dir);
        std::ofstream(*dir / "config.json") << nlohmann::json{{"machines", nlohmann::json::array({machine})}}.dump();
    }
    static const Candidate* find(const std::vector<Candidate>& list, int64_t id) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.id == id; });
        return it == list.end() ? nullptr : &*it;
    }

    test::TmuxWorld m_world;
};

TEST_F(RestCollect, LocalCandidatesComeFromLivePanesAndTheProcessTree) {
    // An agent whose command runs a shell two generations below it, an idle one, a row without a pane.
    pane("busy", "exec python3 -c \"import subprocess; subprocess.run(['sh', '-c', 'bash -c \\\"sleep 60; :\\\"; :'])\"");
    pane("idle", "exec python3 -c 'import time; time.sleep(60)'");
    const int64_t busy = agent_row("busy", "local", "claude", "conv-1");
    const int64_t idle = agent_row("idle", "local", "codex", nullptr);
    agent_row("gone", "local", "claude", "conv-3");
    agent_row("busy", "far", "claude", "conv-4");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    auto got = resting::collect_on("local", {idle});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    const Candidate* b = find(*got, busy);
    const Candidate* i = find(*got, idle);
    ASSERT_TRUE(b && i);
    EXPECT_TRUE(b->running_command);
    EXPECT_FALSE(i->running_command);
    EXPECT_TRUE(b->resumable);
    EXPECT_FALSE(i->resumable);
    EXPECT_TRUE(i->is_protected);
    EXPECT_FALSE(b->is_protected);
    ASSERT_TRUE(b->pane_activity_at);
    EXPECT_NEAR(*b->pane_activity_at, resting::now_seconds(), 30);

    EXPECT_EQ(resting::collect_on("nowhere", {}).error().message, "no ssh route to nowhere");
}

TEST_F(RestCollect, AnotherMachineOverSshAndOneThatDoesNotAnswer) {
    BREK_REQUIRE_SSHD(m_world);
    const auto far = m_world.remote("far");
    // The far machine's sshd shares this world's tmux server, so its panes are these.
    pane("remote1", "exec python3 -c 'import time; time.sleep(60)'");
    const int64_t id = agent_row("remote1", "far", "claude", "c");
    agent_row("remote1", "dead", "claude", "c");
    nlohmann::json machine = {{"id", "far"}, {"host", far.host}, {"user", far.user},
                              {"identityFile", far.identity_file.value_or("")}, {"port", *far.port}};
    nlohmann::json dead = machine;
    dead["id"] = "dead";
    dead["port"] = 1;  // nothing listens there
    auto dir = paths::app_support_dir();
    std::ofstream(*dir / "config.json") << nlohmann::json{{"machines", {machine, dead}}}.dump();

    auto got = resting::collect_on("far", {});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().id, id);

    auto silent = resting::collect_on("dead", {});
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message.starts_with("dead: tmux did not answer: ")) << silent.error().message;
}
