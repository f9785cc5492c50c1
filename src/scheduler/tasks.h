#pragma once
// The scheduled-tasks store: the scheduled_tasks table of sessions.db, its
// record, every statement on it but the tick's claim, and the two JSON shapes
// of the settings window and the Today page. Every operation takes the
// caller's connection (the shared read-write one) and makes sure the table
// exists first.

#include "base/error.h"
#include "base/sqlite.h"
#include "scheduler/times.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::scheduler {

struct Scheduled {
    int64_t id = 0;
    std::string task;
    std::string when_text;
    std::string repeat;
    std::string target_kind;  // "session", "manager" or "project"
    std::optional<int64_t> target_session_id;
    std::optional<std::string> target_project;
    std::optional<int64_t> created_by;
    std::optional<double> next_run;
    std::optional<double> last_run;
    std::optional<std::string> last_result;
    bool active = true;
    std::optional<std::string> script;
    bool paused = false;
    // A script an agent asked for waits here, paused, until the user resumes it.
    bool script_held = false;

    bool has_script() const;
};

// Who asks for a change: the user (the application's own windows) or a session
// the tool server proved.
struct Changer {
    std::optional<int64_t> session_id;  // none: the user
    static Changer user() { return {}; }
    static Changer session(int64_t id) { return {id}; }
    bool is_user() const { return !session_id; }
};

struct NewScheduled {
    std::string task;
    std::string when_text;
    Repeat repeat;
    std::string target_kind;
    std::optional<int64_t> target_session_id;
    std::optional<std::string> target_project;
    std::optional<int64_t> created_by;
    double next_run = 0;
    std::optional<std::string> script;
    // Who asks: a script from anyone but the user is stored paused and held.
    Changer requested_by = Changer::user();
};

Result<void> create_table(sql::Connection& conn);
Result<int64_t> add_into(sql::Connection& conn, const NewScheduled& task);
Result<std::optional<Scheduled>> get_into(sql::Connection& conn, int64_t id);
Result<std::vector<Scheduled>> list_into(sql::Connection& conn, double since);
Result<std::vector<Scheduled>> active_into(sql::Connection& conn);
Result<bool> remove_into(sql::Connection& conn, int64_t id);
// Resuming as the user also releases a held script; a session cannot resume a held task.
Result<bool> set_paused_into(sql::Connection& conn, int64_t id, bool paused, double now,
                             const Changer& by = Changer::user());
// The new next run, or the refusal's text.
std::expected<double, std::string> set_when_into(sql::Connection& conn, int64_t id, std::string_view when_text,
                                                 double now);

// Whether `by` may change, pause or remove the task: the user always; a session
// when it created the task or is a Manager of the task's project.
Result<bool> may_change(sql::Connection& conn, const Scheduled& task, const Changer& by);

// The read columns, in order, for SELECT statements of this module.
inline constexpr std::string_view kTaskColumns =
    "id, task, when_text, repeat, target_kind, target_session_id, target_project, created_by, next_run, last_run, "
    "last_result, active, script, paused, script_held";
Result<Scheduled> task_from_row(const sql::Statement& row);

std::vector<nlohmann::json> settings_json();
std::vector<nlohmann::json> today_json();
nlohmann::json settings_object(const Scheduled& task);
nlohmann::json today_object(const Scheduled& task);

std::string target_label(const Scheduled& task);
// HOME/Library/Application Support/BrekTerminal/manager.
std::string manager_path();

}  // namespace brek::scheduler
