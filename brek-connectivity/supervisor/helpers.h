#pragma once
// Building blocks every part of the supervisor shares: waiting for a lock
// within a deadline and the one quoting rule that turns an argument list into a
// remote shell command line. Private folders and whole-file replacement live in base/paths.h.

#include "base/error.h"
#include "process.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brek::supervisor {

// Takes `mutex`, polling every 2 ms, until the deadline passes or `cancel` is set.
template <typename Mutex>
Result<std::unique_lock<Mutex>> bounded_lock(Mutex& mutex, process::Deadline deadline, const std::atomic<bool>& cancel) {
    for (;;) {
        if (cancel.load(std::memory_order_acquire)) return fail("operation cancelled before dispatch");
        if (deadline.expired()) return fail("operation deadline exceeded before dispatch");
        std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
        if (lock.owns_lock()) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Every argument single-quoted for a POSIX shell, joined with spaces.
std::string quote_argv(const std::vector<std::string>& argv);

}  // namespace brek::supervisor
