#include "project_merge/project_merge.h"

namespace brek::project_merge {

Result<std::vector<AppliedMerge>> apply_recorded(sql::Connection&) { return std::vector<AppliedMerge>{}; }
std::optional<int64_t> merged_into(sql::Connection&, const std::string&, const std::string&) { return std::nullopt; }
Result<std::vector<std::string>> merge_projects_opt(sql::Connection&, int64_t, int64_t, bool) { return fail("not built yet"); }

}  // namespace brek::project_merge
