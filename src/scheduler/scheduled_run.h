#pragma once

#include <string_view>

namespace brek::scheduler {

// True for the tmux name of a scheduled run: "sched", '-', one or more ASCII
// digits, optionally followed by '-' and anything.
bool is_scheduled_run(std::string_view tmux_name);

}  // namespace brek::scheduler
