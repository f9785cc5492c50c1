#include "tmux/sessions.h"

#include "base/text.h"
#include "tmux/runner.h"
#include "tmux_cc_sweep/tmux_cc_sweep.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace brek::tmux {
namespace {

process::Deadline ten_seconds() { return process::Deadline::after(kTmuxDeadline); }

template <typename T>
T unsigned_or(std::string_view s, T fallback) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return fallback;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return fallback;
    return v;
}

bool dollar_digits(std::string_view s) {
    if (s.size() < 2 || s[0] != '$') return false;
    for (char c : s.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<void> create_session(std::string_view name, const std::optional<std::string>& cwd, const Machine& machine) {
    if (!valid_session_name(name))
        return fail("invalid tmux session name " + debug_quoted(name) + " (allowed: A-Z a-z 0-9 . _ -)");
    // tmux stores '.' as '_': the session would answer to no name its caller knows.
    if (name.find('.') != std::string_view::npos) {
        std::string renamed(name);
        std::replace(renamed.begin(), renamed.end(), '.', '_');
        return fail("invalid tmux session name " + debug_quoted(name) + ": tmux would rename it to " +
                    debug_quoted(renamed) + "; choose a name without '.'");
    }
    std::vector<std::string> args{"new-session", "-d", "-s", std::string(name)};
    if (cwd) {
        args.push_back("-c");
        args.push_back(*cwd);
    }
    BREK_TRY(run_on_before(args, machine, ten_seconds()));
    return {};
}

Result<void> kill_session(std::string_view name, const Machine& machine) {
    if (!valid_session_name(name)) return fail("invalid tmux session name");
    BREK_TRY(run_on_before({"kill-session", "-t", "=" + std::string(name)}, machine, ten_seconds()));
    return {};
}

bool session_exists(std::string_view name, const Machine& machine) {
    if (!valid_session_name(name)) return false;
    return run_on_before({"has-session", "-t", "=" + std::string(name)}, machine, ten_seconds()).has_value();
}

std::vector<TmuxSession> parse_sessions(std::string_view output) {
    std::vector<TmuxSession> out;
    for (const std::string_view line : text::lines(output)) {
        if (text::trim(line).empty()) continue;
        std::vector<std::string_view> f;
        size_t s = 0;
        for (size_t pos; (pos = line.find("|:|", s)) != std::string_view::npos; s = pos + 3) f.push_back(line.substr(s, pos - s));
        f.push_back(line.substr(s));
        if (f.size() < 6) continue;
        if (f[0] == tmux_cc_sweep::kControlSession) continue;  // the control client's own, never an agent's
        TmuxSession t;
        t.name = std::string(f[0]);
        t.windows = unsigned_or<uint32_t>(f[1], 1);
        t.created = unsigned_or<uint64_t>(f[2], 0);
        t.attached = f[3] == "1";
        t.width = unsigned_or<uint32_t>(f[4], 80);
        t.height = unsigned_or<uint32_t>(f[5], 24);
        if (f.size() >= 7) t.current_command = std::string(f[6]);
        if (f.size() >= 8) t.current_path = std::string(f[7]);
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<TmuxSession>> list_sessions(const Machine& machine) {
    auto out = run_on_before({"ls", "-F", std::string(kListFormat)}, machine, ten_seconds());
    if (!out) {
        if (is_no_server(out.error())) return std::vector<TmuxSession>{};
        return std::unexpected(out.error());
    }
    return parse_sessions(*out);
}

std::optional<std::string> session_native_id(std::string_view target, const Machine& machine) {
    auto t = checked_target(target);
    if (!t) return std::nullopt;
    auto out = run_on_before({"display-message", "-t", *t, "-p", "#{session_id}"}, machine, ten_seconds());
    if (!out) return std::nullopt;
    auto id = text::trim(*out);
    if (!dollar_digits(id)) return std::nullopt;
    return id;
}

std::optional<int64_t> session_created_at(std::string_view target, const Machine& machine) {
    auto t = checked_target(target);
    if (!t) return std::nullopt;
    auto out = run_on_before({"display-message", "-t", *t, "-p", "#{session_created}"}, machine, ten_seconds());
    if (!out) return std::nullopt;
    auto v = parse_i64(text::trim(*out));
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

Result<std::pair<std::string, int64_t>> parse_session_identity(std::string_view output) {
    const std::string t = text::trim(output);
    const auto bar = t.find('|');
    if (bar == std::string::npos) return fail("invalid tmux identity response");
    auto created = parse_i64(std::string_view(t).substr(bar + 1));
    if (!created) return fail("invalid tmux generation");
    std::string id = t.substr(0, bar);
    if (!dollar_digits(id) || *created <= 0) return fail("invalid tmux session identity");
    return std::make_pair(std::move(id), *created);
}

Result<std::pair<std::string, int64_t>> session_identity(std::string_view target, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    auto out = BREK_TRY(run_on_before({"display-message", "-t", t, "-p", "#{session_id}|#{session_created}"}, machine,
                                      ten_seconds()));
    // An unknown target still exits 0, with empty formats.
    if (text::trim(out) == "|") return fail("no tmux session " + debug_quoted(target));
    return parse_session_identity(out);
}

Result<void> setenv(std::string_view target, std::string_view name, std::string_view value, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    BREK_TRY(run_on_before({"setenv", "-t", t, std::string(name), std::string(value)}, machine, ten_seconds()));
    return {};
}

Result<void> set_binding_environment(int64_t session_id, const PaneBinding& binding,
                                     const std::optional<RemoteMachine>& machine, process::Deadline deadline) {
    if (!valid_sigil_id(binding.native_id, '$') || !valid_sigil_id(binding.pane_id, '%'))
        return fail("invalid tmux binding identity");
    const std::string id = std::to_string(session_id);
    BREK_TRY(run_on_before({"set-environment", "-t", binding.native_id, "BREK_SESSION_ID", id, ";", "set-environment",
                            "-t", binding.native_id, "BREK_PANE_ID", binding.pane_id},
                           Machine::from_opt(machine), deadline));
    return {};
}

}  // namespace brek::tmux
