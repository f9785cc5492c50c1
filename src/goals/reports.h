#pragma once
// Goal reports: the plain-text lines engineers send their delegator ("DONE
// G-12 all tests pass", "G-7: blocked, waiting on the user") read into goal
// mentions and applied to the ledger for the goals the reporter owns.

#include "base/sqlite.h"
#include "goals/goals.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::goals {

struct Mention {
    std::string line;
    std::optional<std::string> kind;
    std::optional<std::string> machine;
    int64_t goal_id = 0;
};

// Who reports: a session of this Mac, or a session elsewhere by its owner
// reference ("relay:<machine>/<id>"), which only the fleet link may supply.
struct SessionReporter {
    int64_t session_id = 0;
};
struct OwnerRefReporter {
    std::string owner_ref;
};
using Reporter = std::variant<SessionReporter, OwnerRefReporter>;

// (goal id, new status) for each goal moved to reported_done or blocked.
using ReportResult = std::vector<std::pair<int64_t, std::string>>;

std::vector<Mention> parse_report(std::string_view text);
bool mention_is_ours(const Mention& mention, const std::optional<std::string>& this_machine);

ReportResult apply_report(int64_t session_id, std::string_view text);
ReportResult apply_report_remote(std::string_view owner_ref, std::string_view text);
ReportResult apply_report_into(sql::Connection& conn, int64_t session_id, std::string_view text);
ReportResult apply_report_as(sql::Connection& conn, const Reporter& reporter, std::string_view text,
                             const std::optional<std::string>& this_machine,
                             const std::function<bool(const Goal&)>& managed_here);
Result<void> touch_into(sql::Connection& conn, int64_t goal_id);

// What converse does with a message's report lines (its messaging service
// `apply_report`): the sender's goals move, and the project's Manager hears of
// goals reported done and of goals blocked.
void converse_report(int64_t from_id, const std::string& body, int64_t to_id);

}  // namespace brek::goals
