#include "tmux_cc_sweep/tmux_cc_sweep.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "process.h"
#include "tmux/machine.h"
#include "tmux/runner.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <sstream>
#include <thread>

namespace brek::tmux_cc_sweep {
namespace {

constexpr const char* kLog = "brek::tmux";

// The sweep's children are waited for without a limit of their own; this only
// keeps a wedged child from holding the thread forever.
process::Deadline unbounded() { return process::Deadline::after(std::chrono::hours(24)); }

std::optional<int32_t> parse_i32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s == "-" || s[0] == '+') return std::nullopt;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        auto line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace

ParentMap parse_ppids(std::string_view ps_output) {
    ParentMap map;
    for (auto line : lines_of(ps_output)) {
        std::istringstream in{std::string(line)};
        std::string a, b;
        if (!(in >> a >> b)) continue;
        auto pid = parse_i32(a);
        auto ppid = parse_i32(b);
        if (pid && ppid) map[*pid] = *ppid;
    }
    return map;
}

std::vector<ClientRow> parse_clients(std::string_view output, const ParentMap& parents) {
    std::vector<ClientRow> rows;
    for (auto line : lines_of(output)) {
        std::vector<std::string_view> parts;
        size_t start = 0;
        while (parts.size() < 3) {
            const size_t bar = line.find('|', start);
            if (bar == std::string_view::npos) break;
            parts.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        parts.push_back(line.substr(start));
        if (parts.size() < 4) continue;
        auto pid = parse_i32(text::trim(parts[0]));
        if (!pid) continue;
        ClientRow row;
        row.pid = *pid;
        row.control_mode = text::trim(parts[1]) == "1";
        row.session_name = std::string(parts[2]);
        row.client_name = text::trim(parts[3]);
        if (auto it = parents.find(*pid); it != parents.end()) row.parent_pid = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ClientRow> stale(const std::vector<ClientRow>& rows) {
    std::vector<ClientRow> out;
    for (const auto& r : rows)
        if (r.control_mode && r.session_name == kControlSession && r.pid >= 2 && !r.client_name.empty() &&
            (!r.parent_pid || *r.parent_pid == 1))
            out.push_back(r);
    return out;
}

bool ps_usable(const ParentMap& parents, int32_t own_pid) { return parents.contains(own_pid); }

std::vector<ClientRow> to_detach(const std::vector<ClientRow>& rows, const ParentMap& parents, int32_t own_pid) {
    if (!ps_usable(parents, own_pid)) return {};
    return stale(rows);
}

Result<SweepResult> sweep_once() {
    auto clients = process::run(
        tmux::cmd().add_args({"list-clients", "-F", "#{client_pid}|#{client_control_mode}|#{session_name}|#{client_name}"}),
        "", unbounded(), tmux::kOutputLimit);
    if (!clients) return fail("tmux list-clients: " + clients.error().text());
    if (!clients->success()) return SweepResult{};

    auto ps = process::run(process::Command("/bin/ps").add_args({"-axo", "pid=,ppid="}), "", unbounded(),
                           tmux::kOutputLimit);
    if (!ps) return fail("ps: " + ps.error().text());
    if (!ps->success()) return fail("ps failed (" + tmux::exit_status_text(*ps) + ")");

    const auto parents = parse_ppids(text::utf8_lossy(ps->stdout_bytes));
    const auto rows = parse_clients(text::utf8_lossy(clients->stdout_bytes), parents);
    const auto own = static_cast<int32_t>(::getpid());
    if (!ps_usable(parents, own))
        return fail("ps listed " + std::to_string(parents.size()) + " processes and not this one (pid " +
                    std::to_string(own) + "); detached nothing");

    SweepResult result;
    for (const auto& r : rows)
        if (r.control_mode && r.session_name == kControlSession) ++result.total;
    const auto targets = to_detach(rows, parents, own);
    result.stale = targets.size();
    for (const auto& r : targets) {
        auto out = process::run(tmux::cmd().add_args({"detach-client", "-t", r.client_name}), "", unbounded(),
                                tmux::kOutputLimit);
        if (!out) {
            log::warn(kLog, "tmux-cc sweep: detach {}: {}", r.client_name, out.error().text());
        } else if (!out->success()) {
            log::warn(kLog, "tmux-cc sweep: detach {} (pid {}) failed: {}", r.client_name, r.pid,
                      text::trim(text::utf8_lossy(out->stderr_bytes)));
        } else {
            ++result.detached;
        }
    }
    return result;
}

void start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    auto spawned = thread::spawn_detached("tmux-cc-sweep", [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(kIntervalSeconds));
            auto r = sweep_once();
            if (!r) {
                log::warn(kLog, "tmux-cc sweep: {}", r.error().message);
            } else if (r->stale > 0) {
                log::info(kLog, "tmux-cc sweep: detached {} of {} stale _brek_cc control clients ({} attached)",
                          r->detached, r->stale, r->total);
            } else {
                log::debug(kLog, "tmux-cc sweep: 0 stale of {} _brek_cc control clients", r->total);
            }
        }
    });
    if (spawned) log::info(kLog, "tmux-cc sweep: started ({} s)", kIntervalSeconds);
}

}  // namespace brek::tmux_cc_sweep
