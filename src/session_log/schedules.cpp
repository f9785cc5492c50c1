#include "session_log/schedules.h"

#include "session_log/db.h"

#include <fmt/format.h>

namespace brek::session_log {

Result<int64_t> insert_scheduled_activity(const std::string& name, const std::string& instruction,
                                          int64_t interval_seconds, std::optional<int32_t> preferred_hour) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("INSERT OR REPLACE INTO scheduled_activities (name, instruction, interval_seconds, "
                         "preferred_hour, enabled, created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                         name, instruction, interval_seconds, preferred_hour, unix_timestamp()));
    return rw->last_insert_rowid();
}

Result<std::vector<ScheduledActivity>> list_scheduled_activities() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare("SELECT id, name, instruction, interval_seconds, preferred_hour, last_run_at, "
                                    "enabled, created_at FROM scheduled_activities ORDER BY name ASC"));
    std::vector<ScheduledActivity> out;
    while (BREK_TRY(stmt.step())) {
        ScheduledActivity a;
        a.id = stmt.int64(0);
        a.name = BREK_TRY(text_lossy(stmt, 1));
        a.instruction = BREK_TRY(text_lossy(stmt, 2));
        a.interval_seconds = stmt.int64(3);
        if (auto hour = stmt.int64_opt(4)) a.preferred_hour = static_cast<int32_t>(*hour);
        a.last_run_at = stmt.real_opt(5);
        a.enabled = stmt.int64(6) != 0;
        a.created_at = stmt.real(7);
        out.push_back(std::move(a));
    }
    return out;
}

Result<void> toggle_scheduled_activity(const std::string& name, bool enabled) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE scheduled_activities SET enabled = ?1 WHERE name = ?2", int64_t{enabled ? 1 : 0}, name));
    return {};
}

Result<void> touch_scheduled_activity(const std::string& name) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE scheduled_activities SET last_run_at = ?1 WHERE name = ?2", unix_timestamp(), name));
    return {};
}

std::optional<std::string> check_activity_time(std::optional<int32_t> preferred_hour, int64_t interval_seconds) {
    if (preferred_hour) {
        // A negative hour is no hour of the day either; the column takes any integer.
        if (*preferred_hour > 23 || *preferred_hour < 0)
            return fmt::format("{} is not an hour of the day (0-23)", *preferred_hour);
        return std::nullopt;
    }
    if (interval_seconds < 600 || interval_seconds > 604800) return "repeat between every 10 minutes and every 7 days";
    return std::nullopt;
}

Result<bool> set_scheduled_activity_time_into(sql::Connection& conn, const std::string& name,
                                              std::optional<int32_t> preferred_hour, int64_t interval_seconds) {
    if (auto message = check_activity_time(preferred_hour, interval_seconds)) return fail(*message);
    const int changed = BREK_TRY(conn.execute(
        "UPDATE scheduled_activities SET preferred_hour = ?2, interval_seconds = ?3 WHERE name = ?1", name,
        preferred_hour, interval_seconds));
    return changed > 0;
}

Result<bool> set_scheduled_activity_time(const std::string& name, std::optional<int32_t> preferred_hour,
                                         int64_t interval_seconds) {
    auto rw = BREK_TRY(shared_rw());
    return set_scheduled_activity_time_into(rw.conn(), name, preferred_hour, interval_seconds);
}

Result<bool> delete_scheduled_activity(const std::string& name) {
    auto rw = BREK_TRY(shared_rw());
    const int changed = BREK_TRY(rw->execute("DELETE FROM scheduled_activities WHERE name = ?1", name));
    return changed > 0;
}

}  // namespace brek::session_log
