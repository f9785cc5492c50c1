#include "mcp_http/reconnect.h"

#include "agent_inbox/agent_inbox.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "session_log/records.h"
#include "tmux/runner.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace brek::mcp_http::reconnect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "mcp-reconnect";
constexpr auto kInterval = std::chrono::seconds(120);
constexpr auto kCooldown = std::chrono::seconds(600);
constexpr auto kLogAge = std::chrono::seconds(86400);
constexpr const char* kCommand = "/mcp reconnect all";

std::mutex s_mu;  // serialises sweeps and guards the state below
std::condition_variable s_cv;
bool s_stop = false;
bool s_kick = false;
std::map<std::string, Clock::time_point> s_last_sent;
// Declared after what the thread uses, so a process that exits without
// stopping the sweep still ends it before those are destroyed.
struct SweepThread {
    std::optional<std::thread> thread;
    ~SweepThread() {
        {
            std::lock_guard lock(s_mu);
            s_stop = true;
            s_cv.notify_all();
        }
        if (thread && thread->joinable()) thread->join();
    }
} s_sweep;
std::optional<std::thread>& s_thread = s_sweep.thread;

bool gave_up(std::string_view line) {
    return line.find("Max reconnection attempts") != std::string_view::npos &&
           line.find("giving up") != std::string_view::npos;
}
bool recovered(std::string_view line) {
    return line.find("Successfully connected") != std::string_view::npos ||
           line.find("Connection established") != std::string_view::npos;
}

// Registered, live Claude Code sessions of this computer that our tmux server runs.
std::vector<Pane> registered_panes() {
    std::vector<Pane> panes;
    auto live = tmux::run({"list-sessions", "-F", "#{session_name}"});
    if (!live) return panes;
    std::set<std::string> running;
    for (auto line : text::lines(*live)) running.insert(std::string(line));
    auto rows = session_log::list_tmux_sessions();
    if (!rows) {
        log::warn(kLog, "mcp-reconnect: cannot list sessions: {}", rows.error().message);
        return panes;
    }
    for (const auto& row : *rows) {
        if (row.status == "closed" || !session_log::is_local_machine(row.machine_id) || !row.project_path) continue;
        if (!running.contains(row.tmux_name)) continue;
        panes.push_back(Pane{row.tmux_name, row.machine_id, *row.project_path, row.agent_kind});
    }
    return panes;
}

void sweep_locked() {
    const auto cut = cut_off_folders(cache_root(), Clock::now());
    if (cut.empty()) return;
    const auto now = Clock::now();
    for (const auto& pane : targets(registered_panes(), cut, s_last_sent, now, kCooldown)) {
        agent_inbox::Message message;
        message.from_session = "brek-mcp-reconnect";
        message.from_machine = "local";
        message.to_session = pane.tmux;
        message.to_machine = pane.machine;
        message.body = kCommand;
        message.kind = "user_typed";
        auto sent = agent_inbox::send(message);
        const int64_t id = sent ? *sent : -1;
        log::info(kLog, "{}: its Claude Code gave up on brek-terminal; typed `{}` (inbox #{})", pane.tmux, kCommand, id);
        s_last_sent[pane.tmux] = now;
    }
}

}  // namespace

fs::path cache_root() {
    if (auto xdg = env::value("XDG_CACHE_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "claude-cli-nodejs";
    return fs::path(env::value("HOME").value_or("")) / ".cache" / "claude-cli-nodejs";
}

std::set<std::string> cut_off_folders(const fs::path& root, Clock::time_point now) {
    std::set<std::string> out;
    std::error_code ec;
    fs::directory_iterator projects(root, ec);
    if (ec) return out;
    for (const auto& project : projects) {
        fs::directory_iterator logs(project.path() / "mcp-logs-brek-terminal", ec);
        if (ec) {
            ec.clear();
            continue;
        }
        for (const auto& item : logs) {
            if (item.path().extension() != ".jsonl") continue;
            std::error_code tec;
            const auto written = fs::last_write_time(item.path(), tec);
            const auto at = tec ? Clock::time_point::min()
                                : std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(written));
            if (tec || now - at >= kLogAge) continue;
            std::ifstream in(item.path(), std::ios::binary);
            if (!in) continue;
            std::stringstream content;
            content << in.rdbuf();
            const std::string text_of_log = content.str();
            bool cut_off = false;
            for (auto line : text::lines(text_of_log)) {
                if (gave_up(line)) cut_off = true;
                else if (recovered(line)) cut_off = false;
            }
            if (cut_off) {
                out.insert(project.path().filename().string());
                break;
            }
        }
    }
    return out;
}

std::vector<Pane> targets(const std::vector<Pane>& panes, const std::set<std::string>& cut_off,
                          const std::map<std::string, Clock::time_point>& last_sent, Clock::time_point now,
                          std::chrono::seconds cooldown) {
    std::vector<Pane> out;
    for (const auto& pane : panes) {
        if (pane.kind && *pane.kind != "claude") continue;
        std::string folder = pane.cwd;
        for (char& c : folder) {
            if (c == '/' || c == '.') c = '-';
        }
        if (!cut_off.contains(folder)) continue;
        auto sent = last_sent.find(pane.tmux);
        if (sent != last_sent.end() && now - sent->second < cooldown) continue;
        out.push_back(pane);
    }
    return out;
}

void sweep_now() {
    std::lock_guard lock(s_mu);
    sweep_locked();
}

void start() {
    std::lock_guard lock(s_mu);
    s_kick = true;
    if (s_thread) {
        s_cv.notify_all();
        return;
    }
    s_stop = false;
    s_thread.emplace([] {
        thread::set_current_name("mcp-reconnect");
        std::unique_lock lock(s_mu);
        while (!s_stop) {
            if (s_kick) {
                s_kick = false;
                sweep_locked();
            }
            if (s_cv.wait_for(lock, kInterval, [] { return s_stop || s_kick; })) continue;
            sweep_locked();
        }
    });
}

void stop() {
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(s_mu);
        s_stop = true;
        s_cv.notify_all();
        thread = std::move(s_thread);
        s_thread.reset();
    }
    if (thread && thread->joinable()) thread->join();
    std::lock_guard lock(s_mu);
    s_kick = false;
}

namespace detail {
void forget_sent() {
    std::lock_guard lock(s_mu);
    s_last_sent.clear();
}
}  // namespace detail

}  // namespace brek::mcp_http::reconnect
