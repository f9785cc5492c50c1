#pragma once
// Screens: the user's small apps, each a folder under the screens root with
// its configuration (screen.json), a page or a kit layout, and its own SQLite
// database (data.db). This module keeps the folders and their configuration,
// builds the page document the web view gets, checks everything an agent
// hands in, backs data and pages up and restores them, and is the one guarded
// door through which any writer runs a statement on a screen's data.
//
// Every operation answers a value or one error text addressed to the caller
// (Error::message); none throws.

#include "base/error.h"
#include "base/hook.h"
#include "base/sqlite.h"
#include "screens_kit/screens_kit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::screens {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- Folders and configuration ------------------------------------------------

// BREK_SCREENS_DIR when set, else ~/.brek/screens (/tmp/.brek/screens without HOME).
fs::path root();
// 1 to 40 bytes of a-z, 0-9 and "-", not starting with "-".
bool valid_id(std::string_view id);
// The folder of a screen that exists (a valid id whose folder holds screen.json).
Result<fs::path> existing(const fs::path& root, std::string_view id);
// Nanoseconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t now_nanos();
// An id made from a title; possibly empty.
std::string slug(std::string_view title);

struct ScreenConfig {
    std::string name;
    std::string icon;
    std::vector<std::string> voice;
    std::optional<std::string> shortcut;
    std::vector<std::string> reads;
    std::optional<std::string> refresh;
    std::optional<json> notifications;
    std::optional<json> agent_pass;
    std::optional<std::string> call_brief;
};

// The configuration as a JSON object in the file's member order.
nlohmann::ordered_json config_json(const ScreenConfig& config);
// The file's text: pretty-printed, two spaces per level.
std::string config_text(const ScreenConfig& config);
// Reads a configuration from JSON (missing members take their defaults; wrong types fail).
Result<ScreenConfig> config_from_json(const json& value);
// Parses screen.json's text (a member given twice fails).
Result<ScreenConfig> parse_config(std::string_view text);

struct ScreenInfo {
    std::string id;
    std::string title;
    std::string icon;
    std::vector<std::string> voice;
    std::optional<std::string> shortcut;
    int64_t version = 0;
};
json info_json(const ScreenInfo& info);

std::vector<ScreenInfo> list_in(const fs::path& root);
std::vector<ScreenInfo> list();
Result<ScreenConfig> read_config_in(const fs::path& root, std::string_view id);

// A screen database opened read-write (created when missing), with a 2 s busy
// timeout and foreign keys on. Every screen connection is defensive and can
// load no extension.
Result<sql::Connection> open(const fs::path& path);
// The same hardening, read-only and never creating the file.
Result<sql::Connection> open_read_only(const fs::path& path);
int64_t user_version(sql::Connection& conn);

std::optional<std::vector<std::string>> phrases(const json& value);
std::string normalize_phrase(std::string_view phrase);
// Writes a whole file through a temporary beside it; "{path}: {reason}" on failure.
Result<void> write(const fs::path& path, std::string_view bytes);
// The two halves of write: the bytes in a flushed temporary beside `path`, and
// the rename that puts it in place (the temporary is removed when that fails).
Result<fs::path> stage(const fs::path& path, std::string_view bytes);
Result<void> put_staged(const fs::path& staged, const fs::path& path);
// Flushes a file's content to disk.
Result<void> sync_file(const fs::path& path);
// Rewrites the change stamp .changed in the root; failures are ignored.
void stamp(const fs::path& root, std::string_view id, std::string_view word);
Result<json> open_in(const fs::path& root, std::string_view id);

// ---- Page document ---------------------------------------------------------------

// The block put first into a page's head: the content policy, base address,
// charset, design tokens and the data bridge script.
std::string head_block(std::string_view id);
Result<std::string> page_html_in(const fs::path& root, std::string_view id);
std::optional<std::string> find_remote_url(std::string_view text);
std::optional<std::string> layout_arg(const json& arguments);

// ---- Validation ------------------------------------------------------------------

struct Scan {
    std::vector<std::string> words;
    bool second_statement = false;
    // The first word of each statement, in order.
    std::vector<std::string> leading;
};
Scan scan(std::string_view sql);

enum class Verdict { Read, Write };
Result<Verdict> check_bridge_sql(std::string_view sql);
Result<void> check_migration_sql(std::string_view sql, bool destructive_allowed);
Result<void> validate_config_in(const fs::path& root, std::string_view id, const ScreenConfig& config);
Result<void> validate_shortcut(std::string_view shortcut);
Result<void> check_page_files(const fs::path& folder);

// The agent-pass and call-brief checks of a configuration.
namespace app_log {
struct AgentPass {
    std::string when;
    std::string instruction;
};
// No pass, the pass, or the refusal of a malformed one.
Result<std::optional<AgentPass>> agent_pass(const ScreenConfig& config);
Result<void> check_call_brief(const ScreenConfig& config);
}  // namespace app_log

// ---- Backups and restore ----------------------------------------------------------

Result<std::string> backup_with(sql::Connection& conn, const fs::path& folder, std::string_view label);
std::string sqlite_stamp(sql::Connection& conn, std::string_view pattern);
Result<std::vector<std::string>> backups_in(const fs::path& root, std::string_view id);
std::vector<std::string> page_backups(const fs::path& folder);
Result<void> daily_backup(const fs::path& folder);
Result<std::string> backup_page(const fs::path& folder);
Result<json> restore_in(const fs::path& root, std::string_view id, std::string_view which);
Result<json> restore_page_in(const fs::path& root, std::string_view id, std::string_view which);

// ---- Database access ------------------------------------------------------------

inline constexpr size_t kMaxRows = 5000;
inline constexpr int kStopAfterSeconds = 2;
inline constexpr int64_t kChangesKept = 1000;

bool who_ok(std::string_view writer);
Result<void> ensure_changes_table(sql::Connection& conn);

// One SQLite value a JSON parameter becomes.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;
Result<SqlValue> json_to_sql(const json& value);
// One result column of the current row of a statement.
json sql_to_json(const sql::Statement& stmt, int column);

// SQLite's authorizer callback for every statement a screen's writers run.
int bridge_authorizer(void* context, int action, const char* a, const char* b, const char* database,
                      const char* trigger);
// The caller's text for a failed statement.
std::string refusal(std::string_view sqlite_error, std::string_view sql);

Result<json> exec_in(const fs::path& root, std::string_view id, std::string_view sql, const std::vector<json>& params,
                     std::string_view writer);
Result<json> exec(std::string_view id, std::string_view sql, const std::vector<json>& params,
                  std::string_view writer);

Result<std::vector<std::string>> names(sql::Connection& conn, std::string_view sql, std::string_view parameter);
std::string qi(std::string_view identifier);

// ---- Kit database guard ------------------------------------------------------------

// Answers the kit's questions about a layout's SQL by preparing statements
// (never stepping them) on a borrowed screen connection under the bridge authorizer.
class KitDb : public screens_kit::Db {
public:
    explicit KitDb(sql::Connection& conn) : m_conn(conn) {}
    screens_kit::Answer<std::vector<std::string>> columns(std::string_view sql) override;
    screens_kit::Answer<screens_kit::Ok> write_ok(std::string_view sql) override;
    screens_kit::Answer<screens_kit::Ok> action_ok(std::string_view sql) override;
    screens_kit::Answer<std::vector<std::string>> form_params(std::string_view sql) override;

private:
    sql::Connection& m_conn;
};

Result<json> check_layout(std::string_view layout_text, screens_kit::Db& db);
Result<json> validate_layout_in(const fs::path& root, std::string_view id, std::string_view layout_text);

// ---- Creation and change ------------------------------------------------------------

struct CreateSpec {
    std::string id;
    ScreenConfig config;
    std::string html;
    std::string init_sql;
    std::optional<std::string> css;
    std::optional<std::string> js;
    std::optional<std::string> seed_sql;
    std::optional<std::string> layout;
};

// Runs a migration in one transaction that also sets user_version.
Result<void> apply_migration(sql::Connection& conn, std::string_view sql, int64_t version);
// The app log table and its index (created when missing).
Result<void> ensure_log_table(sql::Connection& conn);

Result<json> create_in(const fs::path& root, const CreateSpec& spec);
Result<json> update_in(const fs::path& root, std::string_view id,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::optional<json>& patch);
Result<json> schema_in(const fs::path& root, std::string_view id);

// ---- Migrations, the data-loss guard, removal, answers and assets ----------------

// 1 to 32 hexadecimal digits: the only tokens ever used in a file name.
bool valid_token(std::string_view token);
// "{:03}_{label slug with underscores}.sql"; "change" when the slug is empty.
std::string migration_file_name(int64_t version, std::string_view label);
// What `main` lost against the attached `pre`, one line per loss.
Result<std::vector<std::string>> data_loss(sql::Connection& conn);
Result<std::vector<std::string>> trial_loss(const fs::path& folder, std::string_view backup, std::string_view sql,
                                            int64_t version);
void clear_pending(const fs::path& folder, std::string_view token);
Result<json> migrate_in(const fs::path& root, std::string_view id, std::string_view label, std::string_view sql,
                        std::optional<std::string_view> approval, std::optional<std::string_view> reason);
// The migration questions that wait for the user, across all screens.
std::vector<json> pending_in(const fs::path& root);
std::vector<json> pending();
Result<json> backup_in(const fs::path& root, std::string_view id);
Result<json> remove_in(const fs::path& root, std::string_view id);
Result<void> answer_in(const fs::path& root, std::string_view id, std::string_view token, bool yes);

struct Asset {
    std::string content_type;
    std::string text;
};
std::optional<Asset> asset_in(const fs::path& root, std::string_view id, std::string_view name);

// ---- The Screens tool and the sample app ------------------------------------------

// The tool's catalogue entry.
json tool_definition();
// A string member trimmed; none when missing, not a string or blank.
std::optional<std::string> arg_str(const json& args, std::string_view key);
// arg_str, or "screen {action}: missing '{key}'".
Result<std::string> need(const json& args, std::string_view key, std::string_view action);
// Phrases: none keeps them, a list replaces them. Shortcut: none keeps it, an
// empty inner value clears it, a text sets it.
Result<json> bind_in(const fs::path& root, std::string_view id, const std::optional<std::vector<std::string>>& voice,
                     const std::optional<std::optional<std::string>>& shortcut);
// The dispatcher: the action's result as pretty JSON, or one refusal.
Result<std::string> tool_in(const fs::path& root, const json& args);
// tool_in on the screens root, then the agent-pass task kept in step after create, update and remove.
Result<std::string> tool(const json& args);
// Puts the tool into the tool server's table (the library's start calls it).
void install_tools();

Result<json> create_sample_in(const fs::path& root);
Result<json> create_sample_layout_in(const fs::path& root);
Result<json> create_sample_app_in(const fs::path& root);
Result<json> create_sample();

// ---- The app log and agent passes ---------------------------------------------------

namespace app_log {

struct LogStatement {
    std::string sql;
    std::vector<json> params;
};

// What the scheduler tells about a schedule's words.
struct ParsedWhen {
    std::optional<std::string> repeat;  // none: it runs once
    int64_t next_run = 0;
};
struct SchedulerTask {
    int64_t id = 0;
    std::string task;
    std::string when_text;
    std::string target_project;
};
// One pass task for the scheduler's add (target kind "session", no target
// session, no creator, no script).
struct PassTask {
    std::string task;
    std::string when_text;
    std::optional<std::string> repeat;
    std::string target_project;
    int64_t next_run = 0;
};
// The scheduler lives above this layer; its start fills this slot.
struct Scheduler {
    std::function<Result<ParsedWhen>(std::string_view when, int64_t now)> parse;
    std::function<Result<void>(sql::Connection&)> ensure_table;
    std::function<Result<std::vector<SchedulerTask>>(sql::Connection&)> active_tasks;
    std::function<Result<int64_t>(sql::Connection&, const PassTask&)> add;
};
extern Hook<Scheduler> SCHEDULER;

Result<void> ensure(sql::Connection& conn);
Result<std::pair<fs::path, sql::Connection>> open_app(const fs::path& root, std::string_view id);
Result<std::vector<json>> rows_json(sql::Connection& conn, std::string_view query, const std::vector<SqlValue>& params);
Result<int64_t> log_in(const fs::path& root, std::string_view id, std::string_view source,
                       std::optional<std::string_view> kind, std::string_view text,
                       std::optional<std::string_view> value, bool done);
Result<json> log_tool_in(const fs::path& root, std::string_view id, const json& args);
Result<json> pending_in(const fs::path& root, std::string_view id, int64_t limit);
Result<int64_t> pending_count_in(const fs::path& root, std::string_view id);
Result<json> process_tool_in(const fs::path& root, std::string_view id, const json& args);
Result<json> process_in(const fs::path& root, std::string_view id, std::vector<int64_t> ids,
                        const std::vector<LogStatement>& statements, std::string_view note, std::string_view who);

std::string marker(std::string_view id);
std::optional<std::string> pass_marker(std::string_view task);
std::string helper_folder();
std::string pass_text(std::string_view name, std::string_view id, int64_t count, std::string_view instruction);
// The brief, none when nothing is pending, or why the task should retire.
Result<std::optional<std::string>> pass_brief_in(const fs::path& root, std::string_view id);
Result<std::optional<int64_t>> sync_schedule_into(sql::Connection& conn, std::string_view id, std::string_view name,
                                                  const std::optional<AgentPass>& pass, std::string_view helper,
                                                  int64_t now);
Result<std::optional<int64_t>> sync_schedule(const fs::path& root, std::string_view id);
void sync_all(const fs::path& root);

}  // namespace app_log

}  // namespace brek::screens
