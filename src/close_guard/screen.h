#pragma once
// What a pane runs, as the close guard needs it: whether a shell runs below
// the pane's process (the agent running a command). What the screen shows is
// judged by resting::pane_shows_idle_agent.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brek::close_guard::screen {

struct Process {
    int64_t pid = 0;
    int64_t ppid = 0;
    std::string command;
};

// "/bin/ps -A -o pid=,ppid=,comm=" read into rows; an empty table when ps fails.
std::vector<Process> process_table();
std::vector<Process> parse_process_table(std::string_view ps_output);

// True when a shell process has the pane's process among its ancestors
// (followed up to 32 steps).
bool running_command_under(int64_t pane_pid, const std::vector<Process>& table);

}  // namespace brek::close_guard::screen
