#include "close_guard/screen.h"

#include "base/text.h"
#include "process.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace brek::close_guard::screen {
namespace {

bool is_shell(std::string_view command) {
    const auto slash = command.rfind('/');
    if (slash != std::string_view::npos) command.remove_prefix(slash + 1);
    if (command.starts_with("-")) command.remove_prefix(1);  // login shells
    for (std::string_view s : {"sh", "bash", "zsh", "dash", "ksh", "fish", "tcsh", "csh"})
        if (command == s) return true;
    return false;
}

std::optional<int64_t> to_i64(std::string_view s) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<Process> parse_process_table(std::string_view out) {
    std::vector<Process> rows;
    for (auto line : text::lines(out)) {
        const auto words = text::words(line);
        if (words.size() < 3) continue;
        const auto pid = to_i64(words[0]), ppid = to_i64(words[1]);
        if (!pid || !ppid) continue;
        // The command name may hold blanks: everything after the second column.
        const auto start = static_cast<size_t>(words[2].data() - line.data());
        rows.push_back({*pid, *ppid, text::trim(line.substr(start))});
    }
    return rows;
}

std::vector<Process> process_table() {
    process::Command ps("/bin/ps");
    ps.add_args({"-A", "-o", "pid=,ppid=,comm="});
    auto out = process::run(ps, "", process::Deadline::after(std::chrono::seconds(5)), 4 * 1024 * 1024);
    if (!out || !out->success()) return {};
    return parse_process_table(out->stdout_bytes);
}

bool running_command_under(int64_t pane_pid, const std::vector<Process>& table) {
    if (pane_pid <= 0) return false;
    std::unordered_map<int64_t, int64_t> parent;
    for (const auto& p : table) parent[p.pid] = p.ppid;
    for (const auto& p : table) {
        if (p.pid == pane_pid || !is_shell(p.command)) continue;
        int64_t at = p.ppid;
        for (int step = 0; step < 32 && at > 0; ++step) {
            if (at == pane_pid) return true;
            auto it = parent.find(at);
            if (it == parent.end()) break;
            at = it->second;
        }
    }
    return false;
}

}  // namespace brek::close_guard::screen
