#include "session_log/record.h"

#include "machine/machine.h"
#include "session_log/db.h"

#include <sqlite3.h>

#include <vector>

namespace brek::session_log {
namespace {

Result<std::optional<int64_t>> int_opt(const sql::Statement& row, int col) {
    switch (row.column_type(col)) {
        case SQLITE_NULL: return std::optional<int64_t>{};
        case SQLITE_INTEGER: return std::optional<int64_t>(row.int64(col));
        default: return fail("column " + std::to_string(col) + " (" + row.column_name(col) + ") is not an integer");
    }
}

Result<std::optional<double>> real_opt(const sql::Statement& row, int col) {
    switch (row.column_type(col)) {
        case SQLITE_NULL: return std::optional<double>{};
        case SQLITE_INTEGER: return std::optional<double>(static_cast<double>(row.int64(col)));
        case SQLITE_FLOAT: return std::optional<double>(row.real(col));
        default: return fail("column " + std::to_string(col) + " (" + row.column_name(col) + ") is not a number");
    }
}

}  // namespace

bool TmuxSessionRecord::agent_named() const {
    return name_source && (*name_source == "agent" || *name_source == "manager" || *name_source == "delegate" ||
                           *name_source == "project");
}

Result<TmuxSessionRecord> record_from_row(const sql::Statement& row) {
    TmuxSessionRecord r;
    if (row.column_type(0) != SQLITE_INTEGER) return fail("column 0 (id) is not an integer");
    r.id = row.int64(0);
    r.tmux_name = BREK_TRY(text_lossy(row, 1));
    r.machine_id = BREK_TRY(text_lossy(row, 2));
    r.project_id = BREK_TRY(int_opt(row, 3));
    r.project_name = BREK_TRY(text_lossy_opt(row, 4));
    r.project_path = BREK_TRY(text_lossy_opt(row, 5));
    auto created = BREK_TRY(real_opt(row, 6));
    if (!created) return fail("column 6 (created_at) is not a number");
    r.created_at = *created;
    r.last_seen_at = BREK_TRY(real_opt(row, 7));
    r.status = BREK_TRY(text_lossy(row, 8));
    r.display_name = BREK_TRY(text_lossy_opt(row, 9));
    r.role = BREK_TRY(text_lossy(row, 10));
    r.pane_id = BREK_TRY(text_lossy_opt(row, 11));
    r.window_id = BREK_TRY(text_lossy_opt(row, 12));
    r.agent_session_id = BREK_TRY(text_lossy_opt(row, 13));
    r.agent_kind = BREK_TRY(text_lossy_opt(row, 14));
    r.name_source = BREK_TRY(text_lossy_opt(row, 15));
    return r;
}

Result<std::vector<TmuxSessionRecord>> collect_records(sql::Statement& stmt) {
    std::vector<TmuxSessionRecord> out;
    while (BREK_TRY(stmt.step())) out.push_back(BREK_TRY(record_from_row(stmt)));
    return out;
}

bool is_local_machine(std::string_view id) { return machine::is_local(id); }

}  // namespace brek::session_log
