#include "snapshot_capture/snapshot_capture.h"

#include "base/text.h"
#include "central_stream/central_stream.h"
#include "process.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_snapshot/phone_submit.h"
#include "session_snapshot/text.h"
#include "snapshot_capture/mesh_binding.h"
#include "tests/support/fake_agents.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using namespace brek::snapshot_capture;

namespace {

std::string prose(int n, const std::string& tag) {
    std::string out;
    for (int i = 0; i < n; ++i) out += tag + " " + std::to_string(i) + ": the agent edited parser.cpp and ran tests\n";
    return out;
}

TEST(SnapshotDiff, NewTextFollowsTheAnchor) {
    const std::string before = "\x1b[1mold screen\x1b[0m\n" + prose(3, "a");
    EXPECT_EQ(new_text(nullptr, before), session_snapshot::strip_ansi(before));  // first capture: the whole screen
    EXPECT_EQ(new_text(&before, before), "");                                    // unchanged
    EXPECT_EQ(new_text(&before, before + "\x1b[32mnew line\x1b[0m\n"), "new line");
    // Scrolled past the anchor: the whole stripped screen, trimmed.
    EXPECT_EQ(new_text(&before, "\n  entirely different\n"), "entirely different");
    const std::string empty = "\n\n";
    EXPECT_EQ(new_text(&empty, " x "), " x ");  // an empty anchor keeps the screen untrimmed
    // Blank rows under the old screen are filled by the new output.
    const std::string padded = "done here\n\n\n\n";
    EXPECT_EQ(new_text(&padded, "done here\nnext\n\n"), "next");
    // The anchor is the last 1024 bytes, cut back to a character boundary.
    std::string wide;
    for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(new_text(&wide, "zz" + wide + " tail"), "tail");
}

class SnapshotCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "0", 1);
        central_stream::detail::reset_switch_cache();
        ASSERT_TRUE(session_log::shared_rw());
    }
    void TearDown() override { central_stream::detail::reset_switch_cache(); }

    // A pane that prints whatever the test drops into its folder.
    void pane(const std::string& name) {
        const auto drop = m_world.root / ("drop-" + name);
        const std::string script = "while :; do if [ -f '" + drop.string() + "' ]; then cat '" + drop.string() +
                                   "'; rm -f '" + drop.string() + "'; fi; sleep 0.05; done";
        auto r = tmux::run({"new-session", "-d", "-s", name, "-x", "120", "-y", "40", script});
        ASSERT_TRUE(r) << r.error().message;
    }
    void print(const std::string& name, const std::string& text) {
        const auto drop = m_world.root / ("drop-" + name);
        const auto tmp = m_world.root / ("tmp-" + name);
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, drop);
        // Wait until the pane has taken it and tmux shows the last line.
        const std::string last = text.substr(0, text.find_last_not_of('\n') + 1);
        const std::string tail = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        const std::string plain = session_snapshot::strip_ansi(tail);
        for (int i = 0; i < 200; ++i) {
            auto screen = tmux::run({"capture-pane", "-p", "-t", name});
            if (!std::filesystem::exists(drop) && screen && screen->find(plain) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "pane " << name << " never showed " << plain;
    }
    std::vector<std::string> stored(const std::string& name) {
        std::vector<std::string> out;
        auto conn = session_log::shared_ro();
        auto stmt = conn->prepare("SELECT content FROM session_snapshots WHERE tmux_session_name = ?1 ORDER BY id");
        (void)stmt->bind_all(name);
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }

    test::TmuxWorld m_world;
};

TEST_F(SnapshotCapture, FirstCaptureStoresTheScreenThenOnlyWhatIsNew) {
    pane("w1");
    print("w1", "\x1b[31m" + prose(4, "first") + "\x1b[0m\x1b]8;;http://x.test\x1b\\a link text here\x1b]8;;\x1b\\\n");
    auto r = capture_and_diff("w1", "local", Force::Yes);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    auto rows = stored("w1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find('\x1b'), std::string::npos) << "escape sequences are never stored";
    EXPECT_NE(rows[0].find("first 0:"), std::string::npos);
    EXPECT_NE(rows[0].find("a link text here"), std::string::npos);

    EXPECT_FALSE(*capture_and_diff("w1", "local", Force::Yes));  // nothing new on the screen

    print("w1", prose(4, "second"));
    EXPECT_TRUE(*capture_and_diff("w1", "local", Force::Yes));
    rows = stored("w1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].find("first"), std::string::npos);
    EXPECT_EQ(rows[1].rfind("second 0:", 0), 0u) << rows[1];

    // A short addition is seen but not stored (under 200 bytes).
    print("w1", "just one line of text\n");
    EXPECT_FALSE(*capture_and_diff("w1", "local", Force::Yes));

    // After a restart the first capture offers the whole screen again; what
    // was stored already is not stored twice.
    detail::reset_for_tests();
    ASSERT_TRUE(capture_and_diff("w1", "local", Force::Yes));
    const auto after = stored("w1");
    EXPECT_LE(after.size(), 3u);
    detail::reset_for_tests();
    EXPECT_FALSE(*capture_and_diff("w1", "local", Force::Yes));
    EXPECT_EQ(stored("w1").size(), after.size());
}

TEST_F(SnapshotCapture, ThrottleSkipsTmuxAndBlankScreensDoNotRestartIt) {
    pane("t1");
    // Blank screen: nothing stored, and the throttle is not started.
    EXPECT_FALSE(*capture_and_diff("t1", "local", Force::No));
    print("t1", prose(5, "text"));
    EXPECT_TRUE(*capture_and_diff("t1", "local", Force::No));
    // Within 2 s an unforced capture never reaches tmux: even a dead pane answers "nothing".
    ASSERT_TRUE(tmux::run({"kill-session", "-t", "t1"}));
    EXPECT_FALSE(*capture_and_diff("t1", "local", Force::No));
    auto forced = capture_and_diff("t1", "local", Force::Yes);
    ASSERT_FALSE(forced);
    EXPECT_TRUE(forced.error().message.starts_with("capture failed: ")) << forced.error().message;
}

TEST_F(SnapshotCapture, SameTextIsStoredOncePerSession) {
    pane("a1");
    pane("a2");
    const std::string text = prose(5, "same");
    print("a1", text);
    print("a2", text);
    EXPECT_TRUE(*capture_and_diff("a1", "local", Force::Yes));
    EXPECT_TRUE(*capture_and_diff("a2", "local", Force::Yes));
    EXPECT_EQ(stored("a1"), stored("a2"));
}

TEST_F(SnapshotCapture, SweepTakesLiveActiveSessionsOnly) {
    pane("live");
    pane("shut");
    print("live", prose(5, "live"));
    print("shut", prose(5, "shut"));
    auto live = session_log::insert_tmux_session("live", "local", "proj", "/work/proj");
    auto shut = session_log::insert_tmux_session("shut", "local", std::nullopt, std::nullopt);
    auto gone = session_log::insert_tmux_session("gone", "local", std::nullopt, std::nullopt);
    ASSERT_TRUE(live && shut && gone);
    ASSERT_TRUE(session_log::update_tmux_status(*shut, "closed"));

    ::setenv("BREK_CENTRAL_STREAM", "1", 1);
    central_stream::detail::reset_switch_cache();
    EXPECT_EQ(*capture_all(), 0);
    EXPECT_TRUE(stored("live").empty());

    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    auto n = capture_all();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(stored("live").size(), 1u);
    EXPECT_TRUE(stored("shut").empty());

    auto conn = session_log::shared_ro();
    auto linked = conn->query_int(
        "SELECT COUNT(*) FROM session_snapshots WHERE tmux_session_id = ?1 AND project_id IS NOT NULL", *live);
    EXPECT_EQ(**linked, 1);
}

TEST_F(SnapshotCapture, ManyPhoneSubmissionsStartOnePollThatEnds) {
    detail::set_phone_poll_timing(std::chrono::milliseconds(600), std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(1500));
    pane("ph");
    print("ph", prose(5, "phone"));
    const int before = detail::phone_polls_started();
    for (int i = 0; i < 20; ++i) on_phone_submit("ph", "local");
    EXPECT_EQ(detail::phone_polls_started(), before + 1);
    for (int i = 0; i < 200 && detail::phone_polls_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(detail::phone_polls_running(), 0);
    EXPECT_EQ(stored("ph").size(), 1u);

    // A pane that never stops printing keeps storing chunks; the cap ends the poll.
    const std::string script =
        "i=0; while :; do i=$((i+1)); echo \"row $i of a long build log with enough words to count\"; sleep 0.01; done";
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "busy", "-x", "120", "-y", "40", script}));
    on_phone_submit("busy", "local");
    for (int i = 0; i < 250 && detail::phone_polls_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(detail::phone_polls_running(), 0);
    EXPECT_GE(stored("busy").size(), 2u);

    // The registry's hook reaches the poll once capture has started.
    ASSERT_TRUE(start_periodic_capture());
    session_snapshot::on_phone_submit("ph", "local");
    EXPECT_EQ(detail::phone_polls_started(), before + 3);
    for (int i = 0; i < 200 && detail::phone_polls_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(SnapshotCapture, TriggersDoNothingWhileTheStreamRuns) {
    pane("cs");
    print("cs", prose(5, "stream"));
    ::setenv("BREK_CENTRAL_STREAM", "1", 1);
    central_stream::detail::reset_switch_cache();
    const int before = detail::phone_polls_started();
    on_phone_submit("cs", "local");
    on_submission("cs", "local");
    EXPECT_FALSE(on_output_settled("cs", "local"));
    EXPECT_EQ(detail::phone_polls_started(), before);
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    EXPECT_TRUE(on_output_settled("cs", "local"));
    EXPECT_FALSE(on_output_settled("gone", "local"));  // a failed capture is logged, never raised
}

TEST_F(SnapshotCapture, RegisteredSessionIsBoundToItsPane) {
    pane("meshed");
    auto id = session_log::insert_tmux_session("meshed", "local", std::nullopt, std::nullopt);
    auto gone = session_log::insert_tmux_session("ended", "local", std::nullopt, std::nullopt);
    ASSERT_TRUE(id && gone);
    bind_registered_session("local", "meshed", *id);
    bind_registered_session("local", "ended", *gone);

    auto conn = session_log::shared_ro();
    auto row = conn->query_text(
        "SELECT tmux_native_id || '|' || tmux_created_at || '|' || pane_id || '|' || window_id "
        "FROM tmux_sessions WHERE id = ?1",
        *id);
    ASSERT_TRUE(row && *row);
    const auto pane = tmux::run(
        {"display-message", "-t", "=meshed:", "-p", "#{session_id}|#{session_created}|#{pane_id}|#{window_id}"});
    ASSERT_TRUE(pane);
    EXPECT_EQ(**row, text::trim(*pane));
    auto env = tmux::run({"show-environment", "-t", "=meshed", "BREK_SESSION_ID"});
    ASSERT_TRUE(env);
    EXPECT_EQ(text::trim(*env), "BREK_SESSION_ID=" + std::to_string(*id));  // the row id, not tmux's id
    auto pane_env = tmux::run({"show-environment", "-t", "=meshed", "BREK_PANE_ID"});
    EXPECT_EQ(text::trim(*pane_env),
              "BREK_PANE_ID=" + (*row).value().substr((*row)->find('%'), (*row)->rfind('|') - (*row)->find('%')));

    auto nothing = conn->query_text(
        "SELECT COALESCE(tmux_native_id, '') || COALESCE(pane_id, '') FROM tmux_sessions WHERE id = ?1", *gone);
    EXPECT_EQ(**nothing, "");
}

TEST_F(SnapshotCapture, FakeClaudeConversationIsCapturedAsPlainText) {
    // The fake agent draws with colours, a box it redraws and a busy line.
    const std::string cwd = (m_world.root / "proj").string();
    std::filesystem::create_directories(cwd);
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "fc", "-x", "100", "-y", "40", "-c", cwd, "env",
                           "FAKE_CLAUDE_WORK_MS=50", test::fake_agent("claude")}));
    auto screen_has = [](const std::string& needle, int count) {
        for (int i = 0; i < 300; ++i) {
            auto screen = tmux::run({"capture-pane", "-p", "-t", "=fc:"});
            size_t found = 0;
            for (size_t at = screen ? screen->find(needle) : std::string::npos; at != std::string::npos;
                 at = screen->find(needle, at + 1))
                ++found;
            if (static_cast<int>(found) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(screen_has("? for shortcuts", 1));
    for (int turn = 1; turn <= 3; ++turn) {
        ASSERT_TRUE(tmux::run({"send-keys", "-t", "=fc:", "-l",
                               "please summarise what changed in the parser module, turn " + std::to_string(turn)}));
        ASSERT_TRUE(tmux::run({"send-keys", "-t", "=fc:", "Enter"}));
        ASSERT_TRUE(screen_has("Done.", turn));
    }
    ASSERT_TRUE(on_output_settled("fc", "local"));
    const auto rows = stored("fc");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find('\x1b'), std::string::npos);
    EXPECT_NE(rows[0].find("turn 3"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("Done."), std::string::npos);
    EXPECT_FALSE(on_output_settled("fc", "local"));  // the same screen again stores nothing
}

TEST(SnapshotCaptureChild, DISABLED_CaptureLoop) {
    const char* pane_name = std::getenv("BREK_TEST_CAPTURE_CHILD");
    if (!pane_name) GTEST_SKIP() << "runs only as a child of KilledMidCaptureLeavesNoHalfRow";
    while (true) (void)capture_and_diff(pane_name, "local", Force::Yes);  // killed here
}

TEST_F(SnapshotCapture, KilledMidCaptureLeavesNoHalfRow) {
    const std::string script =
        "i=0; while :; do i=$((i+1)); echo \"row $i of a long build log with enough words to count\"; done";
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "flood", "-x", "120", "-y", "40", script}));
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=SnapshotCaptureChild.DISABLED_CaptureLoop")
        .arg("--gtest_also_run_disabled_tests")
        .env("BREK_TEST_CAPTURE_CHILD", "flood");
    auto pid = process::spawn(c, {-1, -1, -1});
    ASSERT_TRUE(pid) << pid.error();
    auto count = [] {
        auto conn = session_log::shared_ro();
        auto n = conn ? conn->query_int("SELECT COUNT(*) FROM session_snapshots") : Result<std::optional<int64_t>>();
        return n && *n ? **n : 0;
    };
    for (int i = 0; i < 500 && count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    ASSERT_GE(count(), 5);

    auto conn = session_log::memory_db();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
    auto stmt = conn->prepare("SELECT content, content_hash FROM session_snapshots");
    while (*stmt->step()) {
        EXPECT_GE(stmt->text(0).size(), 200u);
        EXPECT_EQ(session_snapshot::content_hash(stmt->text(0)), stmt->text(1));
    }
    // This process never captured the pane: its first capture offers the whole screen.
    EXPECT_TRUE(capture_and_diff("flood", "local", Force::Yes).has_value());
}

}  // namespace
