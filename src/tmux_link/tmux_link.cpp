#include "tmux_link/tmux_link.h"

#include "base/text.h"
#include "tmux_link/bindings.h"
#include "tmux/panes.h"
#include "tmux/runner.h"
#include "tmux_cc_sweep/tmux_cc_sweep.h"

namespace brek::tmux_link {

using namespace session_log;

std::vector<LiveTmuxSession> parse_live_sessions(std::string_view output) {
    std::vector<LiveTmuxSession> out;
    for (const std::string_view line : text::lines(output)) {
        const auto a = line.rfind('|');
        if (a == std::string_view::npos || a == 0) continue;
        const auto b = line.rfind('|', a - 1);
        if (b == std::string_view::npos) continue;
        LiveTmuxSession s{std::string(line.substr(0, b)), std::string(line.substr(b + 1, a - b - 1)), 0};
        const auto created = tmux::parse_i64(line.substr(a + 1));
        if (!tmux::valid_session_name(s.name) || !is_valid_tmux_native_id(s.native_id) || !created) continue;
        if (s.name == tmux_cc_sweep::kControlSession) continue;  // the control client's own, never an agent's
        s.created = *created;
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<LiveTmuxSession>> list_local_tmux_sessions() {
    auto out = tmux::run_on_before({"list-sessions", "-F", "#{session_name}|#{session_id}|#{session_created}"},
                                   tmux::Machine::local(), process::Deadline::after(tmux::kTmuxDeadline));
    if (!out) {
        if (tmux::is_no_server(out.error())) return std::vector<LiveTmuxSession>{};
        return std::unexpected(out.error());
    }
    return parse_live_sessions(*out);
}

void install_live_tmux_lister() { set_live_session_lister(list_local_tmux_sessions); }

}  // namespace brek::tmux_link
