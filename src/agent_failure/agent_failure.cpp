#include "agent_failure/agent_failure.h"

#include "agent_inbox/agent_inbox.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "goals/goals.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "tmux/capture.h"
#include "transcript_ingest/lines.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brek::agent_failure {

using nlohmann::json;
using transcript_ingest::collapse_white;
using transcript_ingest::trim_white;
using transcript_ingest::trim_white_start;

namespace {

constexpr std::string_view kTarget = "brek::comm";
constexpr std::string_view kBox = "\u25A0 ";  // Codex's error marker
constexpr size_t kWindowLines = 25;

const json& at(const json& v, std::string_view key) { return brek::json::member_or_null(v, key); }

std::mutex s_told_mutex;
std::map<int64_t, std::set<std::string>>& told() {
    static std::map<int64_t, std::set<std::string>> m;
    return m;
}
std::atomic<int> s_pause_ms{3000};

std::vector<std::string_view> pane_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string lower_az(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::string_view kClaudeErrors[] = {
    "API Error:",
    "Login expired \u00B7 Please run /login",
    "Not logged in \u00B7 Please run /login",
    "Invalid API key \u00B7 Please run /login",
    "OAuth token has expired",
    "Credit balance is too low",
};

// One window line (already stripped of leading white space) as a failure, looking
// ahead into `rest` for an error object printed over several screen lines.
std::optional<std::string> line_failure(std::string_view line, const std::vector<std::string_view>& window, size_t index) {
    const bool boxed = line.starts_with(kBox);
    const bool error_prefix = line.starts_with("ERROR: ");
    if (boxed || error_prefix) {
        const std::string_view rest = trim_white_start(line.substr(boxed ? kBox.size() : 7));
        if (rest.starts_with('{')) {
            std::string joined = trim_white(rest);
            auto detail = from_error_json(joined);
            for (size_t k = 1; !detail && k <= 6 && index + k < window.size(); ++k) {
                joined += " " + trim_white(window[index + k]);
                detail = from_error_json(joined);
            }
            if (detail) return "codex: " + *detail;
            if (boxed) return "codex: " + one_line(line.substr(kBox.size()));
            return std::nullopt;
        }
    }
    if (boxed) {
        const std::string_view rest = line.substr(kBox.size());
        const std::string lower = lower_az(rest);
        if (lower.find("unexpected status") != std::string::npos || lower.find("stream error") != std::string::npos ||
            lower.find("401 unauthorized") != std::string::npos)
            return "codex: " + one_line(rest);
        return std::nullopt;
    }
    for (const std::string_view mark : {std::string_view("\u23BF"), std::string_view("\u25CF")}) {
        if (!line.starts_with(mark)) continue;
        const std::string_view rest = trim_white_start(line.substr(mark.size()));
        for (const std::string_view e : kClaudeErrors)
            if (rest.starts_with(e)) return "claude: " + one_line(rest);
    }
    return std::nullopt;
}

std::string label_of(int64_t session_id) {
    auto row = session_log::load_session(session_id);
    if (!row || !*row) return "session " + std::to_string(session_id);
    const auto& r = **row;
    const std::string& name = r.display_name && !r.display_name->empty() ? *r.display_name : r.tmux_name;
    return name + " (session " + std::to_string(session_id) + ")";
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out = collapse_white(text);
    if (transcript_ingest::char_count(out) > kOneLineChars)
        out = transcript_ingest::first_chars(out, kOneLineChars) + "\u2026";
    return out;
}

std::optional<std::string> from_error_json(std::string_view text) {
    auto v = brek::json::parse(trim_white(text));
    if (!v) return std::nullopt;
    const json* e = brek::json::member(*v, "error");
    const json& err = e ? *e : *v;
    const json& message = at(err, "message");
    if (!message.is_string()) return std::nullopt;
    std::optional<std::string> code;
    if (at(err, "code").is_string()) code = at(err, "code").get<std::string>();
    else if (at(err, "type").is_string()) code = at(err, "type").get<std::string>();
    std::optional<int64_t> status;
    const json& s = at(*v, "status");
    if (s.is_number_integer()) status = s.get<int64_t>();
    std::string prefix;
    if (status && code) prefix = std::to_string(*status) + " " + *code + ": ";
    else if (status) prefix = std::to_string(*status) + ": ";
    else if (code) prefix = *code + ": ";
    return one_line(prefix + message.get<std::string>());
}

std::optional<std::string> from_codex_line(const json& line) {
    if (at(line, "type") != "event_msg") return std::nullopt;
    const json& payload = at(line, "payload");
    if (at(payload, "type") != "task_complete") return std::nullopt;
    const json& error = at(payload, "error");
    if (error.is_null()) return std::nullopt;
    const json& m = at(error, "message");
    const std::string message = m.is_string() ? m.get<std::string>() : std::string();
    if (auto detail = from_error_json(message)) return "codex: " + *detail;
    return "codex: " + one_line(message);
}

std::optional<std::string> from_claude_line(const json& line) {
    if (at(line, "isApiErrorMessage") != true) return std::nullopt;
    std::string text = "API error";
    const json& content = at(at(line, "message"), "content");
    if (content.is_array())
        for (const json& block : content)
            if (at(block, "text").is_string()) {
                text = at(block, "text").get<std::string>();
                break;
            }
    const json& error = at(line, "error");
    if (error.is_string()) return "claude: " + error.get<std::string>() + ": " + one_line(text);
    return "claude: " + one_line(text);
}

std::optional<std::string> from_pane(std::string_view pane) {
    auto all = pane_lines(pane);
    std::vector<std::string_view> window(all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), kWindowLines)),
                                         all.end());
    std::optional<std::string> found;
    for (size_t i = 0; i < window.size(); ++i)
        if (auto f = line_failure(trim_white_start(window[i]), window, i)) found = std::move(f);
    if (found) return found;
    std::string joined;
    for (size_t i = 0; i < window.size(); ++i) {
        if (i) joined.push_back('\n');
        joined.append(window[i]);
    }
    if (joined.find("Trust this folder?") != std::string::npos && joined.find("Trust and continue") != std::string::npos)
        return "codex: waiting at its \"Trust this folder?\" prompt (answer it, or trust the folder in "
               "~/.codex/config.toml)";
    return std::nullopt;
}

std::string notice_text(std::string_view label, std::string_view failure) {
    return "[brek-system] " + std::string(label) + " failed: " + std::string(failure) +
           "\nIt is not working on its task. Fix the cause (model, login, config) and relaunch it, or close it.";
}

bool report(int64_t session_id, const std::string& failure) {
    {
        std::lock_guard lock(s_told_mutex);
        if (!told()[session_id].insert(failure).second) return false;
    }
    log::warn(kTarget, "agent_failure: session {} failed: {}", session_id, failure);

    if (auto goals_owned = goals::owned_by(session_id)) {
        for (const auto& g : *goals_owned) {
            if (g.status != "in_progress" && g.status != "open") continue;
            auto moved = goals::transition(g.id, "blocked", goals::GoalActor{session_id, false}, "failed: " + failure);
            if (!moved) log::warn(kTarget, "agent_failure: G-{} not blocked: {}", g.id, moved.error().message);
        }
    }

    std::optional<session_log::TmuxSessionRecord> recipient;
    if (auto d = session_log::live_delegator(session_id); d && *d) {
        recipient = **d;
    } else {
        auto row = session_log::load_session(session_id);
        if (!row || !*row || !(*row)->project_id) return false;
        auto manager = session_log::effective_manager_of_project(*(*row)->project_id);
        if (!manager || !*manager) return false;
        recipient = (*manager)->manager;
    }
    if (recipient->status == "closed" || recipient->id == session_id) return false;

    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = recipient->tmux_name;
    m.to_machine = recipient->machine_id;
    m.to_session_id = recipient->id;
    m.kind = "system_nudge";
    m.body = notice_text(label_of(session_id), failure);
    if (auto sent = agent_inbox::send(m); !sent) {
        log::warn(kTarget, "agent_failure: notice to #{} failed: {}", recipient->id, sent.error().message);
        return false;
    }
    return true;
}

bool check_pane(const std::string& tmux_name, const std::string& machine_id, std::string_view pane) {
    const auto failure = from_pane(pane);
    if (!failure) return false;
    auto row = session_log::find_session_by_name_and_machine(tmux_name, machine_id);
    if (!row || !*row) row = session_log::find_open_session_by_name_and_machine(tmux_name, machine_id);
    if (!row || !*row) return false;
    return report((*row)->id, *failure);
}

bool watch_with(const std::string& tmux_name, const std::optional<tmux::RemoteMachine>& machine, int checks,
                int64_t session_id) {
    const tmux::Machine where(machine);
    for (int i = 0; i < checks; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s_pause_ms.load()));
        auto pane = tmux::capture_pane("=" + tmux_name + ":", 80u, where);
        if (!pane) continue;
        if (auto failure = from_pane(*pane)) {
            report(session_id, *failure);
            return true;
        }
    }
    return false;
}

void watch_launch(int64_t session_id, const std::string& tmux_name, const std::optional<tmux::RemoteMachine>& machine) {
    // No thread to spare: the pane checks after each turn still see the failure.
    (void)thread::spawn_detached("agent-failure-launch",
                                 [session_id, tmux_name, machine] { watch_with(tmux_name, machine, 40, session_id); });
}

namespace detail {
void reset() {
    std::lock_guard lock(s_told_mutex);
    told().clear();
    s_pause_ms = 3000;
}
void set_check_pause_ms(int ms) { s_pause_ms = ms; }
}  // namespace detail

}  // namespace brek::agent_failure
