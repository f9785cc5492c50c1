#include "session_tools/verify.h"

#include "base/text.h"
#include "mcp_handler/context.h"
#include "process.h"
#include "session_tools/machines.h"
#include "tmux/capture.h"
#include "tmux/panes.h"
#include "tmux/sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

namespace brek::session_tools {
namespace {

constexpr size_t kEnoughChars = 140;
constexpr int kShownLimitSeconds = 45;
constexpr uint32_t kCaptureLines = 60;

std::mutex s_helper_mutex;
std::optional<std::optional<std::string>> s_helper_override;

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string first_chars(std::string_view s, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == count) return std::string(s.substr(0, i));
            ++n;
        }
    }
    return std::string(s);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Unicode lower-casing for the end-of-time heuristic: the marks looked for are
// ASCII and "❯", so ASCII folding of the capture finds the same matches.
std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::optional<std::string> helper_path() {
    {
        std::lock_guard lock(s_helper_mutex);
        if (s_helper_override) return *s_helper_override;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (const auto& candidate : {exe.parent_path() / "apple-llm", exe.parent_path().parent_path() / "Resources" / "apple-llm"})
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    return std::nullopt;
}

std::optional<std::string> classifier_verdict(const std::string& capture) {
    auto path = helper_path();
    if (!path) return std::nullopt;
    process::Command c(*path);
    c.add_args({"session-state"});
    auto out = process::run(c, capture, process::Deadline::after(std::chrono::seconds(20)), 1 << 20);
    if (!out || !out->success()) return std::nullopt;
    std::string answer = text::trim(text::utf8_lossy(out->stdout_bytes));
    if (answer.starts_with("active:") || answer.starts_with("pending_input:")) return answer;
    return std::nullopt;
}

std::string crashed(std::string_view session, std::string_view reason, std::string_view capture) {
    return fmt::format("agent for session '{}' crashed on launch ({}). Last capture: {}", session, reason,
                       mcp_handler::tail_chars(capture));
}

std::string no_output(std::string_view session, std::string_view capture) {
    return fmt::format("session '{}' did not produce enough pane output within {}s (needed >= {} chars). Last capture: {}",
                       session, kShownLimitSeconds, kEnoughChars, first_chars(capture, 160));
}

}  // namespace

void set_classifier_path_for_tests(std::optional<std::string> path) {
    std::lock_guard lock(s_helper_mutex);
    if (path) s_helper_override = std::optional<std::string>(*path);
    else s_helper_override.reset();
}

std::optional<std::string> looks_like_startup_error(std::string_view text) {
    const std::string t = text::ascii_lower(text);
    const bool names_agent = contains(t, "claude") || contains(t, "codex");
    if (contains(t, "configuration error") && (contains(t, "invalid json") || contains(t, "json parse error")))
        return "invalid ~/.claude.json — agent config is corrupt";
    if (contains(t, "command not found") && names_agent) return "agent binary not found on PATH";
    if (contains(t, "error: cannot find module")) return "agent node install is broken";
    if (contains(t, "node: bad option")) return "agent node install is broken";
    if (contains(t, "permission denied") && names_agent) return "agent binary not executable";
    return std::nullopt;
}

bool pane_is_idle_shell(std::string_view command) {
    std::string t = text::trim(command);
    size_t dashes = t.find_first_not_of('-');
    t = dashes == std::string::npos ? std::string() : t.substr(dashes);
    t = text::ascii_lower(t);
    return t.empty() || t == "sh" || t == "bash" || t == "zsh" || t == "fish";
}

bool is_bare_shell(std::string_view command) {
    const std::string t = text::ascii_lower(text::trim(command));
    for (const char* s : {"", "sh", "zsh", "-sh", "-zsh", "bash", "-bash", "fish", "-fish", "login"})
        if (t == s) return true;
    return false;
}

bool session_has_live_agent(const session_log::TmuxSessionRecord& row) {
    auto machine = resolve_machine_id(row.machine_id);
    if (!machine) return false;
    auto sessions = tmux::list_sessions(*machine);
    if (!sessions) return false;
    for (const auto& s : *sessions)
        if (s.name == row.tmux_name) return !is_bare_shell(s.current_command);
    return false;
}

Result<std::string> classify_agent_state(std::string_view) {
    return fail("watcher classifier is disabled: the on-device model was removed");
}

Result<Verified> verify_agent_session_started(std::string_view session, const tmux::Machine& machine,
                                              const VerifyPacing& pacing) {
    std::string last;
    for (int poll = 0; poll < pacing.polls; ++poll) {
        std::this_thread::sleep_for(pacing.interval);
        auto capture = tmux::capture_pane(tmux::exact_target(session), kCaptureLines, machine);
        if (!capture) continue;
        std::string trimmed = text::trim(*capture);
        if (trimmed.empty()) continue;
        last = std::move(trimmed);
        if (char_count(last) < kEnoughChars) continue;
        if (auto reason = looks_like_startup_error(last)) return fail(crashed(session, *reason, last));
        const std::string command = tmux::pane_command(session, machine).value_or("");
        if (pane_is_idle_shell(command)) {
            // The typed line still sits at a shell prompt: the agent has not taken the pane yet.
            const std::string l = text::ascii_lower(last);
            if (contains(l, "&& claude --dangerously-skip-permissions") ||
                contains(l, "&& codex --dangerously-bypass-approvals-and-sandbox") || contains(l, " % cd '") ||
                contains(l, "export brek_session_id="))
                continue;
        }
        return Verified{mcp_handler::tail_chars(last), char_count(last), classifier_verdict(last)};
    }
    if (auto reason = looks_like_startup_error(last)) return fail(crashed(session, *reason, last));
    if (last.empty()) return fail(no_output(session, last));
    const std::string l = lower(last);
    for (const char* mark : {"bypass permissions", "codex", "dangerously-bypass-approvals-and-sandbox",
                             "permissions: yolo mode", "\u276f"})
        if (contains(l, mark)) return Verified{mcp_handler::tail_chars(last), char_count(last), "heuristic_ready"};
    return fail(no_output(session, last));
}

}  // namespace brek::session_tools
