#pragma once
// What an outgoing Manager left behind over a window (goals nobody touched,
// user turns nobody wrote down, undecided replacements, unowned sessions, no
// chapter, blocked goals without a reason, bundled facts, results without a
// note, no summary), and the reading brief pushed to the incoming Manager.
// Both only read.

#include "base/error.h"
#include "base/sqlite.h"
#include "capture_flagger/capture_flagger.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::handover_check {

enum class CheckState { Fail, Pass, NotChecked };

struct CheckItem {
    std::string detail;
    std::vector<std::string> evidence;
    std::string label;
    CheckState state = CheckState::Pass;
    uint8_t number = 0;
};

struct Check {
    std::vector<CheckItem> items;
    int64_t project_id = 0;
    double since = 0;
    double now = 0;

    std::vector<CheckItem> debt() const;
    bool passed() const;
    std::string render() const;
};

bool mentions_user(std::string_view text);
std::string clip(std::string_view text, size_t max);

// The memory layers' several-facts test of a row; installed by the module
// that owns it (none: no row counts as bundling facts).
using MultiFact = bool (*)(std::string_view title, std::string_view body);
void set_multi_fact_test(MultiFact test);

// memory_table must be one of the two memory tables (checked; the name goes
// into the statements).
Result<Check> run_check(sql::Connection& conn, const std::string& memory_table, int64_t project_id,
                        std::string_view project_name, int64_t top_project_id, const capture_flagger::Embed& embed,
                        double since, double now);

Result<std::string> start_brief(sql::Connection& conn, const std::string& memory_table, int64_t project_id,
                                int64_t top_project_id, bool for_project_manager, const std::optional<Check>& check,
                                double now);

}  // namespace brek::handover_check
