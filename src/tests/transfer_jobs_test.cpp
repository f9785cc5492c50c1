#include "transfer_jobs/transfer_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brek {
namespace {

using namespace std::chrono_literals;
using transfer_jobs::Clock;
using transfer_jobs::Table;

// A copy that ends when the test says so.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> runs{0};
    transfer_jobs::Work work(Result<std::string> outcome) {
        return [this, outcome] {
            ++runs;
            opened.wait();
            return outcome;
        };
    }
};

TEST(TransferJobs, JoinsARunningCopyAndAnswersWhenItEnds) {
    Table t;
    Gate gate;
    auto first = transfer_jobs::run(t, "a:/x -> b:/y", 20ms, gate.work(std::string("Copied 3 bytes")));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("Still copying after 0 s: job 1 (a:/x -> b:/y). It goes on in the background. "
                                   "Call transfer_file {\"job\": 1} for its result (each call waits up to 45 s)."))
        << *first;
    EXPECT_TRUE(first->ends_with("until then it is <path>.brek-part."));
    // The same copy while it runs: the same job, no second thread.
    auto second = transfer_jobs::run(t, "a:/x -> b:/y", 0ms, gate.work(std::string("other")));
    ASSERT_TRUE(second);
    EXPECT_NE(second->find("job 1 "), std::string::npos);

    auto waiter = std::async(std::launch::async, [&] { return transfer_jobs::status(t, 1, 10s); });
    std::this_thread::sleep_for(30ms);
    gate.open.set_value();
    auto done = waiter.get();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->starts_with("Copied 3 bytes in ")) << *done;
    EXPECT_TRUE(done->ends_with(" s (job 1)"));
    EXPECT_EQ(gate.runs.load(), 1);
    // Finished: the same text every time (elapsed measured to the end), and the key starts a new job.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(transfer_jobs::status(t, 1, 0ms).value(), *done);
    auto again = transfer_jobs::run(t, "a:/x -> b:/y", 5s, [] { return Result<std::string>("Copied again"); });
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->starts_with("Copied again in ")) << *again;
    EXPECT_TRUE(again->ends_with("(job 2)"));
}

TEST(TransferJobs, FailuresAndUnknownJobs) {
    Table t;
    auto failed = transfer_jobs::run(t, "k", 5s, [] { return Result<std::string>(fail("checksum mismatch")); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("checksum mismatch (job 1, after 0."));
    EXPECT_TRUE(failed.error().message.ends_with(
        " s). Ask for the same copy again to resume it from the part already copied."));
    for (uint64_t id : {0u, 99u}) {
        const auto start = Clock::now();
        auto none = transfer_jobs::status(t, id, 10s);
        EXPECT_LT(Clock::now() - start, 1s);  // nothing to wait for
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "no transfer job " + std::to_string(id) +
                                            " (jobs are kept until the app quits; the last 64 finished)");
    }
}

TEST(TransferJobs, KeepsTheNewest64FinishedAndEveryRunningJob) {
    transfer_jobs::Jobs jobs;
    const auto t0 = Clock::now();
    auto [joined, running] = jobs.begin("long", t0);
    EXPECT_FALSE(joined);
    EXPECT_EQ(running, 1u);
    for (int i = 0; i < 65; ++i) {
        auto [j, id] = jobs.begin("k" + std::to_string(i), t0);
        jobs.finish(id, std::string("ok"), t0 + 1s);
    }
    EXPECT_FALSE(jobs.get(2));  // the first finished one is gone
    EXPECT_TRUE(jobs.get(3));
    EXPECT_TRUE(jobs.get(1) && jobs.get(1)->running());
    EXPECT_EQ(jobs.jobs.size(), 65u);
    // Ids are never reused after removals.
    EXPECT_EQ(jobs.begin("new", t0).second, 67u);
    EXPECT_EQ(jobs.get(3)->elapsed(t0 + 1h), 1s);
}

TEST(TransferJobs, AThreadThatCannotStartEndsTheJobAsFailed) {
    Table t;
    transfer_jobs::detail::set_spawner(
        [](const std::string&, std::function<void()>) -> Result<void> { return fail("Resource temporarily unavailable"); });
    auto r = transfer_jobs::run(t, "k", 5s, [] { return Result<std::string>("never"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not start the copy: Resource temporarily unavailable");
    auto job = t.jobs.get(1);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->running());
    // A later request for the same copy starts afresh instead of joining a job nobody runs.
    transfer_jobs::detail::reset();
    auto again = transfer_jobs::run(t, "k", 5s, [] { return Result<std::string>("Copied"); });
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->ends_with("(job 2)"));
}

}  // namespace
}  // namespace brek
