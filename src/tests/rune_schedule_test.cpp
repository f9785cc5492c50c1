// Choice of projects for a Rune pass and its summary line.

#include "rune_schedule/rune_schedule.h"

#include "support/git_repo.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brek::rune_schedule {
namespace {

constexpr double kNow = 2'000'000'000;

Candidate recent(std::string path, double ago, bool pinned = false) {
    return Candidate{kNow - ago, path, std::filesystem::path(path).filename().string(), pinned};
}

std::vector<std::string> paths_of(const std::vector<std::pair<std::string, std::string>>& chosen) {
    std::vector<std::string> out;
    for (const auto& [path, name] : chosen) out.push_back(path);
    return out;
}

auto keep_all = [](const std::filesystem::path&) { return true; };

TEST(RuneSchedule, WorktreesOfOneRepositoryCountOnceAsTheMainCheckout) {
    // Two linked worktrees and the main checkout of one repository, all recent.
    auto key = [](const std::filesystem::path& p) -> std::filesystem::path {
        return p.string().starts_with("/src/app") ? "/src/app" : p;
    };
    const std::vector<Candidate> candidates{recent("/src/app-wt1", 10), recent("/src/app-wt2", 20),
                                            recent("/src/app", 30), recent("/src/other", 15)};
    EXPECT_EQ(paths_of(index_set(candidates, 12, key, keep_all, kNow, kRecentWindowSeconds)),
              (std::vector<std::string>{"/src/app", "/src/other"}));

    // A pinned worktree keeps its place against its main checkout.
    std::vector<Candidate> pinned = candidates;
    pinned[0].pinned = true;
    EXPECT_EQ(paths_of(index_set(pinned, 12, key, keep_all, kNow, kRecentWindowSeconds)),
              (std::vector<std::string>{"/src/app-wt1", "/src/other"}));
}

TEST(RuneSchedule, PinnedFirstThenRecentWithinTheWindowUpToTheCap) {
    std::vector<Candidate> candidates;
    for (int i = 0; i < 15; ++i) candidates.push_back(recent("/p/" + std::string(1, char('a' + i)), 100.0 * (i + 1)));
    candidates.push_back(Candidate{std::nullopt, "/p/pinned", "pinned", true});
    candidates.push_back(recent("/p/stale", 15 * 86400.0));
    candidates.push_back(Candidate{kNow - 5, "", "nameless-path", false});
    candidates.push_back(Candidate{kNow - 5, "/p/broad", "broad", false});
    auto keep = [](const std::filesystem::path& p) { return p != "/p/broad"; };
    const auto chosen = paths_of(index_set(
        candidates, 12, [](const auto& p) { return p; }, keep, kNow, kRecentWindowSeconds));
    ASSERT_EQ(chosen.size(), 12u);
    EXPECT_EQ(chosen[0], "/p/pinned");
    EXPECT_EQ(chosen[1], "/p/a");
    EXPECT_EQ(chosen[11], "/p/k");
    EXPECT_EQ(std::count(chosen.begin(), chosen.end(), "/p/stale"), 0);
}

TEST(RuneSchedule, RepoKeyFollowsALinkedWorktreeToItsMainCheckout) {
    EXPECT_EQ(main_checkout_from_gitfile("gitdir: /src/app/.git/worktrees/w\n", "/src/w"),
              std::filesystem::path("/src/app"));
    EXPECT_EQ(main_checkout_from_gitfile("gitdir: /src/app/.git/modules/w\n", "/src/w"), std::nullopt);
    EXPECT_EQ(main_checkout_from_gitfile("gitdir: ../app/.git/worktrees/w\r\n", "/src/w"),
              std::filesystem::path("/src/w/../app"));
    EXPECT_EQ(main_checkout_from_gitfile("something\ngitdir:\n", "/src/w"), std::nullopt);

    // Real worktrees made by git: the key of each is the main checkout.
    testing::TempHome home;
    const auto main = home.path() / "app";
    ASSERT_TRUE(testing::init_repo(main));
    ASSERT_TRUE(testing::run_git(main, {"worktree", "add", "-q", (home.path() / "wt").string()}));
    EXPECT_EQ(repo_key(home.path() / "wt"), main);
    EXPECT_EQ(repo_key(main), main);
    EXPECT_EQ(repo_key(home.path() / "missing"), home.path() / "missing");
}

TEST(RuneSchedule, TooBroadMeansTheRootHomeOrAboveIt) {
    struct Case {
        std::string path, home;
        bool broad;
    };
    for (const Case& c :
         {Case{"/", "/Users/me", true}, Case{"/Users", "/Users/me", true}, Case{"/Users/me/", "/Users/me", true},
          Case{"/Users/me/src", "/Users/me", false}, Case{"/Users/mel", "/Users/me", false}, Case{"/", "", true},
          Case{"", "", true}, Case{"/x", "", false}})
        EXPECT_EQ(too_broad(c.path, c.home), c.broad) << c.path << " home " << c.home;
}

TEST(RuneSchedule, SummaryLineAndCapOrder) {
    EXPECT_EQ(per_project_line({{"app", 10, 0}, {"lib", 30, 2}, {"api", 10, 0}}),
              "lib 30 (cap hit: 2 files left out), api 10, app 10");
    EXPECT_EQ(per_project_line({}), "");
    std::vector<std::filesystem::path> paths{"/a/b/c", "/b", "/a/c", "/a/b"};
    cap_order(paths);
    EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/b", "/a/b", "/a/c", "/a/b/c"}));
}

}  // namespace
}  // namespace brek::rune_schedule
