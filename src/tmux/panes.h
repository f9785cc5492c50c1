#pragma once
// Panes: how a target is written, a session pane's identity, the one-value
// queries on a pane, the pane listings, and what runs in a pane.

#include "base/error.h"
#include "base/text.h"
#include "process.h"
#include "tmux/machine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::tmux {

struct PaneBinding {
    std::string native_id;  // "$" + digits
    int64_t created_at = 0;
    std::string pane_id;    // "%" + digits
    std::string window_id;  // "@" + digits

    bool valid() const;
    bool operator==(const PaneBinding&) const = default;
};

struct PaneRow {
    std::string session_name;
    std::string pane_id;
    std::string window_id;
    bool active = false;
};

struct PaneActivity {
    std::string session_name;
    double activity = 0;
    int64_t pid = 0;
};

enum class PaneProcess { Agent, Shell, Other, Unknown };

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-".
bool valid_session_name(std::string_view session_name);
// "$", "%" or "@" followed by 1 to 20 ASCII digits.
bool valid_sigil_id(std::string_view id, char sigil);

// A session name becomes "=" + name + ":"; targets that begin with "$", "%", "=" or "@" pass unchanged.
std::string exact_target(std::string_view target);
// As exact_target, but a session name (also after "=") must follow the name rule,
// so outside text never reaches tmux as a pattern or a window/pane path.
Result<std::string> checked_target(std::string_view target);

Result<PaneBinding> pane_binding(std::string_view session_name, const Machine& machine, process::Deadline deadline);
Result<std::string> pane_command(std::string_view target, const Machine& machine);
Result<uint32_t> pane_pid(std::string_view target);
Result<std::pair<std::string, std::string>> pane_ids(std::string_view target, const Machine& machine);
Result<std::string> pane_geometry(std::string_view target, const Machine& machine);
Result<std::string> pane_option(std::string_view target, std::string_view option, const Machine& machine);
Result<void> set_pane_option(std::string_view target, std::string_view option, std::string_view value,
                             const Machine& machine);
Result<std::vector<PaneRow>> list_all_panes(const Machine& machine);
Result<std::vector<PaneActivity>> list_pane_activity(const Machine& machine);

// Parsers of the listings and answers (pure).
std::vector<PaneRow> parse_all_panes(std::string_view output);
std::vector<PaneActivity> parse_pane_activity(std::string_view output);
Result<PaneBinding> parse_pane_binding(std::string_view output);
Result<std::pair<std::string, std::string>> parse_pane_ids(std::string_view output);
Result<uint32_t> parse_pane_pid(std::string_view output);

PaneProcess classify_pane_process(std::string_view command);
bool is_claude_pane(std::string_view command);
bool agent_absent(const std::optional<std::string>& agent_kind, PaneProcess process);

// Text in its quoted, escaped debug form ("a\"b\n").
using text::debug_quoted;

// Signed decimal with an optional sign (a sign alone fails).
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace brek::tmux
