#pragma once
// The guard between the service and every command it starts: the service keeps
// one end of a private socket pair, a small guard process holds the other, and
// when the service's end closes (the service exited or was killed) the guard
// kills its whole process group, the command and all it started.

#include "base/error.h"
#include "process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brek::parent_guard {

inline constexpr uint64_t kMaxExecutableBytes = 67108864;

// The two ends of a guard's socket pair; both close when this is released.
class GuardPair {
public:
    GuardPair(int parent_end, int guard_end) : m_parent(parent_end), m_guard(guard_end) {}
    GuardPair(GuardPair&& other) noexcept;
    GuardPair& operator=(GuardPair&& other) noexcept;
    GuardPair(const GuardPair&) = delete;
    GuardPair& operator=(const GuardPair&) = delete;
    ~GuardPair();

    int parent_end() const { return m_parent; }
    int guard_end() const { return m_guard; }
    void close();

private:
    int m_parent = -1;
    int m_guard = -1;
};

struct Wrapped {
    process::Command command;
    std::optional<GuardPair> pair;
};

// Copies the guard executable, verified, into `guard-runtime` under its SHA-256
// name (mode 0500) and returns that path; the service runs the copy.
Result<std::filesystem::path> pin_executable(const std::filesystem::path& state_dir,
                                             const std::filesystem::path& source);

// Rewrites `command` to run under the guard; unchanged without a guard executable.
Result<Wrapped> wrap(const std::optional<std::filesystem::path>& guard_executable, process::Command command);

// The guard runtime (the daemon's hidden `__parent_guard` mode): returns the
// command's exit code, or an error text.
Result<int> run(int fd, const std::vector<std::string>& argv);

// The daemon's side of that mode: parses `__parent_guard <fd> -- program args...`
// (arguments after the executable name), runs the guard and gives the exit status,
// printing "brekd: <error>" on standard error on failure.
int guard_main(const std::vector<std::string>& args);

}  // namespace brek::parent_guard
