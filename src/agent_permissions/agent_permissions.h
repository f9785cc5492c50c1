#pragma once
// The one switch that decides whether the coding agents we start skip their
// own permission questions. A marker file in ~/.brek turns full permissions
// off; BREK_AGENT_PERMISSIONS overrides it. Read fresh on every call.

#include "base/error.h"

#include <string>
#include <string_view>

namespace brek::agent_permissions {

// True when started agents get full permissions.
bool full_permissions();
// Records the switch in the marker file. Turning it off without a home folder
// fails: nothing could remember the choice.
Result<void> set_full_permissions(bool on);
// The agent kind's flag when `full`; empty otherwise or for a kind without one.
std::string_view flag_for(std::string_view agent_kind, bool full);
// " " and the flag, or empty: appended unchanged to the agent's command line.
std::string flag_suffix(std::string_view agent_kind, bool full);

}  // namespace brek::agent_permissions
