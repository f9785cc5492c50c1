#pragma once
// The readability scorer: an outside worker process, one JSON object per line
// on its standard input and output, kept warm for every session. A worker
// that fails is ended and nothing is scored for 120 seconds.

#include "base/error.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace brek::language_reminder {

// Where the worker comes from; empty fields mean "not configured".
struct ScorerPlaces {
    std::optional<std::string> python;  // the configured interpreter
    std::optional<std::string> model;   // the configured model folder
};

// One running worker: the child, its input, and the lines of its output as a
// reader thread passes them on.
class Scorer {
public:
    ~Scorer();
    Scorer(const Scorer&) = delete;
    Scorer& operator=(const Scorer&) = delete;

    // Starts a worker and waits for its "ready" line; the reason when it cannot serve.
    static Result<std::unique_ptr<Scorer>> start(const ScorerPlaces& places);
    // The first object holding `member` or "error" within the time limit.
    Result<nlohmann::json> read_json(const std::string& member, std::chrono::seconds limit);
    Result<void> write_line(const std::string& line);

private:
    Scorer() = default;
    void read_loop(int fd);

    pid_t m_pid = -1;
    int m_in = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

// The reminder thread's scorer: at most one worker, and the quiet time after a failure.
class Worker {
public:
    explicit Worker(ScorerPlaces places) : m_places(std::move(places)) {}
    // The text's score, or nothing (no worker, quiet time, or a failure).
    std::optional<float> score(const std::string& text);

private:
    ScorerPlaces m_places;
    std::unique_ptr<Scorer> m_scorer;
    std::optional<std::chrono::steady_clock::time_point> m_quiet_until;
};

// The paths a worker would start from (tests and diagnostics).
std::optional<std::filesystem::path> worker_script();
Result<std::filesystem::path> worker_interpreter(const ScorerPlaces& places);
std::optional<std::filesystem::path> worker_model(const ScorerPlaces& places);

}  // namespace brek::language_reminder
