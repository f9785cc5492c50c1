#include "role_split/role_split.h"

#include "base/paths.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::role_split;
namespace fs = std::filesystem;

namespace {

const std::string kDefault =
    "# Engineer\n\nPrefer Brek's tools.\n\n## Reports\nResult first.\nName the goal id.\n\n## Voice\nDo not speak.\n";

std::string read(const fs::path& p) {
    auto got = paths::read_file(p);
    return got ? *got : std::string("<missing>");
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(RoleSplit, SplitFindsRewordedAndAddedLinesInBlocks) {
    const std::string user =
        "# Engineer\n\nPrefer Brek's tools.\n\n## Reports\nResult first, always.\nName the goal id.\n"
        "My first line.\nMy second line.\n\n## Voice\nDo not speak.   \n\nA later line.\n";
    const Split s = split(user, kDefault);
    EXPECT_EQ(s.kept, 6u);  // trailing blanks do not make "Do not speak." differ
    ASSERT_EQ(s.missing.size(), 1u);
    EXPECT_EQ(s.missing[0].text, "Result first.");
    EXPECT_EQ(s.missing[0].line, 6u);
    ASSERT_EQ(s.extra.size(), 4u);
    EXPECT_EQ(s.extra[0].text, "Result first, always.");
    EXPECT_EQ(s.extra[3].line, 14u);
    // "Name the goal id." is matched and not blank, so it opens a new block.
    EXPECT_EQ(s.overlay, "Result first, always.\n\nMy first line.\nMy second line.\n\nA later line.");
}

TEST(RoleSplit, LeadingBlanksDifferAndManagedBlocksAreNotTheUsersLines) {
    const std::string user = "# Engineer\n\n  Prefer Brek's tools.\n<!-- brek:user-rules:begin -->\n- a rule\n"
                             "<!-- brek:user-rules:end -->\n<!-- brek:language:begin -->\nno end here\n";
    const Split s = split(user, kDefault);
    std::vector<std::string> extra;
    for (const auto& l : s.extra) extra.push_back(l.text);
    EXPECT_EQ(extra, (std::vector<std::string>{"  Prefer Brek's tools.", "<!-- brek:language:begin -->", "no end here"}));

    EXPECT_EQ(strip_managed_blocks("a\n<!-- brek:add-rule:end -->\nb\n"), "a\nb");
}

TEST(RoleSplit, AssembleAndOverlayBody) {
    EXPECT_EQ(assemble("Base  \n\n", {"<!-- b -->\nblock\n\n"}, overlay_header("engineer") + "\n"), "Base\n\n<!-- b -->\nblock\n");
    EXPECT_EQ(assemble("Base", {}, overlay_header("engineer") + "\n\nmine\n"), "Base\n\nmine\n");
    EXPECT_EQ(assemble("Base", {}, std::nullopt), "Base\n");
    EXPECT_TRUE(is_generated("  \n" + generated_file("manager", "x")));
    EXPECT_FALSE(is_generated("# hand kept\n<!-- brek:generated"));
}

TEST(RoleSplit, HandKeptFileIsSplitOnceWithBackupOverlayAndReport) {
    const fs::path home = paths::home();
    const auto p = RolePaths::for_home(home, "engineer");
    const std::string hand = kDefault + "\nMy own rule.\n";
    write(p.generated, hand);

    // The generated document may not replace it before a backup exists.
    auto refused = write_generated("engineer", p.generated, assemble(kDefault, {}, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refusing to replace a hand-kept role file with no backup");
    EXPECT_EQ(read(p.generated), hand);

    // A plain backup holding other text pushes the backup to ".2".
    write(backup_path(p.generated), "something else");
    auto migrated = migrate("engineer", p, kDefault);
    ASSERT_TRUE(migrated) << migrated.error().message;
    ASSERT_TRUE(migrated->has_value());
    EXPECT_EQ((*migrated)->backup, fs::path(p.generated.string() + ".before-split.2"));
    EXPECT_EQ(read((*migrated)->backup), hand);
    EXPECT_EQ(read(p.overlay_path), overlay_header("engineer") + "\n\nMy own rule.\n");
    const std::string report = read(p.report_path);
    EXPECT_NE(report.find("- Lines only in your file: 1 (copied to `" + p.overlay_path.string() + "`)"),
              std::string::npos);
    EXPECT_NE(report.find("- your line 12: My own rule."), std::string::npos);

    auto written = write_generated("engineer", p.generated, assemble(kDefault, {}, read(p.overlay_path)));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(*written);
    EXPECT_TRUE(read(p.generated).starts_with(generated_header("engineer") + "\n\n"));
    EXPECT_NE(read(p.generated).find("My own rule."), std::string::npos);

    // Once generated, nothing is migrated again and an unchanged text is not rewritten.
    auto again = migrate("engineer", p, kDefault);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    auto same = write_generated("engineer", p.generated, assemble(kDefault, {}, read(p.overlay_path)));
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
}

TEST(RoleSplit, ExistingOverlayIsKeptAndNoFreeBackupWritesNothing) {
    const fs::path home = paths::home();
    const auto p = RolePaths::for_home(home, "manager");
    write(p.generated, "hand kept\n");
    write(p.overlay_path, "my overlay\n");
    auto migrated = migrate("manager", p, kDefault);
    ASSERT_TRUE(migrated && migrated->has_value());
    EXPECT_EQ(read(p.overlay_path), "my overlay\n");
    EXPECT_NE(read(p.report_path).find(p.overlay_path.string()), std::string::npos);

    const auto q = RolePaths::for_home(home, "engineer");
    write(q.generated, "another hand kept\n");
    write(backup_path(q.generated), "x");
    for (int n = 2; n <= 99; ++n) write(fs::path(backup_path(q.generated).string() + "." + std::to_string(n)), "x");
    auto full = migrate("engineer", q, kDefault);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "no free .before-split path");
    EXPECT_FALSE(fs::exists(q.overlay_path));
    EXPECT_EQ(read(q.generated), "another hand kept\n");
}

TEST(RoleSplit, BundledDefaultFallsBackOnMissingOrBlankFiles) {
    const fs::path dir = paths::home() / "defaults";
    write(dir / "roles" / "engineer.md", "shipped text\n");
    write(dir / "roles" / "manager.md", "  \n\t\n");
    EXPECT_EQ(bundled_default_in(dir, "roles/engineer.md", "fallback"), "shipped text\n");
    EXPECT_EQ(bundled_default_in(dir, "roles/manager.md", "fallback"), "fallback");
    EXPECT_EQ(bundled_default_in(dir, "roles/none.md", "fallback"), "fallback");
    EXPECT_EQ(bundled_default_in(std::nullopt, "roles/engineer.md", "fallback"), "fallback");
}
