#pragma once
// Managers of projects: the top-level project (the top-level Manager's home
// folder on this computer), each project's current Manager, its stable Manager
// address, and the Manager that acts for a project without one of its own.

#include "base/error.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brek::session_log {

// The top-level Manager's home is <app data folder>/manager; the folder above
// it differs between homes and platforms, so rows are matched on this suffix.
inline constexpr std::string_view kManagerHomeSuffix = "/BrekTerminal/manager";

Result<std::optional<int64_t>> brek_project_id();
Result<std::optional<TmuxSessionRecord>> manager_of_project(int64_t project_id);
// The row's project when the row is that project's current Manager; never fails.
std::optional<int64_t> manager_project_of_row(const TmuxSessionRecord& row);
Result<std::optional<int64_t>> manager_address_of_project(int64_t project_id);

struct EffectiveManager {
    TmuxSessionRecord manager;
    int64_t project_id = 0;       // the project whose Manager it is
    bool top_level_stands_in = false;
};
Result<std::optional<EffectiveManager>> effective_manager_of_project(int64_t project_id);

}  // namespace brek::session_log
