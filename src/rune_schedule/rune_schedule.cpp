#include "rune_schedule/rune_schedule.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace brek::rune_schedule {

std::vector<std::pair<std::string, std::string>> index_set(const std::vector<Candidate>& candidates, size_t cap,
                                                           const KeyFunction& key, const KeepPredicate& keep,
                                                           double now, double window) {
    std::vector<const Candidate*> eligible;
    for (const auto& c : candidates) {
        if (c.path.empty() || c.name.empty() || !keep(c.path)) continue;
        if (c.pinned || (c.last_seen && now - *c.last_seen <= window)) eligible.push_back(&c);
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const Candidate* a, const Candidate* b) {
        if (a->pinned != b->pinned) return a->pinned;
        if (a->last_seen.has_value() != b->last_seen.has_value()) return a->last_seen.has_value();
        if (a->last_seen && *a->last_seen != *b->last_seen) return *a->last_seen > *b->last_seen;
        return a->path < b->path;
    });
    auto pinned_path = [&](const std::string& path) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const Candidate& c) { return c.pinned && c.path == path; });
    };
    std::vector<std::pair<std::string, std::string>> chosen;
    std::vector<std::filesystem::path> keys;
    for (const Candidate* c : eligible) {
        const std::filesystem::path k = key(c->path);
        const auto same = std::find(keys.begin(), keys.end(), k);
        if (same != keys.end()) {
            // A second folder of one repository: the main checkout takes the
            // place of a worktree, unless the user pinned that worktree.
            auto& entry = chosen[static_cast<size_t>(same - keys.begin())];
            if (std::filesystem::path(c->path) == k && !pinned_path(entry.first)) entry = {c->path, c->name};
            continue;
        }
        if (chosen.size() >= cap) continue;
        chosen.emplace_back(c->path, c->name);
        keys.push_back(k);
    }
    return chosen;
}

std::filesystem::path repo_key(const std::filesystem::path& path) {
    const auto gitfile = path / ".git";
    std::error_code ec;
    if (std::filesystem::is_regular_file(gitfile, ec)) {
        std::ifstream in(gitfile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (in)
            if (auto main = main_checkout_from_gitfile(text.str(), path)) return *main;
    }
    return path;
}

std::optional<std::filesystem::path> main_checkout_from_gitfile(std::string_view text,
                                                                const std::filesystem::path& folder) {
    for (std::string_view raw : text::lines(text)) {
        const std::string line = text::trim(raw);
        if (line.size() <= 6 || !line.starts_with("gitdir:")) continue;
        const std::filesystem::path dir(text::trim(std::string_view(line).substr(7)));
        const std::filesystem::path gitdir = dir.is_absolute() ? dir : folder / dir;
        const auto worktrees = gitdir.parent_path();
        const auto dot_git = worktrees.parent_path();
        if (worktrees.filename() == "worktrees" && dot_git.filename() == ".git") return dot_git.parent_path();
        return std::nullopt;
    }
    return std::nullopt;
}

bool too_broad(std::string_view path, std::string_view home) {
    while (path.ends_with('/')) path.remove_suffix(1);
    while (home.ends_with('/')) home.remove_suffix(1);
    if (home.empty()) return path.empty();
    if (path.empty() || path == home) return true;
    return home.size() > path.size() && home.starts_with(path) && home[path.size()] == '/';
}

std::string per_project_line(std::vector<ProjectCount> counts) {
    std::sort(counts.begin(), counts.end(), [](const ProjectCount& a, const ProjectCount& b) {
        if (a.symbols != b.symbols) return a.symbols > b.symbols;
        return a.name < b.name;
    });
    std::string out;
    for (const auto& c : counts) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}", c.name, c.symbols);
        if (c.files_left_out > 0) out += fmt::format(" (cap hit: {} files left out)", c.files_left_out);
    }
    return out;
}

void cap_order(std::vector<std::filesystem::path>& paths) {
    auto depth = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(paths.begin(), paths.end(), [&](const auto& a, const auto& b) {
        const auto da = depth(a), db = depth(b);
        if (da != db) return da < db;
        return a < b;
    });
}

DailyDecision daily(std::optional<double> last_full_pass, size_t projects, bool index_running, bool embed_ready,
                    const std::optional<std::string>& hold, double now) {
    if (last_full_pass) {
        // A pass recorded in the future, or a time that is not a number, is due.
        const double elapsed = now - *last_full_pass;
        if (elapsed >= 0 && elapsed < kDaySeconds) return NotDue{kDaySeconds - elapsed};
    }
    if (projects == 0) return Skip{"no projects to index"};
    if (index_running) return Skip{"another index pass is running"};
    if (!embed_ready) return Skip{"the embedding model is not ready"};
    if (hold) return Skip{*hold};
    return Run{};
}

}  // namespace brek::rune_schedule
