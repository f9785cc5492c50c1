#pragma once
// The script runner: a task's shell script under /bin/sh in a process group of
// its own, with a time limit, the last 4,096 bytes of what it printed, and the
// texts that report the run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brek::scheduler {

inline constexpr size_t kScriptTail = 4096;

struct Exited {
    std::optional<int32_t> code;  // none when a signal ended it
    std::string output;
};
struct TimedOut {
    uint64_t limit_secs = 0;
    std::string output;
};
struct CouldNotStart {
    std::string error;
};

struct ScriptOutcome {
    std::variant<Exited, TimedOut, CouldNotStart> value;
    std::string summary() const;
};

// Blocks until the script ended or was killed: at most the limit plus about 2 s.
// The script runs without the core's own variables and secrets.
ScriptOutcome run_script(std::string_view script, const std::optional<std::filesystem::path>& folder,
                         std::chrono::nanoseconds limit);

// "\n\nScript `{}` {status}; {output part}".
std::string script_section(std::string_view script, const ScriptOutcome& outcome);

// Keeps the last n bytes of buf.
void keep_tail(std::string& buf, size_t n);

}  // namespace brek::scheduler
