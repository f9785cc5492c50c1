#include "role_docs/role_docs.h"

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "role_split/role_split.h"
#include "session_log/house_rules.h"
#include "session_log/projects.h"
#include "user_notice/user_notice.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

using namespace brek;
using namespace brek::role_docs;
namespace fs = std::filesystem;

namespace {

class RoleDocs : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::setenv("BREK_CENTRAL_STREAM", "0", 1);
        ::unsetenv("BREK_HOUSE_RULES");
        central_stream::detail::reset_switch_cache();
        user_notice::dashboard_hook().set([this](const user_notice::DashboardNotice& n) {
            notices.push_back(n);
            return Result<user_notice::DashboardReply>(user_notice::DashboardReply{true, 0, std::nullopt});
        });
    }
    void TearDown() override {
        user_notice::dashboard_hook().clear();
        central_stream::detail::reset_switch_cache();
        RegistryTest::TearDown();
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const fs::path& path) { return paths::read_file(path).value_or("<missing>"); }
    static size_t count(const std::string& text, std::string_view what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::vector<user_notice::DashboardNotice> notices;
    const DefaultsDir no_defaults;
};

}  // namespace

TEST_F(RoleDocs, DocumentsAreGeneratedAndPointedToFromTheAgentsThatAreInstalled) {
    write(m_dir / ".claude" / "CLAUDE.md", "# My own notes\nAlways use tabs.\n");
    ensure_role_docs_globally_reachable(no_defaults);

    const std::string engineer = read(m_dir / ".brek" / "engineer.md");
    const std::string manager = read(m_dir / ".brek" / "manager.md");
    EXPECT_NE(engineer.find("## Use the Brek tool, not the native one"), std::string::npos);
    EXPECT_EQ(count(engineer, ":begin -->"), 3u);
    EXPECT_EQ(count(manager, ":begin -->"), 5u);
    for (const char* block : {"language", "mesh-trust", "add-rule"})
        EXPECT_EQ(count(engineer, fmt::format("<!-- brek:{}:end -->", block)), 1u) << block;
    EXPECT_NE(manager.find("<!-- brek:brek-routing:begin -->\n## Talk to a project's Manager"), std::string::npos);

    const std::string claude = read(m_dir / ".claude" / "CLAUDE.md");
    EXPECT_TRUE(claude.starts_with("# My own notes\nAlways use tabs.\n")) << claude;
    EXPECT_NE(claude.find(pointer_block(m_dir / ".brek" / "engineer.md", m_dir / ".brek" / "manager.md")),
              std::string::npos)
        << claude;
    // No Codex installed: no file is made for it.
    EXPECT_FALSE(fs::exists(m_dir / ".codex"));

    // The second start changes nothing, byte for byte.
    const auto before = fs::last_write_time(m_dir / ".claude" / "CLAUDE.md");
    ensure_role_docs_globally_reachable(no_defaults);
    EXPECT_EQ(read(m_dir / ".claude" / "CLAUDE.md"), claude);
    EXPECT_EQ(fs::last_write_time(m_dir / ".claude" / "CLAUDE.md"), before);
    EXPECT_EQ(read(m_dir / ".brek" / "manager.md"), manager);
    EXPECT_TRUE(notices.empty());
}

TEST_F(RoleDocs, APointerBlockIsReplacedInPlaceAndAnUnreadableFileIsLeftAlone) {
    write(m_dir / ".codex" / "AGENTS.md",
          "top\n<!-- brek:role-docs:begin -->\nold pointer\n<!-- brek:role-docs:end -->\nbottom\n");
    const std::string bad = "caf\xe9 au lait\n";
    write(m_dir / ".claude" / "CLAUDE.md", bad);
    ensure_role_docs_globally_reachable(no_defaults);
    const std::string agents = read(m_dir / ".codex" / "AGENTS.md");
    EXPECT_TRUE(agents.starts_with("top\n<!-- brek:role-docs:begin -->\n# Brek role\n")) << agents;
    EXPECT_TRUE(agents.ends_with("<!-- brek:role-docs:end -->\nbottom\n")) << agents;
    EXPECT_EQ(agents.find("old pointer"), std::string::npos);
    EXPECT_EQ(read(m_dir / ".claude" / "CLAUDE.md"), bad);
    EXPECT_TRUE(logged_containing("(not UTF-8) — leaving it untouched"));
}

TEST_F(RoleDocs, AHandEditedDocumentIsSplitOnceAndTheUserIsTold) {
    // The user's copy: the built-in text with one line of their own.
    const std::string hand = std::string(manager_fallback()) + "\nPing me on Fridays only.\n";
    write(m_dir / ".brek" / "manager.md", hand);
    ensure_role_docs_globally_reachable(no_defaults);

    const auto overlay = role_split::overlay_path(m_dir, "manager");
    EXPECT_NE(read(overlay).find("Ping me on Fridays only."), std::string::npos);
    const std::string manager = read(m_dir / ".brek" / "manager.md");
    EXPECT_TRUE(role_split::is_generated(manager));
    EXPECT_NE(manager.find("Ping me on Fridays only."), std::string::npos);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Your manager role file was split");
    EXPECT_EQ(notices[0].kind, "inbox");
    EXPECT_EQ(notices[0].source, "brek.role-split.manager");
    EXPECT_NE(notices[0].body.find(overlay.string()), std::string::npos);

    ensure_role_docs_globally_reachable(no_defaults);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(read(m_dir / ".brek" / "manager.md"), manager);
}

TEST_F(RoleDocs, TheShippedDefaultsReplaceTheCompiledInTexts) {
    const fs::path defaults = m_dir / "defaults";
    write(defaults / "roles" / "engineer.md", "# Shipped engineer\n");
    write(defaults / "roles" / "blocks" / "language.md", "## Plain words please\n\n\n");
    const std::string text = assembled_role("engineer", "roles/engineer.md", engineer_fallback(), defaults);
    EXPECT_TRUE(text.starts_with("# Shipped engineer\n\n<!-- brek:language:begin -->\n## Plain words please\n"
                                 "<!-- brek:language:end -->\n"))
        << text;
    EXPECT_EQ(text.find("## What Brek is"), std::string::npos);
}

TEST_F(RoleDocs, WithoutHomeNothingIsWritten) {
    const std::string home = std::getenv("HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(ensure_generated_role_file("engineer", "roles/engineer.md", engineer_fallback(), no_defaults));
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_FALSE(fs::exists(m_dir / ".brek" / "engineer.md"));
}

TEST_F(RoleDocs, BriefingsNameTheRoleAndCarryOnlyTheirProjectsRules) {
    ASSERT_TRUE(session_log::add_house_rule("", "Ship small.", {"project", std::nullopt, std::string("web"), {}}, ""));
    ASSERT_TRUE(session_log::add_house_rule("", "Never on api.", {"project", std::nullopt, std::string("api"), {}}, ""));
    const std::string eng = engineer_briefing("web");
    EXPECT_TRUE(eng.starts_with("🔧 **You are an Engineer on project \"web\".**\n\n# Engineer role")) << eng.substr(0, 80);
    EXPECT_NE(eng.find("- Ship small. (project web)"), std::string::npos);
    EXPECT_EQ(eng.find("Never on api."), std::string::npos);
    EXPECT_EQ(count(eng, "<!-- brek:user-rules:begin -->"), 1u);

    const std::string mgr = manager_briefing("web", std::nullopt);
    EXPECT_TRUE(mgr.starts_with("👔 **You are the Manager for project \"web\".**\n\n")) << mgr.substr(0, 80);
    EXPECT_EQ(mgr.find("Handover state"), std::string::npos);

    // 00:05 UTC on 1 March 2024, a leap year.
    const auto ctx = house_rules::RuleCtx::for_new_session("web", "local", std::nullopt);
    const std::string next = manager_briefing_for("web", std::string("G-3 half done"), ctx, 1709251500);
    EXPECT_TRUE(next.starts_with("_You are the **new** Manager for project \"web\".")) << next.substr(0, 80);
    EXPECT_NE(next.find(" (2024-03-01 00:05 UTC), by the clock at handover."), std::string::npos);
    EXPECT_TRUE(next.ends_with("\n\n---\n\n**Handover state from your predecessor:**\n\nG-3 half done"));
}

TEST_F(RoleDocs, OnlyTheTopLevelManagersProjectGetsTheCoreBrief) {
    core_brief_hook().set(CoreBrief{[](const fs::path& folder) { std::ofstream(folder / "core.md") << "core"; },
                                    [](const std::string& b) { return "[core brief]\n" + b; }});
    const auto folder = *manager_path();
    fs::create_directories(folder);
    ASSERT_TRUE(session_log::register_project("local", std::string("brek-home"), folder.string()));
    ASSERT_TRUE(session_log::register_project("local", std::string("shop"), std::string("/work/shop")));
    EXPECT_TRUE(manager_briefing("brek-home", std::nullopt).starts_with("[core brief]\n👔"));
    EXPECT_TRUE(fs::exists(folder / "core.md"));
    EXPECT_TRUE(manager_briefing("shop", std::nullopt).starts_with("👔"));
    EXPECT_TRUE(manager_briefing("no such project", std::nullopt).starts_with("👔"));
    core_brief_hook().clear();
}
