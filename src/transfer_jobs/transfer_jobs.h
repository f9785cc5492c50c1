#pragma once
// Long file copies between machines as jobs: each copy runs on a thread of its
// own and a tool call waits a bounded time for it, answering either with the
// outcome or with a job number to ask again with. A second request for the
// same copy while it runs joins the running job. Jobs live in memory only; of
// the finished ones the newest 64 are kept.

#include "base/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brek::transfer_jobs {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline constexpr size_t kKeptFinished = 64;
inline constexpr std::chrono::seconds kToolWait{45};

struct Running {};
struct Copied {
    std::string text;
};
struct Failed {
    std::string text;
};
using State = std::variant<Running, Copied, Failed>;

struct Job {
    State state;
    std::string key;
    Clock::time_point started;
    std::optional<Clock::time_point> finished;
    uint64_t id = 0;

    bool running() const { return std::holds_alternative<Running>(state); }
    // From the start to the end, or to now while it runs (never negative).
    Duration elapsed(Clock::time_point now) const;
};

struct Jobs {
    std::vector<Job> jobs;  // registration order
    uint64_t last_id = 0;

    // (joined, id): joins a running job with exactly this key, else registers a new one.
    std::pair<bool, uint64_t> begin(const std::string& key, Clock::time_point now);
    // Records the outcome, then drops the oldest finished jobs beyond 64.
    void finish(uint64_t id, Result<std::string> outcome, Clock::time_point now);
    std::optional<Job> get(uint64_t id) const;
};

struct Table {
    std::mutex mutex;
    std::condition_variable finished;
    Jobs jobs;
};

// The process's table, created on first use.
Table& table();

// A success text or a failure text, as the tool answers.
using Reply = Result<std::string>;
using Work = std::function<Result<std::string>()>;

// Starts (or joins) the copy under `key` and waits up to `wait` for it.
Reply run(Table& table, const std::string& key, Duration wait, Work work);
// The job's answer after waiting up to `wait` for it to finish.
Reply status(Table& table, uint64_t id, Duration wait);
// A copy of the job once it finished or the wait ended; nothing for an unknown id.
std::optional<Job> wait_for(Table& table, uint64_t id, Duration wait);
Reply reply(const Job& job, Clock::time_point now);

namespace detail {
// Starts a job's thread; tests replace it to make the start fail.
using Spawner = std::function<Result<void>(const std::string& name, std::function<void()> body)>;
void set_spawner(Spawner spawner);
void reset();
}  // namespace detail

}  // namespace brek::transfer_jobs
