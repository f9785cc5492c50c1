#pragma once
// Standing instructions the application's activity scheduler runs at a
// preferred hour of the day or after a repeat interval. This module only
// stores them; deciding when one is due belongs to the scheduler.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

struct ScheduledActivity {
    int64_t id = 0;
    std::string name;
    std::string instruction;
    int64_t interval_seconds = 0;
    std::optional<int32_t> preferred_hour;
    std::optional<double> last_run_at;
    bool enabled = true;
    double created_at = 0;
};

// Writes the activity, replacing one of the same name whole (new id, enabled,
// no last run). The time is not checked here: the caller may store any interval.
Result<int64_t> insert_scheduled_activity(const std::string& name, const std::string& instruction,
                                          int64_t interval_seconds, std::optional<int32_t> preferred_hour);
// Every activity, by name in byte order.
Result<std::vector<ScheduledActivity>> list_scheduled_activities();
// An unknown name changes nothing and is no error.
Result<void> toggle_scheduled_activity(const std::string& name, bool enabled);
// Stamps the activity as run now.
Result<void> touch_scheduled_activity(const std::string& name);

// What is wrong with a time (hour 0-23; without an hour, 10 minutes to 7 days),
// or nothing when it is acceptable.
std::optional<std::string> check_activity_time(std::optional<int32_t> preferred_hour, int64_t interval_seconds);
// True when a row changed; a time that breaks the rule fails with its message and writes nothing.
Result<bool> set_scheduled_activity_time_into(sql::Connection& conn, const std::string& name,
                                              std::optional<int32_t> preferred_hour, int64_t interval_seconds);
Result<bool> set_scheduled_activity_time(const std::string& name, std::optional<int32_t> preferred_hour,
                                         int64_t interval_seconds);
// True when a row was deleted.
Result<bool> delete_scheduled_activity(const std::string& name);

}  // namespace brek::session_log
