#pragma once
// Finding sessions by tmux name, machine and id. Some look-ups refuse to pick
// when a name matches several rows (NameLookup); the others pick by a fixed
// order in which the row of the live tmux session comes first, then an active
// row, then the newest, and say so in the log.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brek::session_log {

struct NameLookup {
    struct Found {
        TmuxSessionRecord record;
    };
    struct NotFound {};
    struct Ambiguous {
        std::vector<TmuxSessionRecord> records;  // newest id first
    };
    std::variant<Found, NotFound, Ambiguous> outcome;

    // The record when exactly one row matched.
    std::optional<TmuxSessionRecord> unique() &&;
    // The record, or the refusal naming the name (and the rows when ambiguous).
    Result<TmuxSessionRecord> require_unique(const std::string& session_name) &&;

    bool found() const { return std::holds_alternative<Found>(outcome); }
    bool ambiguous() const { return std::holds_alternative<Ambiguous>(outcome); }
};

Result<std::vector<TmuxSessionRecord>> find_active_sessions_by_name_in(sql::Connection& conn,
                                                                       const std::string& session_name);
Result<std::vector<TmuxSessionRecord>> find_active_sessions_by_name(const std::string& session_name);

// Active rows of the name on any machine; refuses to pick between machines.
Result<NameLookup> lookup_active_session_by_name_in(sql::Connection& conn, const std::string& session_name);
Result<NameLookup> lookup_active_session_by_name(const std::string& session_name);

// Active rows of the name on one machine ("local", "host" and empty all mean this computer).
Result<NameLookup> lookup_caller_by_name_in(sql::Connection& conn, const std::string& session_name,
                                            const std::string& machine_id);
Result<NameLookup> lookup_caller_by_name(const std::string& session_name, const std::string& machine_id);

Result<std::optional<TmuxSessionRecord>> find_session_by_name_and_machine(const std::string& session_name,
                                                                          const std::string& machine_id);
Result<std::optional<TmuxSessionRecord>> find_open_session_by_name_and_machine(const std::string& session_name,
                                                                               const std::string& machine_id);
Result<std::optional<int64_t>> find_live_session_id_by_name_and_machine(const std::string& session_name,
                                                                        const std::string& machine_id);
Result<std::optional<int64_t>> id_for_name_and_machine(const std::string& session_name, const std::string& machine_id);

enum class ClosedRows { Include, Exclude };
Result<std::optional<int64_t>> resolve_session_id_in(sql::Connection& conn, const std::string& session_name,
                                                     const std::string& machine_id, ClosedRows closed,
                                                     std::optional<int64_t> live_created);
Result<std::optional<int64_t>> resolve_session_id(const std::string& session_name, const std::string& machine_id,
                                                  ClosedRows closed);

// The newest terminal-log session bound to a row of that name; any failure gives nothing.
std::optional<int64_t> latest_session_id_for_tmux(const std::string& session_name);

// The statement texts, for the query-plan check.
namespace lookup_sql {
extern const std::string_view kFindSessionByNameAndMachine;
extern const std::string_view kActiveByName;
}  // namespace lookup_sql

}  // namespace brek::session_log
