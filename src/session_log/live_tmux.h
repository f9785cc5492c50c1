#pragma once
// What the registry reads of this computer's live tmux sessions. The tmux
// module installs the lister when it starts (tests install their own); without
// one there are no live sessions. Rows are matched to live sessions by their
// stored creation time, cached here for 2 s so busy look-up paths run tmux at
// most once per 2 s for the whole process.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::session_log {

struct LiveTmuxSession {
    std::string name;
    std::string native_id;  // "$" and digits
    int64_t created = 0;    // seconds, as tmux reports it
};

using LiveSessionLister = std::function<Result<std::vector<LiveTmuxSession>>()>;

// Replaces the lister and forgets the cached listing.
void set_live_session_lister(LiveSessionLister lister);

// This computer's live tmux sessions, uncached; a missing lister gives none.
Result<std::vector<LiveTmuxSession>> list_live_sessions();

// Creation time of the live tmux session of that name on this computer;
// nothing for other machines, unknown names, or a failed listing.
std::optional<int64_t> live_tmux_created(std::string_view tmux_name, std::string_view machine_id);

}  // namespace brek::session_log
