#include "ambient_detect/ambient_detect.h"
#include "base/log.h"
#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "output_tap/output_tap.h"
#include "tmux_tap.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

using namespace brek;

namespace {

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

class OutputTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A run-time folder of this test's own, so tap folders of parallel tests never mix.
        ::setenv("TMPDIR", m_world.root.c_str(), 1);
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::setenv("BREK_CAPTURE_RAW", "1", 1);
        central_stream::detail::reset_switch_cache();
        ASSERT_TRUE(session_log::shared_rw());
        ASSERT_TRUE(session_log::memory_db()->exec(
            "CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
            "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
        ambient_detect::set_detector([this](const std::string& name, std::string_view chunk) {
            std::lock_guard lock(m_mutex);
            m_seen[name] += std::string(chunk);
            m_largest = std::max(m_largest, chunk.size());
        });
        log::set_observer([this](log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_logs.emplace_back(message);
        });
    }
    void TearDown() override {
        // Every worker this test started has ended before the fixture goes away.
        for (int64_t id = 1; id < 20; ++id) output_tap::stop_for(id);
        EXPECT_TRUE(eventually([&] { return logged("output_tap: tapping '") == logged(") ended"); }));
        ambient_detect::set_detector({});
        log::set_observer({});
    }
    std::string seen(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_seen[name];
    }
    int logged(const std::string& text) {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& l : m_logs) n += l.find(text) != std::string::npos;
        return n;
    }
    int64_t agent(const std::string& name) {
        EXPECT_TRUE(tmux::create_session(name, std::nullopt, tmux::Machine::local()));
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, std::nullopt);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    static std::vector<std::filesystem::path> tap_dirs() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(*paths::runtime_dir()))
            if (e.path().filename().string().starts_with("brek-tap.")) out.push_back(e.path());
        return out;
    }
    static std::string pane_format(const std::string& name, const std::string& format) {
        return text_of(tmux::run({"display-message", "-p", "-t", "=" + name + ":", format}));
    }
    static std::string text_of(const Result<std::string>& r) {
        if (!r) return "";
        std::string s = *r;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    test::TmuxWorld m_world;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_seen;
    size_t m_largest = 0;
    std::vector<std::string> m_logs;
};

}  // namespace

TEST_F(OutputTapTest, TapsAPaneStreamsItsOutputAndStopsCleanly) {
    const int64_t id = agent("tapped");
    output_tap::ensure_for(id, "tapped", "local");
    output_tap::ensure_for(id, "tapped", "local");  // one worker only
    ASSERT_TRUE(eventually([&] { return pane_format("tapped", "#{pane_pipe}") == "1"; }));
    const auto pid = output_tap::tap_child_pid(id);
    ASSERT_TRUE(pid);
    EXPECT_EQ(logged("output_tap: tapping 'tapped' (#" + std::to_string(id) + ") on 'local' remote=false cs_id="), 1);

    // The tap folder lies in the private run-time folder, private itself.
    std::vector<std::filesystem::path> mine;
    ASSERT_TRUE(eventually([&] {
        mine.clear();
        mine = tap_dirs();
        return mine.size() == 1;
    }));
    struct stat st {};
    ASSERT_EQ(::stat(mine.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((mine.front() / "output").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A big burst arrives whole, in chunks of at most 8192 bytes.
    ASSERT_TRUE(tmux::run({"send-keys", "-t", "=tapped:", "echo hello-tap; head -c 30000 /dev/zero | tr '\\0' x; echo",
                           "Enter"}));
    ASSERT_TRUE(eventually([&] { return seen("tapped").find(std::string(30000, 'x')) != std::string::npos; }));
    EXPECT_NE(seen("tapped").find("hello-tap"), std::string::npos);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_LE(m_largest, 8192u);
    }
    EXPECT_EQ(output_tap::tap_child_pid(id), pid);

    // Raw capture recorded the same bytes under the session's central-stream row.
    auto ro = session_log::shared_ro();
    auto recorded = ro->query_int("SELECT SUM(r.byte_count) FROM cs_stream_raw r JOIN cs_agent_sessions a ON "
                                  "a.id = r.session_id WHERE a.legacy_session_id = ?1",
                                  id);
    ASSERT_TRUE(recorded && *recorded);
    EXPECT_GE(**recorded, 30000);

    output_tap::stop_for(id);
    EXPECT_FALSE(output_tap::is_tapped(id));
    ASSERT_TRUE(eventually([&] { return logged("output_tap: tap for 'tapped' (#" + std::to_string(id) + ") ended") == 1; }));
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(mine.front()); }));
    EXPECT_EQ(pane_format("tapped", "#{pane_pipe}"), "0");
    EXPECT_EQ(text_of(tmux::run({"show-options", "-p", "-v", "-t", "=tapped:", "@brek_output_tap_owner"})), "");
}

TEST_F(OutputTapTest, ATapWhosePaneEndsIsRemovedAndCanStartAgain) {
    const int64_t id = agent("shortlived");
    const int64_t keep = agent("keeper");  // the server stays up
    output_tap::ensure_for(id, "shortlived", "local");
    ASSERT_TRUE(eventually([&] { return output_tap::tap_child_pid(id).has_value(); }));
    ASSERT_TRUE(tmux::kill_session("shortlived", tmux::Machine::local()));
    ASSERT_TRUE(eventually([&] { return !output_tap::is_tapped(id); }));
    // The sweep starts taps for active sessions that have none.
    output_tap::sweep_active();
    EXPECT_TRUE(output_tap::is_tapped(keep));
    ASSERT_TRUE(eventually([&] { return output_tap::tap_child_pid(keep).has_value(); }));
    output_tap::stop_all_for_session("keeper");
    EXPECT_FALSE(output_tap::is_tapped(keep));
}

TEST_F(OutputTapTest, NothingIsTappedThatShouldNotBe) {
    output_tap::ensure_for(0, "x", "local");
    output_tap::ensure_for(5, "", "local");
    output_tap::ensure_for(5, "x", "");
    EXPECT_FALSE(output_tap::is_tapped(0));
    EXPECT_FALSE(output_tap::is_tapped(5));
    output_tap::ensure_for(6, "bad name';rm -rf", "local");
    EXPECT_FALSE(output_tap::is_tapped(6));

    // A session on a mesh peer (not a configured machine) is logged once and never tapped.
    const auto config = *paths::app_support_dir() / "config.json";
    std::ofstream(config) << R"({"machines": [{"id": "mac2", "kind": "ssh", "host": "127.0.0.9", "user": "u"}]})";
    for (int i = 0; i < 3; ++i) output_tap::ensure_for(7, "far", "peer-mac");
    EXPECT_FALSE(output_tap::is_tapped(7));
    EXPECT_EQ(logged("output_tap: 'far' (#7) is on mesh peer 'peer-mac' — no shell there, not tapping"), 1);
    std::filesystem::remove(config);

    // An id that resolves to no machine is refused rather than tapped here.
    output_tap::ensure_for(8, "ghost", "mystery-mac");
    ASSERT_TRUE(eventually([&] { return !output_tap::is_tapped(8); }));
    EXPECT_EQ(logged("output_tap: unresolved remote 'mystery-mac' for #8; local fallback refused"), 1);

    // With the central stream off, nothing at all.
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    output_tap::ensure_for(9, "x", "local");
    EXPECT_FALSE(output_tap::is_tapped(9));
    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
}

TEST(OutputTapScript, QuotesItsValuesAndAddsThePathLineOnlyRemotely) {
    const auto local = tmux_tap::script_with_managed_tools("/usr/bin/tmux", "=it's:", false, "brek", true);
    EXPECT_TRUE(local.starts_with("TX='/usr/bin/tmux'\nT='=it'\\''s:'\nK='brek'\n")) << local;
    EXPECT_NE(local.find("umask 077\nD=$(mktemp -d \"${BREK_TAP_DIR:-/tmp}/brek-tap.XXXXXX\")"), std::string::npos);
    const auto remote = tmux_tap::script_with_managed_tools("tmux", "=a:", true, "brek", false);
    EXPECT_TRUE(remote.starts_with("export PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH\nTX='tmux'"));
    const auto managed = tmux_tap::script_with_managed_tools("tmux", "=a:", true, "brek", true);
    EXPECT_TRUE(managed.starts_with("export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:"));
}

// A tap stopped between starting tmux's pipe and opening its own end of the
// FIFO used to leave the pipe's writer blocked in open() for ever.
TEST(OutputTapScript, StoppingBeforeTheReaderOpensLeavesNoWriterBehind) {
    test::TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("early", std::nullopt, tmux::Machine::local()));
    tmux_socket::ensure();
    // A tmux that stops the tap right after the pipe starts, giving the
    // pipe's writer time to reach its open().
    const auto wrapper = w.root / "tmux-then-stop";
    std::ofstream(wrapper) << "#!/bin/sh\n" << tmux::local_binary()
                           << " \"$@\"\nrc=$?\ncase \"$*\" in *pipe-pane*) [ -e " << (w.root / "stopped")
                           << " ] || { : > " << (w.root / "stopped") << "; kill -TERM $PPID; sleep 0.5; };; esac\nexit $rc\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    process::Command sh("/bin/sh");
    sh.add_args({"-c", tmux_tap::script(wrapper.string(), tmux::exact_target("early"), false, tmux_socket::kLabel)});
    sh.env("BREK_TAP_DIR", w.root.string());
    auto out = process::run(sh, "", process::Deadline::after(std::chrono::seconds(10)), 1 << 20);
    ASSERT_TRUE(out) << out.error().text();
    // The pipe's writer names the tap folder on its command line.
    const auto writers = [&] {
        int n = 0;
        for (const pid_t pid : w.processes_left()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            n += cmdline.find("brek-tap.") != std::string::npos;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return writers() == 0; }, std::chrono::milliseconds(3000))) << writers() << " left";
}
