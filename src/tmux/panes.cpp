#include "tmux/panes.h"

#include "base/text.h"
#include "tmux/runner.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace brek::tmux {
namespace {

process::Deadline ten_seconds() { return process::Deadline::after(kTmuxDeadline); }

Result<std::string> query(std::vector<std::string> args, const Machine& machine) {
    auto out = BREK_TRY(run_on_before(args, machine, ten_seconds()));
    return text::trim(out);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
        parts.push_back(s.substr(start, pos - start));
    parts.push_back(s.substr(start));
    return parts;
}

std::string normalised_command(std::string_view command) {
    std::string t = text::trim(command);
    size_t i = 0;
    while (i < t.size() && t[i] == '-') ++i;
    t.erase(0, i);
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

bool version_like(std::string_view n) {
    if (n.empty() || !(n[0] >= '0' && n[0] <= '9') || n.find('.') == std::string_view::npos) return false;
    for (char c : n)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

}  // namespace

bool valid_session_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool valid_sigil_id(std::string_view id, char sigil) {
    if (id.size() < 2 || id.size() > 21 || id[0] != sigil) return false;
    for (char c : id.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

bool PaneBinding::valid() const {
    return valid_sigil_id(native_id, '$') && created_at > 0 && valid_sigil_id(pane_id, '%') &&
           valid_sigil_id(window_id, '@');
}

std::string exact_target(std::string_view target) {
    if (!target.empty() && (target[0] == '$' || target[0] == '%' || target[0] == '=' || target[0] == '@'))
        return std::string(target);
    return "=" + std::string(target) + ":";
}

Result<std::string> checked_target(std::string_view target) {
    if (!target.empty() && (target[0] == '$' || target[0] == '%' || target[0] == '@')) {
        if (!valid_sigil_id(target, target[0])) return fail("invalid tmux target " + debug_quoted(target));
        return std::string(target);
    }
    if (!target.empty() && target[0] == '=') {
        auto name = target.substr(1);
        if (name.ends_with(':')) name.remove_suffix(1);
        if (!valid_session_name(name)) return fail("invalid tmux session name");
        return std::string(target);
    }
    if (!valid_session_name(target)) return fail("invalid tmux session name");
    return exact_target(target);
}

std::optional<int64_t> parse_i64(std::string_view s) {
    const bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s == "-" || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<PaneBinding> parse_pane_binding(std::string_view output) {
    const std::string t = text::trim(output);
    auto parts = split(t, "|");
    if (parts.size() != 4) return fail("invalid tmux binding response");
    auto created = parse_i64(parts[1]);
    if (!created) return fail("invalid tmux binding generation");
    PaneBinding b{std::string(parts[0]), *created, std::string(parts[2]), std::string(parts[3])};
    if (!b.valid()) return fail("invalid tmux binding identity");
    return b;
}

Result<PaneBinding> pane_binding(std::string_view name, const Machine& machine, process::Deadline deadline) {
    if (!valid_session_name(name)) return fail("invalid tmux session name");
    auto out = BREK_TRY(run_on_before({"display-message", "-p", "-t", "=" + std::string(name) + ":",
                                       "#{session_id}|#{session_created}|#{pane_id}|#{window_id}"},
                                      machine, deadline));
    return parse_pane_binding(out);
}

Result<std::string> pane_command(std::string_view target, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    // display-message succeeds with empty formats for a target it cannot
    // find; the pane id tells a missing pane from an empty command.
    auto out = BREK_TRY(query({"display-message", "-t", t, "-p", "#{pane_id} #{pane_current_command}"}, machine));
    const auto space = out.find(' ');
    if (space == std::string::npos || !valid_sigil_id(std::string_view(out).substr(0, space), '%'))
        return fail("no tmux pane " + debug_quoted(target));
    return out.substr(space + 1);
}

Result<uint32_t> parse_pane_pid(std::string_view output) {
    std::string t = text::trim(output);
    std::string_view s = t;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return fail("bad pane pid: cannot parse integer from empty string");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fail("bad pane pid: invalid digit found in string");
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v > UINT32_MAX) return fail("bad pane pid: number too large to fit in target type");
    return static_cast<uint32_t>(v);
}

Result<uint32_t> pane_pid(std::string_view target) {
    auto t = BREK_TRY(checked_target(target));
    auto out = BREK_TRY(query({"display-message", "-t", t, "-p", "#{pane_pid}"}, Machine::local()));
    return parse_pane_pid(out);
}

Result<std::pair<std::string, std::string>> parse_pane_ids(std::string_view output) {
    const std::string t = text::trim(output);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        size_t j = i;
        while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
        if (j > i) words.push_back(t.substr(i, j - i));
        i = j;
    }
    if (words.empty()) return fail("empty pane_id response: " + debug_quoted(t));
    return std::make_pair(words[0], words.size() > 1 ? words[1] : std::string());
}

Result<std::pair<std::string, std::string>> pane_ids(std::string_view target, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    auto out = BREK_TRY(query({"display-message", "-t", t, "-p", "#{pane_id} #{window_id}"}, machine));
    return parse_pane_ids(out);
}

Result<std::string> pane_geometry(std::string_view target, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    return query({"display-message", "-t", t, "-p", "#{window_width}x#{window_height} attached=#{session_attached}"},
                 machine);
}

Result<std::string> pane_option(std::string_view target, std::string_view option, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    return query({"show-options", "-pqv", "-t", t, std::string(option)}, machine);
}

Result<void> set_pane_option(std::string_view target, std::string_view option, std::string_view value,
                             const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    BREK_TRY(run_on_before({"set-option", "-p", "-t", t, std::string(option), std::string(value)}, machine,
                           ten_seconds()));
    return {};
}

std::vector<PaneRow> parse_all_panes(std::string_view output) {
    std::vector<PaneRow> rows;
    for (auto line : text::lines(output)) {
        auto f = split(line, "|");
        if (f.size() < 4) continue;
        rows.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), text::trim(f[3]) == "1"});
    }
    return rows;
}

Result<std::vector<PaneRow>> list_all_panes(const Machine& machine) {
    auto out = BREK_TRY(run_on_before({"list-panes", "-a", "-F", "#{session_name}|#{pane_id}|#{window_id}|#{pane_active}"},
                                      machine, ten_seconds()));
    return parse_all_panes(out);
}

std::vector<PaneActivity> parse_pane_activity(std::string_view output) {
    std::vector<PaneActivity> rows;
    for (auto line : text::lines(output)) {
        auto f = split(line, "|");
        if (f.size() < 4 || text::trim(f[3]) != "1") continue;
        const std::string act = text::trim(f[1]);
        char* end = nullptr;
        const double activity = std::strtod(act.c_str(), &end);
        if (act.empty() || end != act.c_str() + act.size()) continue;
        auto pid = parse_i64(text::trim(f[2]));
        if (!pid) continue;
        rows.push_back({std::string(f[0]), activity, *pid});
    }
    return rows;
}

Result<std::vector<PaneActivity>> list_pane_activity(const Machine& machine) {
    auto out = run_on_before({"list-panes", "-a", "-F", "#{session_name}|#{window_activity}|#{pane_pid}|#{pane_active}"},
                             machine, ten_seconds());
    if (!out) {
        if (is_no_server(out.error())) return std::vector<PaneActivity>{};
        return std::unexpected(out.error());
    }
    return parse_pane_activity(*out);
}

PaneProcess classify_pane_process(std::string_view command) {
    const std::string n = normalised_command(command);
    if (n.empty()) return PaneProcess::Unknown;
    for (const char* s : {"sh", "zsh", "csh", "ksh", "bash", "fish", "dash", "tcsh", "login"})
        if (n == s) return PaneProcess::Shell;
    if (version_like(n)) return PaneProcess::Agent;
    for (const char* a : {"agy", "node", "codex", "antigravity"})
        if (n == a) return PaneProcess::Agent;
    if (n.size() >= 6 && (n.starts_with("claude") || n.starts_with("codex"))) return PaneProcess::Agent;
    return PaneProcess::Other;
}

bool is_claude_pane(std::string_view command) {
    const std::string n = normalised_command(command);
    if (n.empty()) return false;
    return (n.size() >= 6 && n.starts_with("claude")) || version_like(n);
}

bool agent_absent(const std::optional<std::string>& kind, PaneProcess process) {
    switch (process) {
        case PaneProcess::Agent: return false;
        case PaneProcess::Shell: return true;
        case PaneProcess::Other: return kind && (*kind == "agy" || *kind == "codex" || *kind == "claude");
        case PaneProcess::Unknown: return false;
    }
    return false;
}

}  // namespace brek::tmux
