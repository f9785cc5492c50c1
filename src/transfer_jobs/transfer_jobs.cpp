#include "transfer_jobs/transfer_jobs.h"

#include "base/thread.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::transfer_jobs {
namespace {

std::mutex g_spawner_mutex;
detail::Spawner g_spawner;

Result<void> spawn(const std::string& name, std::function<void()> body) {
    detail::Spawner s;
    {
        std::lock_guard lock(g_spawner_mutex);
        s = g_spawner;
    }
    if (s) return s(name, std::move(body));
    return thread::spawn_detached(name, std::move(body));
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Duration Job::elapsed(Clock::time_point now) const {
    const auto end = finished.value_or(now);
    return end > started ? end - started : Duration::zero();
}

std::pair<bool, uint64_t> Jobs::begin(const std::string& key, Clock::time_point now) {
    for (const auto& j : jobs)
        if (j.running() && j.key == key) return {true, j.id};
    const uint64_t id = ++last_id;
    jobs.push_back(Job{Running{}, key, now, std::nullopt, id});
    return {false, id};
}

void Jobs::finish(uint64_t id, Result<std::string> outcome, Clock::time_point now) {
    for (auto& j : jobs) {
        if (j.id != id) continue;
        if (outcome) j.state = Copied{std::move(*outcome)};
        else j.state = Failed{outcome.error().message};
        j.finished = now;
        break;
    }
    size_t done = std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.running(); });
    for (auto it = jobs.begin(); done > kKeptFinished && it != jobs.end();) {
        if (it->running()) {
            ++it;
            continue;
        }
        it = jobs.erase(it);
        --done;
    }
}

std::optional<Job> Jobs::get(uint64_t id) const {
    for (const auto& j : jobs)
        if (j.id == id) return j;
    return std::nullopt;
}

Table& table() {
    static Table t;
    return t;
}

std::optional<Job> wait_for(Table& t, uint64_t id, Duration wait) {
    std::unique_lock lock(t.mutex);
    const auto until = Clock::now() + wait;
    t.finished.wait_until(lock, until, [&] {
        auto job = t.jobs.get(id);
        return !job || !job->running();
    });
    return t.jobs.get(id);
}

Reply reply(const Job& job, Clock::time_point now) {
    const double elapsed = seconds(job.elapsed(now));
    if (const auto* copied = std::get_if<Copied>(&job.state))
        return fmt::format("{} in {:.1f} s (job {})", copied->text, elapsed, job.id);
    if (const auto* failed = std::get_if<Failed>(&job.state))
        return fail(fmt::format("{} (job {}, after {:.1f} s). Ask for the same copy again to resume it from the part "
                                "already copied.",
                                failed->text, job.id, elapsed));
    return fmt::format(
        "Still copying after {:.0f} s: job {} ({}). It goes on in the background. Call transfer_file {{\"job\": {}}} "
        "for its result (each call waits up to {} s). The file appears at its path only when the whole copy is there "
        "and its SHA-256 matches; until then it is <path>.brek-part.",
        elapsed, job.id, job.key, job.id, kToolWait.count());
}

Reply status(Table& t, uint64_t id, Duration wait) {
    auto job = wait_for(t, id, wait);
    if (!job)
        return fail(fmt::format("no transfer job {} (jobs are kept until the app quits; the last {} finished)", id,
                                kKeptFinished));
    return reply(*job, Clock::now());
}

Reply run(Table& t, const std::string& key, Duration wait, Work work) {
    std::pair<bool, uint64_t> begun;
    {
        std::lock_guard lock(t.mutex);
        begun = t.jobs.begin(key, Clock::now());
    }
    const auto [joined, id] = begun;
    if (joined) return status(t, id, wait);
    auto finish = [&t, id = id](Result<std::string> outcome) {
        {
            std::lock_guard lock(t.mutex);
            t.jobs.finish(id, std::move(outcome), Clock::now());
        }
        t.finished.notify_all();
    };
    auto started = spawn(fmt::format("transfer-job-{}", id), [work = std::move(work), finish] { finish(work()); });
    if (!started) {
        // A job nobody runs must not stay "running": later requests for the same
        // copy would join it and wait for ever. It ends as failed, and the next
        // request starts afresh.
        auto text = "could not start the copy: " + started.error().message;
        finish(fail(text));
        return fail(std::move(text));
    }
    return status(t, id, wait);
}

namespace detail {
void set_spawner(Spawner spawner) {
    std::lock_guard lock(g_spawner_mutex);
    g_spawner = std::move(spawner);
}
void reset() { set_spawner({}); }
}  // namespace detail

}  // namespace brek::transfer_jobs
