#pragma once
// A named thread that runs posted work one item at a time, in order of its
// due time (posting order among equals). The pane's parse queue, the
// terminal's write queue and the glyph render queue are each one of these.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    // Drops the work not yet started, finishes the item running, joins.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) { postAfter(std::chrono::milliseconds(0), std::move(work)); }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work);
    // Stops taking work; what is queued is dropped. Idempotent.
    void stop();
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    using Clock = std::chrono::steady_clock;
    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> m_work;
    uint64_t m_seq = 0;
    bool m_stopping = false;
    std::thread m_thread;
};
