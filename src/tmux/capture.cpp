#include "tmux/capture.h"

#include "tmux/panes.h"
#include "tmux/runner.h"

namespace brek::tmux {

std::vector<std::string> capture_args(const std::string& target, uint32_t lines, bool escapes) {
    std::vector<std::string> a{"capture-pane", "-t", target};
    if (escapes) a.push_back("-e");
    a.push_back("-p");
    a.push_back("-S");
    a.push_back("-" + std::to_string(lines));
    return a;
}

Result<std::string> capture_pane(std::string_view target, std::optional<uint32_t> lines, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    return run_on_before(capture_args(t, lines.value_or(100), false), machine,
                         process::Deadline::after(kTmuxDeadline));
}

Result<std::string> capture_pane_with_escapes(std::string_view target, uint32_t lines, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    return run_on_before(capture_args(t, lines, true), machine, process::Deadline::after(kTmuxDeadline));
}

}  // namespace brek::tmux
