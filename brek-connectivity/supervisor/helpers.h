#pragma once
// Building blocks every part of the supervisor shares: waiting for a lock
// within a deadline, the private-folder rule, whole-file replacement, and the
// one quoting rule that turns an argument list into a remote shell command line.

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

// Creates `path` (and parents) 0700, or checks that it is a real folder owned by
// this user that grants nothing to group and others.
Result<void> private_directory(const std::filesystem::path& path);

// Replaces `path` whole: writes a 0600 temporary file beside it, flushes it,
// renames it into place and flushes the folder.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Every argument single-quoted for a POSIX shell, joined with spaces.
std::string quote_argv(const std::vector<std::string>& argv);

// Reads a whole file (at most `limit` bytes; more is cut off); a failure gives its errno.
std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// The operating system's text for an errno value.
std::string system_text(int err);

}  // namespace brek::supervisor
