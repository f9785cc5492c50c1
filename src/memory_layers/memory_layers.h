#pragma once
// Layered project memory: the switch, the schema migration of a memory table
// (layer columns, slot and supersede indexes, and memory_links), the row as
// the layers read it with the defaults that stand in for empty columns, the
// rules that derive layer, kind and sensitivity, validity and dates, and the
// system: slots every agent reads. Nothing here opens a connection: callers
// pass theirs and the name of the memory table in use.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brek::memory_layers {

// Whether layers are on: BREK_MEMORY_LAYERS when it says so, else whether
// ~/.brek/memory_layers.on exists. Read afresh on every call, so switching
// needs no restart.
bool enabled();

// The switch rule: the value trimmed; exactly "1", "on" or "true" gives true,
// exactly "0", "off" or "false" gives false (case-sensitive); anything else,
// or no value, gives the default.
bool resolve_enabled(std::optional<std::string_view> value, bool default_value);

// True when the environment variable, trimmed, is exactly "1".
bool variant(const char* name);

// Adds the fourteen layer columns to `table` where missing, creates its slot,
// superseded and source indexes and the memory_links table. Repeatable. The
// table must be a plain identifier.
Result<void> migrate(sql::Connection& conn, const std::string& table);

// Creates memory_links with its two indexes (one batch).
Result<void> create_links_table(sql::Connection& conn);

// The memory table's name goes into statement text (SQLite cannot bind
// names), so every operation refuses anything but a plain identifier.
Result<void> check_table(std::string_view table);

// One memory row as the layers read it; empty columns carry their defaults.
struct LayerRow {
    int64_t id = 0;
    int64_t project_id = 0;
    std::string category;
    std::string title;
    std::string body;
    std::string layer;
    std::optional<std::string> slot_key;
    std::string kind;
    std::string status;
    std::string sensitivity;
    double valid_from = 0;
    std::optional<double> valid_until;
    std::optional<int64_t> superseded_by;
    std::optional<std::vector<float>> embedding;

    bool live(double now) const;
};

Result<std::optional<LayerRow>> load_row(sql::Connection& conn, const std::string& table, int64_t id);
// In table order; an error on any row fails the call.
Result<std::vector<LayerRow>> load_rows(sql::Connection& conn, const std::string& table, int64_t project_id);
// The same rows one at a time, for readers that keep only part of each (a
// search keeps a score, not 20,000 vectors): the row comes without its vector,
// beside the vector's stored bytes (valid during the call); it may be moved.
Result<void> for_each_row(sql::Connection& conn, const std::string& table, int64_t project_id,
                          const std::function<void(LayerRow&, std::span<const uint8_t>)>& each);

std::string layer_for_category(std::string_view category);
std::string kind_for_category(std::string_view category);
std::string kind_for(std::string_view category, std::string_view title);
std::optional<std::string> kind_for_slot(std::string_view slot_key);
std::string sensitivity_for_kind(std::string_view kind);
bool is_status_kind(std::string_view kind);
bool is_availability_kind(std::string_view kind);

// Plans and travel end 1.5 days after the latest date their text names after
// valid_from (else 30 and 14 days on), work after 14 days; the rest never.
std::optional<double> default_valid_until(std::string_view kind, std::string_view text, double valid_from);
// Day-and-month mentions ("3 or 4 Jan", "12-15 March") as midnights UTC in the
// year of `now`, a date over 300 days back moving to the next year.
std::vector<double> dates_in(std::string_view text, double now);

bool is_live(std::optional<double> valid_until, std::optional<int64_t> superseded_by, double valid_from, double now);

// Gives open-ended live work rows their 14-day end; the number changed.
Result<int64_t> expire_work_rows(sql::Connection& conn, const std::string& table);

// YYYY-MM-DD (year 1970 on) to the end of that day; nothing for anything else.
std::optional<double> parse_ymd(std::string_view text);
std::string civil_date(double time);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

bool is_system_slot(const std::optional<std::string>& slot_key);
// The project's live, confirmed, normal, non-user system: rows.
Result<std::vector<LayerRow>> load_system_rows(sql::Connection& conn, const std::string& table, int64_t project_id,
                                               double now);
// Why a fact may not take this system: key, or nothing when it may.
std::optional<std::string> system_key_error(const std::optional<std::string>& slot_key, std::string_view layer,
                                            std::string_view sensitivity, int64_t project_id,
                                            std::optional<int64_t> user_project_id);

}  // namespace brek::memory_layers
