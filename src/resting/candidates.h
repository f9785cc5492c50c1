#pragma once
// Which open agent sessions may be put to rest, and in which order: a
// candidate is an open Claude Code or Codex session with a live tmux pane; a
// fixed run of tests names the reason to keep it, or lets it go.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::resting {

struct Candidate {
    int64_t id = 0;
    std::string tmux_name;
    std::optional<double> pane_activity_at;
    std::optional<double> last_submit_at;
    std::optional<double> last_turn_end_at;
    std::optional<double> last_event_at;
    std::optional<double> last_inbox_at;
    double created_at = 0;
    bool running_command = false;
    bool is_protected = false;
    bool resumable = false;
};

// A candidate's id with its facts (the orderings' input).
struct Pair {
    int64_t id = 0;
    Candidate facts;
};
std::vector<Pair> pairs_of(const std::vector<Candidate>& candidates);

struct ProcessEntry {
    int64_t pid = 0;
    int64_t ppid = 0;
    std::string command;
};

inline constexpr double kMidTurnWindow = 43200;
inline constexpr double kWorkingWindow = 120;
inline constexpr double kTwoHourLimit = 7200;
inline constexpr double kHelperLimit = 1800;
inline constexpr double kMemoryLimit = 600;

Result<std::vector<Candidate>> collect_on(const std::string& machine, const std::vector<int64_t>& protected_ids);

std::optional<std::string> eligibility(const Candidate& c, double now, double limit);
double last_activity(const Candidate& c, double now);
double idle_for(const Candidate& c, double now);
bool working_now(const Candidate& c, double now);
bool mid_turn(const Candidate& c, double now);

std::vector<int64_t> idle_order(const std::vector<Pair>& pairs, double now);
std::vector<int64_t> helper_idle_order(const std::vector<Pair>& pairs, const std::vector<int64_t>& helper_ids,
                                       double now);
std::vector<int64_t> memory_order(const std::vector<Pair>& pairs, size_t largest, double now);

std::vector<ProcessEntry> process_table();
std::vector<ProcessEntry> parse_process_table(std::string_view output);
bool running_command_under(int64_t pane_pid, const std::vector<ProcessEntry>& table);
bool is_shell(std::string_view command);

// Waits on this computer's tmux until the session's pane runs a program that
// is not a shell (then 3 s more), or about 20 s.
void wait_for_agent(std::string_view tmux_name);

// The wall clock in seconds; 0 before the epoch.
double now_seconds();

// One line in the resting log (and the log): "<whole seconds> <event>".
void record(std::string_view event);
// $XDG_DATA_HOME/BrekTerminal/resting.log (not created here).
std::string resting_log_path();

// Idle seconds as whole minutes, half away from zero.
double idle_minutes(double idle_seconds);

namespace detail {
// Seconds per wait step and the settle time after the agent appears (tests shorten them).
void set_wait_steps(double step_seconds, double settle_seconds);
}

}  // namespace brek::resting
