// A sweep killed in the middle of its batch (SIGKILL, in a process of its
// own: this binary started again on a disabled helper test) leaves the batch
// unstored; the next process reads the transcript from byte 0 and stores
// every turn exactly once.

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "process.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "transcript_ingest/binding.h"
#include "transcript_ingest/sweep.h"
#include "transcript_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brek;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRowEnv = "BREK_TI_CHILD_ROW";
constexpr const char* kFdEnv = "BREK_TI_CHILD_FD";
constexpr const char* kUuid = "dead0001-0000-4000-8000-000000000001";
constexpr const char* kCwd = "/srv/killed";

fs::path transcript() {
    return paths::home() / ".claude" / "projects" / transcript_ingest::claude_project_slug(kCwd) / (std::string(kUuid) + ".jsonl");
}

void add_turns(int from, int to) {
    std::string lines;
    for (int i = from; i < to; ++i)
        lines += test::line_json("user", "k" + std::to_string(i), R"({"content":"turn )" + std::to_string(i) + "\"}",
                                 "2025-01-31T12:00:00." + std::to_string(100 + i % 900) + "Z");
    test::append(transcript(), lines);
}

int64_t count(const std::string& q) {
    auto conn = session_log::memory_db();
    return conn->query_int(q).value_or(std::nullopt).value_or(-1);
}

TEST(TranscriptKillChild, DISABLED_Sweeper) {
    const char* row = std::getenv(kRowEnv);
    if (!row) GTEST_SKIP() << "runs only as the child of SweepKilledMidBatchStoresNothingTwice";
    const int fd = std::atoi(std::getenv(kFdEnv));
    const auto record = session_log::load_session(std::atoll(row)).value().value();
    transcript_ingest::sweep_one(record);  // the first part, committed
    add_turns(100, 40000);
    const char one = 1;
    (void)!::write(fd, &one, 1);
    transcript_ingest::sweep_one(record);  // killed in here
    ::pause();
}

TEST(TranscriptKill, SweepKilledMidBatchStoresNothingTwice) {
    const int64_t id = session_log::insert_tmux_session("killed", "local", "k", kCwd).value();
    central_stream::mirror_session(id);
    const fs::path ctx = paths::home() / ".claude" / "brek" / "ctx";
    fs::create_directories(ctx);
    std::ofstream(ctx / (std::string(kUuid) + ".json"))
        << R"({"brek_session_id":")" << id << R"(","session_id":")" << kUuid << R"(","cwd":")" << kCwd << "\"}";
    add_turns(0, 100);

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    process::Command c(fs::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=TranscriptKillChild.DISABLED_Sweeper")
        .arg("--gtest_also_run_disabled_tests")
        .env(kRowEnv, std::to_string(id))
        .env(kFdEnv, std::to_string(p[1]))
        .inherit_fd(p[1]);
    auto pid = process::spawn(c, {-1, -1, -1});
    ::close(p[1]);
    ASSERT_TRUE(pid);
    char got = 0;
    ASSERT_EQ(::read(p[0], &got, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    ::close(p[0]);

    const int64_t cs = central_stream::cs_session_id_for(id).value();
    const std::string where = " FROM cs_turns WHERE session_id = " + std::to_string(cs);
    EXPECT_EQ(count("SELECT COUNT(*)" + where), 100);  // the killed batch left nothing behind

    transcript_ingest::sweep_one(session_log::load_session(id).value().value());  // a new process: from byte 0
    EXPECT_EQ(count("SELECT COUNT(*)" + where), 40000);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT content)" + where), 40000);
    fs::remove(transcript());
}

}  // namespace
