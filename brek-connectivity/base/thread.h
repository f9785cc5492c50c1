#pragma once
// Named threads. A thread named through here keeps its full name (the kernel
// keeps only 15 bytes of it) for log lines that quote it.

#include "error.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brek::thread {

// Names the calling thread (for logs and for the kernel's view, truncated to 15 bytes).
void set_current_name(const std::string& name);

// The name given with set_current_name, or nothing for an unnamed thread.
std::optional<std::string> current_name();

// The name in its optional debug form: Some("name") or None.
std::string current_name_debug();

// Moves the calling thread to the background band: nice 10 and the idle I/O
// class, so indexing and embedding yield to everything the user does.
void enter_background_band();

// Starts a named thread; fails with the system's text when the thread cannot start.
Result<std::thread> spawn(const std::string& name, std::function<void()> body);

// Starts a detached named thread.
Result<void> spawn_detached(const std::string& name, std::function<void()> body);

// Short unnamed detached threads for work that must not delay its caller
// (posting a notice, writing a row), counted so that a test can wait until
// they are done. A thread that cannot start ends the process ("failed to
// spawn thread"): the work would otherwise be lost without a word.
class DetachedWork {
public:
    void start(std::function<void()> body);
    void wait_idle();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    size_t m_running = 0;
};

}  // namespace brek::thread
