#pragma once
// Projects that are clones of one git repository, recognised by the
// repository's root commit (which every clone shares) and recorded per
// project in sessions.db. Projects with the same root commit are siblings.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace brek::project_repos {

Result<void> create_table(sql::Connection& c);

// 40 lower-case hexadecimal digits.
bool valid_root(std::string_view text);

// The root commit of the repository at a folder of this machine.
std::optional<std::string> local_root(const std::string& path);
// The same on the machine named (this one for "", "local" or "host").
std::optional<std::string> root_for(const std::string& machine_id, const std::string& path);

// False (nothing written) when the root is not valid once trimmed.
Result<bool> record_root_into(sql::Connection& c, int64_t project_id, const std::string& root,
                              const std::optional<std::string>& verified_by, double verified_at);

struct DueProject {
    int64_t project_id = 0;
    std::string machine_id;
    std::string path;
    bool operator==(const DueProject&) const = default;
};
// Local-path projects active within `days` whose root was not verified in 7 days.
Result<std::vector<DueProject>> due_for_root_into(sql::Connection& c, double days, double now);

// The project first, then every other project with the same root, by id.
std::vector<int64_t> siblings_into(sql::Connection& c, int64_t project_id);
std::vector<int64_t> siblings(int64_t project_id);

// "(3, 7, 12)"; "()" for none.
std::string in_list(const std::vector<int64_t>& ids);

// Starts the thread "project-roots", which records the roots of due projects.
void refresh_roots_soon();
// The refresh's body, on the caller's thread: the number of roots recorded.
uint64_t refresh_roots();

}  // namespace brek::project_repos
