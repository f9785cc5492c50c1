#include "registry_fixture.h"
#include "session_id/session_id.h"
#include "session_log/activity.h"
#include "session_log/records.h"
#include "tmux_link/sweeps.h"
#include "session_log/terminal_log.h"
#include "session_log/vt_strip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

using namespace brek;
using namespace brek::session_log;
using namespace brek::tmux_link;
using brek::testing::RegistryTest;

namespace {

struct OpenRow {
    std::optional<double> ended_at;
    std::optional<int64_t> run;
    int64_t pid = 0;
};

OpenRow session_row(int64_t id) {
    auto ro = shared_ro();
    auto stmt = ro->prepare("SELECT ended_at, owner_run_id, owner_pid FROM sessions WHERE id = ?1");
    EXPECT_TRUE(stmt->bind(1, id));
    EXPECT_TRUE(stmt->step().value_or(false)) << "session " << id;
    return {stmt->real_opt(0), stmt->int64_opt(1), stmt->int64(2)};
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// Another application instance: this test binary re-run as the helper test
// below, which starts a terminal session (registering its run and taking its
// run lock) and waits to be killed. Gives its pid once its session is written.
pid_t start_instance(const std::filesystem::path& ready) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("BREK_TEST_INSTANCE_READY", ready.c_str(), 1);
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=TerminalLogInstance.HoldsItsRun", nullptr);
        ::_exit(127);
    }
    return pid;
}

int64_t wait_ready(const std::filesystem::path& ready) {
    int64_t id = 0;
    eventually([&] {
        std::ifstream in(ready);
        return static_cast<bool>(in >> id);
    });
    return id;
}

}  // namespace

// Runs only as another process started by the tests here.
TEST(TerminalLogInstance, HoldsItsRun) {
    const char* ready = std::getenv("BREK_TEST_INSTANCE_READY");
    if (!ready) GTEST_SKIP() << "helper process of the orphan tests";
    auto logger = start_session("/bin/bash", 80, 24, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(logger) << logger.error().message;
    {
        std::ofstream tmp(std::string(ready) + ".tmp");
        tmp << logger->id;
    }
    std::filesystem::rename(std::string(ready) + ".tmp", ready);
    for (;;) ::pause();
}

TEST_F(RegistryTest, StartSessionRegistersTheRunWithAPrivateLockAndEndsThroughTheWriter) {
    auto logger = start_session("/bin/zsh", 120, 40, std::string("/nowhere"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(logger) << logger.error().message;
    EXPECT_TRUE(std::regex_match(logger->session_uuid,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << logger->session_uuid;
    EXPECT_FALSE(logger->for_tmux);
    ASSERT_TRUE(app_run_id());
    const auto row = session_row(logger->id);
    EXPECT_EQ(row.run, *app_run_id());
    EXPECT_EQ(row.pid, ::getpid());

    auto ro = shared_ro();
    auto lock_path = ro->query_text("SELECT lock_path FROM app_runs WHERE id = ?1", *app_run_id());
    ASSERT_TRUE(lock_path && *lock_path);
    struct stat st {};
    ASSERT_EQ(::stat((*lock_path)->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(**lock_path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held: another open file description cannot lock it.
    const int fd = ::open((*lock_path)->c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    // A second session reuses the run; ends are written by the writer thread.
    auto second = start_session("/bin/sh", 80, 24, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(session_row(second->id).run, *app_run_id());
    logger->end_session(3);
    second->end_session(std::nullopt);
    ASSERT_TRUE(eventually([&] { return session_row(logger->id).ended_at && session_row(second->id).ended_at; }));
    auto listed = list_sessions(10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, second->id);  // newest first
    EXPECT_EQ((*listed)[1].exit_code, 3);
    EXPECT_EQ((*listed)[1].cols, 120);
    EXPECT_EQ((*listed)[1].cwd, "/nowhere");
    EXPECT_FALSE((*listed)[0].exit_code);
    EXPECT_TRUE(list_sessions(0)->empty());

    // The heartbeat moves last_seen.
    ASSERT_TRUE(ro->execute("SELECT 1"));
    sql("UPDATE app_runs SET last_seen = 5");
    session_log::detail::beat_app_run();
    auto seen = shared_ro()->query_int("SELECT CAST(last_seen AS INTEGER) FROM app_runs WHERE id = " +
                                       std::to_string(*app_run_id()));
    EXPECT_GT(seen->value_or(0), 1000000);
}

TEST_F(RegistryTest, AFailedRunRegistrationStillRecordsSessionsWithoutARun) {
    sql("CREATE TRIGGER refuse_runs BEFORE INSERT ON app_runs BEGIN SELECT RAISE(ABORT, 'no runs today'); END");
    auto logger = start_session("/bin/sh", 80, 24, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(logger) << logger.error().message;
    EXPECT_FALSE(session_row(logger->id).run);
    EXPECT_FALSE(app_run_id());
    EXPECT_TRUE(logged_containing("session_log: could not register app run: "));
    // The next session tries again.
    sql("DROP TRIGGER refuse_runs");
    auto next = start_session("/bin/sh", 80, 24, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_TRUE(session_row(next->id).run);
}

TEST_F(RegistryTest, TmuxSessionsTakeTheirRowsProjectAndEventsFindTheNewestTerminal) {
    auto id = insert_tmux_session("api", "local", std::string("api"), std::string("/src/api"));
    ASSERT_TRUE(id);
    auto logger = start_session("/bin/sh", 80, 24, std::nullopt, std::nullopt, std::nullopt, *id);
    ASSERT_TRUE(logger);
    EXPECT_TRUE(logger->for_tmux);
    ASSERT_TRUE(record_turn_end("api", "local", "done"));
    ASSERT_TRUE(record_submit_event("api", "local", "phone"));
    ASSERT_TRUE(record_submit_event("ghost", "mac2", "app"));
    auto ro = shared_ro();
    auto stmt = ro->prepare("SELECT session_id, kind, source, content, peer FROM conversation_events ORDER BY id");
    std::vector<std::string> rows;
    while (stmt->step().value_or(false))
        rows.push_back(std::to_string(stmt->int64_opt(0).value_or(0)) + "/" + stmt->text(1) + "/" + stmt->text(2) + "/" +
                       stmt->text_opt(3).value_or("NULL") + "/" + stmt->text_opt(4).value_or("NULL"));
    const std::string sid = std::to_string(logger->id);
    EXPECT_EQ(rows, (std::vector<std::string>{sid + "/turn_end/settle/done/NULL", sid + "/submit/phone/NULL/NULL",
                                              "0/submit/app/NULL/NULL"}));
    auto project = shared_ro()->query_int("SELECT project_id FROM sessions WHERE id = ?1", logger->id);
    EXPECT_EQ(*project, load_session(*id)->value().project_id);
}

TEST(TerminalLogTest, UuidsAndProcessLiveness) {
    for (int i = 0; i < 50; ++i) {
        const auto u = new_session_uuid();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    }
    // Without the random device, the clock alone: only the first 8 bytes vary.
    const auto clock_only = session_log::detail::uuid_from_device("/nonexistent/urandom");
    EXPECT_TRUE(clock_only.ends_with("-8000-000000000000")) << clock_only;
    EXPECT_EQ(clock_only[14], '4');

    EXPECT_TRUE(process_alive(0));
    EXPECT_TRUE(process_alive(-5));
    EXPECT_TRUE(process_alive(::getpid()));
    EXPECT_TRUE(process_alive(1));  // exists, maybe someone else's
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(process_alive(child));
}

TEST(TerminalLogTest, MirrorKeys) {
    EXPECT_EQ(SessionId(12).mirror_key(), "db-12");
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"db-12", 12}, {"db-+7", 7}, {"db-0", std::nullopt}, {"db--3", std::nullopt}, {"db-", std::nullopt},
        {"db-12x", std::nullopt}, {"12", std::nullopt}, {"db-+", std::nullopt}, {"db-++7", std::nullopt}};
    for (const auto& [key, want] : cases) {
        auto got = session_id::from_mirror_key(key);
        EXPECT_EQ(got ? std::optional<int64_t>(got->value) : std::nullopt, want) << key;
    }
}

TEST(TerminalLogTest, VtStripKeepsOnlyPrintableText) {
    EXPECT_EQ(vt_strip("ab\bc"), "ac");
    EXPECT_EQ(vt_strip("\x1b[31mred\x1b[0m\r\n"), "red\n");
    EXPECT_EQ(vt_strip("\x1b[2J\x1b[H\x1b]0;title\x07"), std::nullopt);
    EXPECT_EQ(vt_strip(""), std::nullopt);
    EXPECT_EQ(vt_strip("a\tb\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), "a\tblink");
    EXPECT_EQ(vt_strip("\x1bP1$r0m\x1b\\ok"), "ok");       // device-control string
    EXPECT_EQ(vt_strip("caf\xc3\xa9\b!"), "caf!");        // backspace removes a whole character
    EXPECT_EQ(vt_strip("\x1b(Bx\x1b" "7y"), "xy");         // charset and save-cursor escapes
    EXPECT_EQ(vt_strip("a\x07" "b\x1b[?25lc"), "abc");     // bell dropped, private mode sequence gone
}

// An application instance killed with SIGKILL leaves its terminal sessions
// open; the next launch's clean-up closes exactly those, never a live run's.
TEST_F(RegistryTest, KilledInstanceOrphansAreClosedAndLiveRunsKept) {
    // This process is a live run too.
    auto own = start_session("/bin/sh", 80, 24, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(own);
    const auto dead_ready = m_dir / "dead.ready";
    const auto live_ready = m_dir / "live.ready";
    const pid_t dead = start_instance(dead_ready);
    const pid_t live = start_instance(live_ready);
    const int64_t dead_session = wait_ready(dead_ready);
    const int64_t live_session = wait_ready(live_ready);
    ASSERT_GT(dead_session, 0);
    ASSERT_GT(live_session, 0);
    const auto dead_run = *session_row(dead_session).run;
    const auto live_run = *session_row(live_session).run;
    // More open rows of the dead run, as if it had many terminals.
    for (int i = 0; i < 3; ++i)
        sql("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, owner_pid, owner_run_id) VALUES ('x', "
            "'sh', 80, 24, 1, " + std::to_string(dead) + ", " + std::to_string(dead_run) + ")");
    sql("UPDATE app_runs SET last_seen = 1000 WHERE id = " + std::to_string(dead_run));

    ASSERT_EQ(::kill(dead, SIGKILL), 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

    auto closed = close_orphaned_sessions();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 4);
    EXPECT_TRUE(session_row(dead_session).ended_at);
    EXPECT_FALSE(session_row(live_session).ended_at);
    EXPECT_FALSE(session_row(own->id).ended_at);
    auto runs = shared_ro()->query_int("SELECT COUNT(*) FROM app_runs WHERE id = ?1", dead_run);
    EXPECT_EQ(runs->value_or(-1), 0);
    EXPECT_EQ(shared_ro()->query_int("SELECT COUNT(*) FROM app_runs WHERE id = ?1", live_run)->value_or(0), 1);
    EXPECT_FALSE(std::filesystem::exists(*runs_dir() / ("run-" + std::to_string(dead_run) + ".lock")));
    // Rows are ended at the later of their start and the run's last sign of life.
    auto ends = shared_ro()->query_int("SELECT COUNT(*) FROM sessions WHERE owner_run_id = ?1 AND ended_at = 1000",
                                       dead_run);
    EXPECT_EQ(ends->value_or(0), 3);

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}
