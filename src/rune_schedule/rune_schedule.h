#pragma once
// Which projects a full pass of the Rune index covers: pinned ones first, then
// the recently used, each repository once however many of its folders the
// user works in, and no more than a fixed number; and the one-line summary
// of a pass. Pure apart from reading ".git" files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::rune_schedule {

// What a pass asks for: at most 12 projects, recent within 14 days.
inline constexpr size_t kIndexCap = 12;
inline constexpr double kRecentWindowSeconds = 1'209'600;

struct Candidate {
    std::optional<double> last_seen;  // Unix seconds of the last activity
    std::string path;
    std::string name;
    bool pinned = false;
};

struct ProjectCount {
    std::string name;
    uint64_t symbols = 0;
    uint64_t files_left_out = 0;
};

using KeyFunction = std::function<std::filesystem::path(const std::filesystem::path&)>;
using KeepPredicate = std::function<bool(const std::filesystem::path&)>;

// The (path, name) pairs a pass covers, in the order it covers them.
std::vector<std::pair<std::string, std::string>> index_set(const std::vector<Candidate>& candidates, size_t cap,
                                                           const KeyFunction& key, const KeepPredicate& keep,
                                                           double now, double window);

// The repository a folder belongs to: the main checkout of a linked worktree,
// else the folder itself.
std::filesystem::path repo_key(const std::filesystem::path& path);

// The main checkout named by a ".git" file's "gitdir:" line, when it points
// into the "worktrees" folder of a ".git" folder.
std::optional<std::filesystem::path> main_checkout_from_gitfile(std::string_view text,
                                                                const std::filesystem::path& folder);

// Whether a folder is the file-system root, the home folder or above it.
bool too_broad(std::string_view path, std::string_view home);

// "lib 30 (cap hit: 2 files left out), api 10, app 10": largest first.
std::string per_project_line(std::vector<ProjectCount> counts);

// Whether the daily full pass runs now.
inline constexpr double kDaySeconds = 86'400;
struct NotDue {
    double seconds_until_due = 0;
};
struct Skip {
    std::string reason;
};
struct Run {};
using DailyDecision = std::variant<NotDue, Skip, Run>;
DailyDecision daily(std::optional<double> last_full_pass, size_t projects, bool index_running, bool embed_ready,
                    const std::optional<std::string>& hold, double now);

// Fewest components first, equal depths in component-wise order.
void cap_order(std::vector<std::filesystem::path>& paths);

}  // namespace brek::rune_schedule
