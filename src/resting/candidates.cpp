#include "resting/candidates.h"

#include "base/log.h"
#include "base/text.h"
#include "node_client/mesh_machine.h"
#include "process.h"
#include "session_log/activity.h"
#include "tmux/panes.h"
#include "tmux/ssh.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

namespace brek::resting {

namespace {

constexpr const char* kTarget = "brek_core::resting";
constexpr int kWalkSteps = 32;
constexpr double kRemotePsLimit = 10;

std::atomic<double> s_wait_step{0.5};
std::atomic<double> s_wait_settle{3.0};

bool is_local_text(std::string_view machine) {
    const std::string t = text::trim(machine);
    return t.empty() || t == "local" || t == "host";
}

std::optional<int64_t> parse_i64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

double now_seconds() {
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return t < 0 ? 0 : t;
}

double idle_minutes(double idle_seconds) { return std::round(idle_seconds / 60.0); }

std::vector<Pair> pairs_of(const std::vector<Candidate>& candidates) {
    std::vector<Pair> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
        Pair p{c.id, c};
        p.facts.tmux_name.clear();
        out.push_back(std::move(p));
    }
    return out;
}

bool is_shell(std::string_view command) {
    if (const size_t slash = command.rfind('/'); slash != std::string_view::npos) command.remove_prefix(slash + 1);
    while (command.starts_with('-')) command.remove_prefix(1);
    for (std::string_view s : {"sh", "zsh", "ksh", "bash", "fish", "dash", "tcsh"})
        if (command == s) return true;
    return false;
}

std::vector<ProcessEntry> parse_process_table(std::string_view output) {
    std::vector<ProcessEntry> out;
    const std::string decoded = text::utf8_lossy(output);
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('\n', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view line(decoded.data() + start, end - start);
        start = end + 1;
        // Runs of white space of any kind separate the words.
        std::vector<std::string_view> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            const size_t w = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > w) words.push_back(line.substr(w, i - w));
        }
        if (words.size() < 2) continue;
        auto pid = parse_i64(words[0]);
        auto ppid = parse_i64(words[1]);
        if (!pid || !ppid) continue;
        ProcessEntry e{*pid, *ppid, {}};
        for (size_t k = 2; k < words.size(); ++k) {
            if (k > 2) e.command += ' ';
            e.command += words[k];
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ProcessEntry> process_table() {
    process::Command cmd;
    cmd.program = "/bin/ps";
    cmd.args = {"-A", "-o", "pid=,ppid=,comm="};
    auto run = process::run(cmd, "", process::Deadline::after(std::chrono::seconds(10)), 16u << 20);
    if (!run || !run->success()) return {};
    return parse_process_table(run->stdout_bytes);
}

bool running_command_under(int64_t pane_pid, const std::vector<ProcessEntry>& table) {
    std::unordered_map<int64_t, int64_t> parent;
    for (const auto& e : table) parent[e.pid] = e.ppid;
    for (const auto& e : table) {
        if (!is_shell(e.command)) continue;
        int64_t current = e.pid;
        for (int step = 1; step <= kWalkSteps; ++step) {
            auto it = parent.find(current);
            if (it == parent.end()) break;
            const int64_t up = it->second;
            if (up == pane_pid) {
                if (step == 1) break;  // the pane's own shell, or the agent's direct child
                return true;
            }
            if (up <= 1) break;
            current = up;
        }
    }
    return false;
}

bool mid_turn(const Candidate& c, double now) {
    if (!c.last_submit_at) return false;
    const double submit = *c.last_submit_at;
    return now - submit < kMidTurnWindow && submit > c.last_turn_end_at.value_or(0);
}

double last_activity(const Candidate& c, double now) {
    double t = c.created_at;
    auto take = [&](const std::optional<double>& v) {
        if (v && !std::isnan(*v)) t = std::max(t, *v);
    };
    if (mid_turn(c, now)) take(c.pane_activity_at);
    take(c.last_submit_at);
    take(c.last_turn_end_at);
    take(c.last_event_at);
    take(c.last_inbox_at);
    return t;
}

double idle_for(const Candidate& c, double now) { return std::max(0.0, now - last_activity(c, now)); }

bool working_now(const Candidate& c, double now) {
    return (c.pane_activity_at && now - *c.pane_activity_at < kWorkingWindow) ||
           (c.last_submit_at && now - *c.last_submit_at < kWorkingWindow);
}

std::optional<std::string> eligibility(const Candidate& c, double now, double limit) {
    if (!c.resumable) return "not resumable";
    if (c.is_protected) return "on screen or holding the voice floor";
    if (mid_turn(c, now)) return "mid-turn";
    if (c.running_command) return "running a command";
    if (working_now(c, now)) return "working";
    if (idle_for(c, now) < limit) return "not idle long enough";
    return std::nullopt;
}

std::vector<int64_t> idle_order(const std::vector<Pair>& pairs, double now) {
    std::vector<int64_t> out;
    for (const auto& p : pairs)
        if (!eligibility(p.facts, now, kTwoHourLimit)) out.push_back(p.id);
    return out;
}

std::vector<int64_t> helper_idle_order(const std::vector<Pair>& pairs, const std::vector<int64_t>& helper_ids,
                                       double now) {
    std::vector<int64_t> out;
    for (const auto& p : pairs)
        if (std::find(helper_ids.begin(), helper_ids.end(), p.id) != helper_ids.end() &&
            !eligibility(p.facts, now, kHelperLimit))
            out.push_back(p.id);
    return out;
}

std::vector<int64_t> memory_order(const std::vector<Pair>& pairs, size_t largest, double now) {
    std::vector<std::pair<int64_t, double>> ranked;
    for (const auto& p : pairs)
        if (!eligibility(p.facts, now, kMemoryLimit)) ranked.emplace_back(p.id, idle_for(p.facts, now));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second > b.second) return true;
        if (a.second < b.second) return false;
        return a.first < b.first;  // equal (or incomparable) idle times: smallest id first
    });
    std::vector<int64_t> out;
    for (size_t i = 0; i < ranked.size() && i < largest; ++i) out.push_back(ranked[i].first);
    return out;
}

Result<std::vector<Candidate>> collect_on(const std::string& machine, const std::vector<int64_t>& protected_ids) {
    auto rows = session_log::rest_candidate_rows_on(machine);
    if (!rows) {
        log::warn(kTarget, "resting: cannot read sessions: {}", rows.error().message);
        return fail("cannot read sessions: " + rows.error().message);
    }
    const bool local = is_local_text(machine);
    tmux::Machine target = tmux::Machine::local();
    if (!local) {
        auto remote = mesh::resolve_machine_for_mesh(text::trim(machine));
        if (!remote) return fail("no ssh route to " + machine);
        target = tmux::Machine(*remote);
    }
    std::map<std::string, tmux::PaneActivity, std::less<>> panes;
    if (auto listed = tmux::list_pane_activity(target)) {
        for (auto& p : *listed) panes[p.session_name] = p;
    } else if (!local) {
        return fail(machine + ": tmux did not answer: " + listed.error().message);
    }
    std::vector<ProcessEntry> table;
    if (local) {
        table = process_table();
    } else if (auto out = tmux::ssh_command_with(*target.remote(), "ps -A -o pid=,ppid=,comm=", kRemotePsLimit, true)) {
        table = parse_process_table(*out);
    }
    std::vector<Candidate> out;
    for (const auto& row : *rows) {
        auto pane = panes.find(row.tmux_name);
        if (pane == panes.end()) continue;
        Candidate c;
        c.id = row.id;
        c.tmux_name = row.tmux_name;
        c.pane_activity_at = pane->second.activity;
        c.last_submit_at = row.last_input_at;
        c.last_turn_end_at = row.last_turn_end_at;
        c.last_event_at = row.last_event_at;
        c.last_inbox_at = row.last_inbox_at;
        c.created_at = row.created_at.value_or(0);
        c.running_command = running_command_under(pane->second.pid, table);
        c.is_protected = std::find(protected_ids.begin(), protected_ids.end(), row.id) != protected_ids.end();
        const std::string kind = row.agent_kind.value_or("");
        c.resumable = (kind == "claude" || kind == "codex") && row.agent_session_id && !row.agent_session_id->empty();
        out.push_back(std::move(c));
    }
    return out;
}

void wait_for_agent(std::string_view tmux_name) {
    for (int i = 0; i < 40; ++i) {
        sleep_seconds(s_wait_step.load());
        auto cmd = tmux::pane_command(tmux_name, tmux::Machine::local());
        if (cmd && !cmd->empty() && !is_shell(*cmd) && *cmd != "login") {
            sleep_seconds(s_wait_settle.load());
            return;
        }
    }
}

std::string resting_log_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string data;
    if (xdg && *xdg == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return data + "/BrekTerminal/resting.log";
}

void record(std::string_view event) {
    log::info(kTarget, "resting: {}", event);
    const std::string path = resting_log_path();
    if (path.empty()) return;
    // Private to this user: the log names sessions and what they were doing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::to_string(static_cast<long long>(std::llround(now_seconds()))) + " " +
                             std::string(event) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

namespace detail {
void set_wait_steps(double step_seconds, double settle_seconds) {
    s_wait_step = step_seconds;
    s_wait_settle = settle_seconds;
}
}  // namespace detail

}  // namespace brek::resting
