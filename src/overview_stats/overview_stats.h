#pragma once
// The four counts of the overview's stats tile, read from sessions.db.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace brek::overview_stats {

struct OverviewStats {
    int64_t sessions_today = 0;
    int64_t projects_today = 0;
    int64_t turns_today = 0;
    int64_t research_cached = 0;
};

void to_json(nlohmann::json& j, const OverviewStats& s);

// The counts of the last 24 hours. Fails when the clock reads before 1970 or
// sessions.db cannot be opened; a count that cannot be read is 0.
Result<OverviewStats> load();

// The counts since the given time (seconds since 1970); the research cache is counted whole.
OverviewStats compute(sql::Connection& conn, double since);

}  // namespace brek::overview_stats
