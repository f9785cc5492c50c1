// Delivery end to end: real tmux on a private socket, the fake claude in the
// pane, sessions.db in a private home.

#include "tests/delivery_fixture.h"
#include "tmux/paste.h"

#include <signal.h>
#include <sys/wait.h>

using namespace brek;
using namespace brek::agent_delivery;
using brek::test::DeliveryTest;

namespace {

class Delivery : public DeliveryTest {
protected:
    // Drains until nothing more is due now (the settled count).
    int drain(int64_t session) {
        int settled = 0;
        for (int i = 0; i < 50; ++i) {
            auto r = drain_one(session, "local");
            EXPECT_TRUE(r) << (r ? "" : r.error().message);
            if (!r || !*r) break;
            ++settled;
        }
        return settled;
    }
    std::string last_error(int64_t inbox_id) {
        return query("SELECT last_error FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id WHERE "
                     "c.inbox_id=" + std::to_string(inbox_id))
            .value_or("");
    }
    void set_job(int64_t inbox_id, const std::string& assignments) {
        sql("UPDATE connectivity_jobs SET " + assignments +
            " WHERE id=(SELECT job_id FROM connectivity_inbox_jobs WHERE inbox_id=" + std::to_string(inbox_id) + ")");
    }
};

}  // namespace

TEST_F(Delivery, TypedMessagesAreConfirmedByTheTranscriptInOrderAndOnce) {
    const int64_t agent = add_agent("agent");
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(*send("agent", "task number " + std::to_string(i)));
    EXPECT_EQ(drain(agent), 3);
    for (int64_t id : ids) {
        EXPECT_EQ(state_of(id), "submitted");
        EXPECT_EQ(turns_with(agent, id), 1);
        EXPECT_EQ(query("SELECT status FROM agent_inbox WHERE id=" + std::to_string(id)), "delivered");
    }
    const std::string t = transcript(agent);
    EXPECT_LT(t.find("task number 0"), t.find("task number 1"));
    EXPECT_LT(t.find("task number 1"), t.find("task number 2"));
    EXPECT_TRUE(logged("submitted: confirmed by the transcript"));
    auto c = session_db::memory_db();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*has_due(*c, agent, "local"));
}

TEST_F(Delivery, ClaudeLaunchedToAcceptTakesItOverItsSocketUnlessSwitchedOff) {
    const int64_t agent = add_agent("sock", {}, true);
    auto a = send("sock", "by socket");
    ASSERT_TRUE(a);
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*a), "submitted");
    EXPECT_TRUE(logged("inbox #" + std::to_string(*a) + " submitted over the socket: Claude pid "));
    EXPECT_EQ(turns_with(agent, *a), 1);

    ::setenv("BREK_CLAUDE_SOCKET", "0", 1);
    auto b = send("sock", "by typing");
    EXPECT_EQ(drain(agent), 1);
    ::unsetenv("BREK_CLAUDE_SOCKET");
    EXPECT_EQ(state_of(*b), "submitted");
    EXPECT_FALSE(logged("inbox #" + std::to_string(*b) + " submitted over the socket"));
    EXPECT_TRUE(logged("inbox #" + std::to_string(*b) + " submitted: confirmed by the transcript"));
    EXPECT_EQ(turns_with(agent, *b), 1);
}

TEST_F(Delivery, CodexGetsItPastedAndConfirmedByItsRollout) {
    const int64_t agent = add_agent("cdx", {}, false, "codex");
    auto id = send("cdx", "a task\nover two lines");
    ASSERT_TRUE(id);
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "submitted");
    EXPECT_EQ(turns_with(agent, *id), 1);
    EXPECT_TRUE(logged("submitted: confirmed by the transcript"));
}

TEST_F(Delivery, SwallowedEnterIsPressedAgain) {
    const int64_t agent = add_agent("deaf", {"FAKE_CLAUDE_SWALLOW_ENTER=1"});
    auto id = send("deaf", "press twice");
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "submitted");
    EXPECT_TRUE(logged("confirmed by the transcript after 1 more Enter(s)"));
    EXPECT_EQ(turns_with(agent, *id), 1);
}

TEST_F(Delivery, HalfTypedLineIsClearedWithOneCtrlCAndTypedAgainOnce) {
    const int64_t agent = add_agent("half", {"FAKE_CLAUDE_HALF_TYPED=1"});
    auto id = send("half", "a message that will be cut in half by the agent");
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "uncertain");
    EXPECT_TRUE(last_error(*id).starts_with("typed, not confirmed after 2 more Enter(s), box Ours; pane ")) << last_error(*id);
    // An uncertain job holds the queue: a later message waits behind it.
    auto later = send("half", "after it");
    EXPECT_EQ(drain(agent), 0);

    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_TRUE(logged("with one Ctrl-C"));
    EXPECT_EQ(state_of(*id), "pending");
    EXPECT_EQ(drain(agent), 2);
    EXPECT_EQ(state_of(*id), "submitted");
    EXPECT_EQ(state_of(*later), "submitted");
    EXPECT_EQ(turns_with(agent, *id), 1);
    EXPECT_EQ(turns_with(agent, *later), 1);
}

TEST_F(Delivery, EnterIsPressedOnceByRecoveryThenTheJobIsLetGoAfterFiveMinutes) {
    const int64_t sender = add_row("sender", "$95");
    const int64_t agent = add_agent("stuck", {"FAKE_CLAUDE_SWALLOW_ENTER=100"});
    auto id = send("stuck", "never submitted", "message", sender);
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "uncertain");

    ASSERT_TRUE(recover_uncertain(agent, "local"));  // typed in full: one Enter, which is swallowed
    EXPECT_TRUE(logged("is typed in full; pressing Enter"));
    EXPECT_TRUE(logged("stays blocked: the input box still held the message after Enter"));
    ASSERT_TRUE(recover_uncertain(agent, "local"));  // no second Enter, and no second notice
    EXPECT_EQ(count("delivery_uncertain_actions WHERE action='alert'"), 1);
    EXPECT_EQ(count("delivery_uncertain_actions WHERE action='enter'"), 1);
    const std::string to_sender = "agent_inbox WHERE kind='system_nudge' AND to_session_id=" + std::to_string(sender);
    EXPECT_EQ(count(to_sender), 1);

    set_job(*id, "updated_at_ms=" + std::to_string(now_ms() - 300'000));
    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_EQ(state_of(*id), "abandoned_uncertain");
    EXPECT_TRUE(logged("let go after 5 min unconfirmed: its input box still held it; later messages go on"));
    EXPECT_EQ(count(to_sender), 2);
    EXPECT_NE(query("SELECT body FROM " + to_sender + " ORDER BY id DESC LIMIT 1").value_or("").find(
                  "has not reached the agent after 30 s: it is still in the agent's input box after an extra Enter"),
              std::string::npos);
    EXPECT_EQ(turns_with(agent, *id), 0);
}

TEST_F(Delivery, UsersOwnTextIsNeverTouchedAndTheBlockIsToldOnce) {
    const int64_t sender = add_row("sender", "$95");
    const int64_t manager = add_row("boss", "$96");
    const int64_t agent = add_agent("busyhands");
    Services s;
    s.resolve_project_manager = [&](const std::string&, const std::string& project) {
        return project == "brek-terminal" ? std::optional(std::tuple<std::string, std::string, int64_t>("boss", "local", manager))
                                          : std::nullopt;
    };
    set_services(s);
    auto id = send("busyhands", "from a peer", "message", sender);
    ASSERT_TRUE(id);
    set_job(*id, "state='uncertain', updated_at_ms=" + std::to_string(now_ms()));
    ASSERT_TRUE(tmux::send_keys("busyhands", "my own half thought", true, tmux::Machine::local()));
    ASSERT_TRUE(wait_for_screen("busyhands", "my own half thought"));

    ASSERT_TRUE(recover_uncertain(agent, "local"));
    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_NE(screen("busyhands").find("my own half thought"), std::string::npos);
    EXPECT_EQ(state_of(*id), "uncertain");
    EXPECT_EQ(count("agent_inbox WHERE kind='system_nudge' AND to_session_id=" + std::to_string(sender)), 1);
    EXPECT_EQ(count("agent_inbox WHERE kind='system_nudge' AND to_session_id=" + std::to_string(manager)), 1);
    EXPECT_NE(query("SELECT body FROM agent_inbox WHERE to_session_id=" + std::to_string(sender))
                  .value_or("")
                  .find("is not confirmed delivered (its input box holds text that is not this message"),
              std::string::npos);
    // The notices point at the blocking job and go stale once it is settled.
    auto abandoned = resolve(*id, sender, "abandon", "the user is typing");
    ASSERT_TRUE(abandoned) << abandoned.error().message;
    auto notice = query("SELECT meta FROM agent_inbox WHERE to_session_id=" + std::to_string(sender));
    EXPECT_EQ(*stale_notice_reason(notice, 0, sender),
              "stale notice: job " + query("SELECT job_id FROM connectivity_inbox_jobs WHERE inbox_id=" +
                                           std::to_string(*id)).value_or("?") +
                  " is abandoned_uncertain now, not uncertain");
}

TEST_F(Delivery, UncertainSystemNoticesAreLetGoWithoutTellingAnyone) {
    const int64_t agent = add_agent("quiet");
    auto id = agent_inbox::send(addressed(agent, "quiet", "system_nudge", "[brek-system] note", "brek"));
    ASSERT_TRUE(id);
    set_job(*id, "state='uncertain'");
    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_EQ(state_of(*id), "abandoned_uncertain");
    EXPECT_EQ(count("agent_inbox"), 1);
}

TEST_F(Delivery, AgentNotRunningIsHeldAndAClosedOrRecreatedTargetFails) {
    ASSERT_TRUE(tmux::create_session("shell", std::nullopt, tmux::Machine::local()));
    const auto identity = tmux::session_identity("shell", tmux::Machine::local());
    const int64_t shell = add_row("shell", identity->first, identity->second);
    auto held = send("shell", "are you there");
    ASSERT_TRUE(held);
    EXPECT_EQ(drain(shell), 0);
    EXPECT_EQ(state_of(*held), "pending");
    EXPECT_TRUE(last_error(*held).starts_with("agent not running (the pane runs \"")) << last_error(*held);

    const int64_t agent = add_agent("gone");
    auto a = send("gone", "to a closed session");
    sql("UPDATE tmux_sessions SET status='closed' WHERE id=" + std::to_string(agent));
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*a), "failed");
    EXPECT_EQ(last_error(*a), "target session closed or moved");

    const int64_t again = add_agent("again");
    auto b = send("again", "to the old generation");
    sql("UPDATE tmux_sessions SET tmux_created_at=tmux_created_at+1 WHERE id=" + std::to_string(again));
    EXPECT_EQ(drain(again), 1);
    EXPECT_EQ(last_error(*b), "target session generation changed");
    EXPECT_EQ(turns_with(again, *b), 0);
}

TEST_F(Delivery, PromptTypedBeforeTheAgentIsReadyIsRequeuedAfterFiveMinutes) {
    const int64_t agent = add_agent("slow", {"FAKE_CLAUDE_READY_MS=1500", "FAKE_CLAUDE_DROP_EARLY_INPUT=1"});
    // add_agent waited for the box; start it again so the message meets the agent before it is ready.
    ASSERT_TRUE(tmux::run_on_before({"respawn-pane", "-k", "-t", "=slow:", "env", "FAKE_CLAUDE_READY_MS=1500",
                                     "FAKE_CLAUDE_DROP_EARLY_INPUT=1", test::fake_agent("claude"), "--session-id",
                                     m_conversations[agent]},
                                    tmux::Machine::local(), process::Deadline::after(std::chrono::seconds(10))));
    ASSERT_TRUE(wait_for_command("slow", "claude"));
    auto id = send("slow", "early words");
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "uncertain");
    EXPECT_TRUE(last_error(*id).find("box Empty") != std::string::npos) << last_error(*id);

    ASSERT_TRUE(recover_uncertain(agent, "local"));  // young with an empty box: wait
    EXPECT_EQ(state_of(*id), "uncertain");
    set_job(*id, "updated_at_ms=" + std::to_string(now_ms() - 300'000));
    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_EQ(state_of(*id), "pending");
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(state_of(*id), "submitted");
    EXPECT_EQ(turns_with(agent, *id), 1);
}

TEST_F(Delivery, SubmittedButNeverArrivedGoesBackThroughRecovery) {
    const int64_t agent = add_agent("lost");
    auto id = send("lost", "vanished report", "report");
    ASSERT_TRUE(id);
    // As if confirmation had accepted it while the agent was busy, and the agent then dropped it.
    set_job(*id, "state='submitted', updated_at_ms=" + std::to_string(now_ms() - 31'000));
    ASSERT_TRUE(recheck_unacknowledged(agent, "local"));
    EXPECT_EQ(state_of(*id), "uncertain");
    ASSERT_TRUE(recover_uncertain(agent, "local"));
    EXPECT_EQ(state_of(*id), "pending");
    EXPECT_EQ(drain(agent), 1);
    EXPECT_EQ(turns_with(agent, *id), 1);
    set_job(*id, "updated_at_ms=" + std::to_string(now_ms() - 31'000));
    ASSERT_TRUE(recheck_unacknowledged(agent, "local"));  // a job is rechecked once
    EXPECT_EQ(state_of(*id), "submitted");
    EXPECT_EQ(count("delivery_uncertain_actions WHERE action='recheck'"), 1);
    EXPECT_EQ(turns_with(agent, *id), 1);
    EXPECT_TRUE(recheck_unacknowledged(agent, "far-mac"));  // other machines are never rechecked
}

// The delivering process is killed with SIGKILL at each step; a fresh drain,
// after the lease has run out, delivers the message exactly once.
TEST_F(Delivery, KilledAtAnyStepTheMessageArrivesOnceAndIsNeverLost) {
    enum class Step { AfterStore, BeforeDispatch, AfterPaste, AfterConfirmation };
    for (Step step : {Step::AfterStore, Step::BeforeDispatch, Step::AfterPaste, Step::AfterConfirmation}) {
        const std::string name = "kill" + std::to_string(static_cast<int>(step));
        const int64_t agent = add_agent(name);
        auto id = send(name, "survive step " + std::to_string(static_cast<int>(step)));
        ASSERT_TRUE(id);
        if (step != Step::AfterStore) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Services s;
                if (step == Step::BeforeDispatch)
                    s.decorated_body = [](const std::string&, const agent_inbox::InboxEntry&) -> std::string {
                        ::raise(SIGKILL);
                        return {};
                    };
                if (step == Step::AfterPaste)
                    s.claude_transcript = [](int64_t) -> std::optional<std::filesystem::path> {
                        ::raise(SIGKILL);
                        return {};
                    };
                set_services(s);
                if (step == Step::AfterConfirmation)
                    log::set_observer([](log::Level, std::string_view, std::string_view m) {
                        if (m.find(" submitted: ") != std::string_view::npos) ::raise(SIGKILL);
                    });
                (void)drain_one(agent, "local");
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name;
        }
        // The restart: the dead worker's lease has run out.
        set_job(*id, "lease_until_ms=1");
        for (int round = 0; round < 3 && state_of(*id) != "submitted"; ++round) {
            drain(agent);
            ASSERT_TRUE(recover_uncertain(agent, "local"));
        }
        EXPECT_EQ(state_of(*id), "submitted") << name;
        EXPECT_EQ(turns_with(agent, *id), 1) << name;
    }
}
