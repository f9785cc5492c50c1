#include "house_rules/house_rules.h"

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "session_log/db.h"
#include "session_log/house_rules.h"
#include "session_log/records.h"

#include "registry_fixture.h"
#include "support/standin_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::house_rules;
namespace fs = std::filesystem;

namespace {

class HouseRules : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::setenv("BREK_CENTRAL_STREAM", "0", 1);
        ::unsetenv("BREK_HOUSE_RULES");
        central_stream::detail::reset_switch_cache();
    }
    void TearDown() override {
        central_stream::detail::reset_switch_cache();
        RegistryTest::TearDown();
    }
    void user_file(const std::string& text) {
        fs::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / "house_rules.txt", std::ios::binary) << text;
    }
    void marker(const std::string& name) {
        fs::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / name) << "";
    }
    int64_t rule(const std::string& triggers, const std::string& text, const std::string& scope = "system",
                 std::optional<std::string> project = std::nullopt, std::optional<std::string> target = std::nullopt) {
        auto id = session_log::add_house_rule(triggers, text, {scope, std::nullopt, project, target}, "");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    int64_t session(const std::string& name, std::optional<std::string> project = std::nullopt) {
        auto id = session_log::insert_tmux_session(name, "local", project, std::nullopt);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    // Rules made before the session started are due only by their triggers.
    void age_rules() { sql("UPDATE house_rules SET created_at = 1"); }
};

Rule scoped(Scope::Kind kind, std::optional<int64_t> project_id, std::optional<std::string> project_name,
            std::optional<std::string> target) {
    Rule r;
    r.scope = Scope{kind};
    r.project_id = project_id;
    r.project_name = std::move(project_name);
    r.scope_target = std::move(target);
    return r;
}

}  // namespace

TEST_F(HouseRules, UserFileLinesAndKeys) {
    user_file("# a comment\r\n deploy , Ship It | Ask before you ship. \r\nends with a bar |\n\nplain rule\n"
              "bad \xff byte\n");
    const auto rules = user_rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].triggers, (std::vector<std::string>{"deploy", "ship it"}));
    EXPECT_EQ(rules[0].rule_text, "Ask before you ship.");
    EXPECT_EQ(rules[0].nudge_id, "user:" + fnv1a_hex("Ask before you ship."));
    EXPECT_EQ(rules[0].scope, Scope{Scope::System});
    EXPECT_TRUE(rules[1].triggers.empty());
    EXPECT_EQ(rules[2].rule_text, "bad \uFFFD byte");
    EXPECT_EQ(fnv1a_hex(""), "811c9dc5");
    EXPECT_EQ(fnv1a_hex("a"), "e40c292c");
}

TEST_F(HouseRules, DatabaseKeysFollowTheStoreAndEveryEdit) {
    const int64_t id = rule("", "Keep answers short.");
    auto rules = db_rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].nudge_id, "house:" + std::to_string(id));
    sql("UPDATE house_rules SET updated_at = 1700000000.75 WHERE id = " + std::to_string(id));
    EXPECT_EQ(db_rules()[0].nudge_id, "house:" + std::to_string(id) + "@1700000000");

    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
    auto cs = central_stream::cs_add_house_rule("", "A central rule.", {"machine", std::nullopt, std::nullopt, "mini"}, "");
    ASSERT_TRUE(cs);
    rules = db_rules();  // the copied legacy rule keeps its legacy key
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].nudge_id, "house:cs:" + std::to_string(*cs));
    EXPECT_EQ(rules[0].scope, Scope{Scope::Machine});
    EXPECT_EQ(rules[1].nudge_id, "house:" + std::to_string(id));
}

TEST_F(HouseRules, ScopesAgainstSessions) {
    RuleCtx ctx;
    ctx.project_id = 5;
    ctx.project_name = "Web";
    ctx.session_id = 42;
    ctx.names = {"brek-7", "Voice pill"};
    ctx.machine = "local";
    RuleCtx no_project = ctx;
    no_project.project_id.reset();
    struct Case {
        Rule rule;
        const RuleCtx& ctx;
        bool in;
    };
    const Case cases[] = {
        {scoped(Scope::System, {}, {}, {}), ctx, true},
        {scoped(Scope::Project, 5, "Web", {}), ctx, true},
        {scoped(Scope::Project, 5, "Web", {}), no_project, false},
        {scoped(Scope::Project, {}, " web ", {}), no_project, true},
        {scoped(Scope::Project, {}, "  ", {}), no_project, false},
        {scoped(Scope::Agent, {}, {}, "#42"), ctx, true},
        {scoped(Scope::Agent, {}, {}, "+42"), ctx, true},
        {scoped(Scope::Agent, {}, {}, "VOICE PILL"), ctx, true},
        {scoped(Scope::Agent, {}, {}, "42a"), ctx, false},
        {scoped(Scope::Agent, {}, {}, " "), ctx, false},
        {scoped(Scope::Machine, {}, {}, "This Mac"), ctx, true},
        {scoped(Scope::Machine, {}, {}, "mini"), ctx, false},
        {scoped(Scope::Machine, {}, {}, std::nullopt), ctx, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(in_scope(cases[i].rule, cases[i].ctx), cases[i].in) << i;

    EXPECT_EQ(Scope::from_stored(std::string("Global "), true, {}), Scope{Scope::System});
    EXPECT_EQ(Scope::from_stored(std::string("nonsense"), true, {}), Scope{Scope::Project});
    EXPECT_EQ(Scope::from_stored(std::nullopt, false, std::string(" ")), Scope{Scope::System});
    EXPECT_EQ(describe_scope(Scope{Scope::Agent}, {}, std::string(" brek-7 ")), "agent brek-7");
    EXPECT_EQ(describe_scope(Scope{Scope::Project}, std::string(" "), {}), "project");
}

TEST_F(HouseRules, BuiltinFileParsingAndSwitches) {
    const auto shipped = builtin_rules_from(builtin_rules_fallback());
    ASSERT_EQ(shipped.size(), 4u);
    EXPECT_EQ(shipped[0].nudge_id, "code-search");
    EXPECT_EQ(shipped[0].triggers.size(), 17u);
    EXPECT_EQ(shipped[0].triggers[15], "grep ") << "trigger blanks are kept";
    EXPECT_TRUE(shipped[3].builtin);

    const auto parsed = builtin_rules_from(
        "# title\n<!-- a comment\n## not a rule\n-->\n## only-triggers\n- \"x\"\n## mixed\n- \"go\"\nFirst line.\r\n"
        "- \"not a trigger\"\n- \"\n");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].nudge_id, "mixed");
    EXPECT_EQ(parsed[0].triggers, (std::vector<std::string>{"go"}));
    EXPECT_EQ(parsed[0].rule_text, "First line. - \"not a trigger\" - \"");

    EXPECT_FALSE(off());
    EXPECT_FALSE(builtin_on());
    marker("house_rules.on");
    EXPECT_TRUE(builtin_on());
    ::setenv("BREK_HOUSE_RULES", "0", 1);
    EXPECT_TRUE(off());
    ::setenv("BREK_HOUSE_RULES", "1", 1);
    EXPECT_FALSE(off());
    ::unsetenv("HOME");
    EXPECT_TRUE(builtin_on());
    EXPECT_FALSE(home_marker("house_rules.on"));
}

TEST_F(HouseRules, NudgesOncePerSessionAndRuleVersion) {
    session("eng-1", "web");
    const int64_t fresh = rule("", "Run the linter before you commit.");
    auto first = nudge("eng-1", "local", std::string("anything"));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "\n\n[brek house rules] Run the linter before you commit.");
    EXPECT_FALSE(nudge("eng-1", "local", std::string("anything")));

    ASSERT_TRUE(session_log::update_house_rule(fresh, std::string("Run the linter and the tests."), std::nullopt));
    sql("UPDATE house_rules SET updated_at = updated_at + 5");  // whole seconds apart from the first version
    auto edited = nudge("eng-1", "local", std::nullopt);
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->find("Run the linter and the tests."), std::string::npos);
    EXPECT_FALSE(nudge("no-such-session", "local", std::string("x")));
}

TEST_F(HouseRules, NudgeLimitsTriggersAndBuiltins) {
    session("eng-2", "web");
    rule("deploy", "First deploy rule.");
    rule("deploy", "Second deploy rule.", "project", std::string("web"));
    rule("deploy", "Third deploy rule.");
    rule("", "An old rule without triggers.");
    age_rules();
    marker("house_rules.on");

    auto got = nudge("eng-2", "local", std::string("Please DEPLOY and tell the manager"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              "\n\n[brek house rules] Third deploy rule.\n\n[brek house rules \u00b7 web] Second deploy rule.")
        << "the newest two; the built-in rule waits while two rules were appended";
    auto next = nudge("eng-2", "local", std::string("deploy, then tell the manager"));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "\n\n[brek house rules] First deploy rule.\n\n[brek house rules] To reach another agent, use Brek's "
                     "`converse` (address by session_id from `search_sessions`, not by name) — and always reply to "
                     "any [mesh:...] message you receive.");
    EXPECT_FALSE(nudge("eng-2", "local", std::nullopt)) << "an old rule without triggers is never nudged";
}

TEST_F(HouseRules, LongRulesAreCutAtABlank) {
    session("eng-3");
    const std::string words = std::string(270, 'a') + " bbbbbbbbbbbb";  // 283 characters
    rule("", words);
    auto got = nudge("eng-3", "local", std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "\n\n[brek house rules] " + std::string(270, 'a') + " \u2026 (full text: house_rule list)");
    session("eng-4");
    sql("DELETE FROM house_rules");
    rule("", std::string(280, 'c'));
    EXPECT_EQ(*nudge("eng-4", "local", std::nullopt), "\n\n[brek house rules] " + std::string(280, 'c'));
}

TEST_F(HouseRules, BriefingListsRulesByScopeRank) {
    const RuleCtx ctx = RuleCtx::for_new_session(" web ", "local", std::string("eng-5"));
    EXPECT_FALSE(brief_block(ctx));
    rule("", "Agent rule.", "agent", {}, std::string("eng-5"));
    rule("", "Project rule.", "project", std::string("web"));
    rule("", "Other project.", "project", std::string("api"));
    rule("", "Machine rule.", "machine", {}, std::string("local"));
    user_file("Everyone rule.\n");
    marker("house_rules.on");  // built-in rules never appear in briefings
    auto block = brief_block(ctx);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->starts_with("<!-- brek:user-rules:begin -->\n## Your rules\n"));
    EXPECT_TRUE(block->ends_with("- Everyone rule. (system)\n- Machine rule. (machine local)\n- Project rule. (project web)\n"
                                 "- Agent rule. (agent eng-5)\n<!-- brek:user-rules:end -->\n"));
    EXPECT_EQ(*inline_rules(ctx), " Your rules, set by the user; follow them all session: 1) Everyone rule. (system); "
                                  "2) Machine rule. (machine local); 3) Project rule. (project web); 4) Agent rule. "
                                  "(agent eng-5)");
    marker("house_rules.off");
    EXPECT_FALSE(brief_block(ctx));
}

TEST_F(HouseRules, MirrorFileGroupsRulesAndIsWrittenOnlyOnChange) {
    const auto path = *mirror_path();
    marker("house_rules.off");
    write_mirror();
    EXPECT_EQ(*paths::read_file(path),
              "# Your rules\n\nBrek writes this file from its database each time a rule changes. Edits here are "
              "overwritten. To change a rule, ask an agent (\"add this to the rules\", \"change that rule to this "
              "project\"), which calls `house_rule` (add, update, remove, list).\n\n**Rules are off** "
              "(`~/.brek/house_rules.off` exists). Agents do not see them until it is removed.\n\n_No rules yet._\n");
    fs::remove(m_dir / ".brek" / "house_rules.off");
    rule("", "web rule\nsecond line", "project", std::string("web"));
    rule("", "Alpha rule", "project", std::string("Alpha"));
    rule("", "Machine without target", "machine");
    rule("", "Everyone");
    user_file("x | From the file.\n");
    const std::string text = render_mirror();
    EXPECT_NE(text.find("\n## System: every agent, every project\n\n- Everyone (#4)\n"
                        "\n## Machine: every agent on one Mac\n\n### (unnamed)\n\n- Machine without target (#3)\n"
                        "\n## Project\n\n### Alpha\n\n- Alpha rule (#2)\n\n### web\n\n- web rule second line (#1)\n"
                        "\n## From ~/.brek/house_rules.txt (every agent)\n\n- From the file.\n"),
              std::string::npos)
        << text;
    write_mirror();
    const auto first = fs::last_write_time(path);
    write_mirror();
    EXPECT_EQ(fs::last_write_time(path), first);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HouseRules, KeywordMatchingAndSearchWithoutTheEngine) {
    const RuleCtx ctx = RuleCtx::for_new_session("web", "local", std::string("eng-6"));
    rule("rebase", "Never rebase shared branches.");
    rule("", "A rule without triggers takes no part.");
    rule("deploy", "Only for the api project.", "project", std::string("api"));
    const auto hits = match_output("\x1b[1mI will REBASE now\x1b[0m", ctx);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].second, "Never rebase shared branches.");

    rule("", "Shared branches need review.");
    auto found = search("shared branches", 10);
    EXPECT_FALSE(found.by_embedding);
    ASSERT_EQ(found.hits.size(), 2u);
    EXPECT_EQ(found.hits[0].first.rule_text, "Never rebase shared branches.") << "equal scores: lower row id first";
    EXPECT_TRUE(search("a b of", 10).hits.empty());
}

TEST_F(HouseRules, OutputWindowKeepsTheLastLinesWithinItsBytes) {
    std::string output;
    for (int i = 0; i < 40; ++i) output += "line " + std::to_string(i) + "   \n\n";
    const std::string window = output_window(output);
    EXPECT_TRUE(window.starts_with("line 28\nline 29")) << window;
    EXPECT_TRUE(window.ends_with("line 39"));

    std::string long_line;
    for (int i = 0; i < 1000; ++i) long_line += "\u00e9";  // 2000 bytes
    const std::string cut = output_window("x\n" + long_line);
    EXPECT_LE(cut.size(), 1500u);
    EXPECT_EQ(cut, std::string(long_line.end() - 1500, long_line.end()));
    EXPECT_EQ(output_window("a\n" + long_line + "x").size(), 1499u) << "a character is never split";
}

TEST_F(HouseRules, EmbeddingMatchFiresOnMeaningAndStaysQuietOnNoise) {
    brek::testing::StandInEngine engine;
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(embed::is_ready());
    const RuleCtx ctx = RuleCtx::for_new_session("web", "local", std::string("eng-7"));
    const int64_t id = rule("zz", "we force push to main now");
    // Anchors are the text and its examples (not the trigger): three close anchors score high.
    sql("UPDATE house_rules SET examples = 'we force push to main now\nwe force push to main now' WHERE id = " +
        std::to_string(id));
    EXPECT_EQ(match_output("\x1b[2J\x1b[H\x1b[0m", ctx).size(), 0u) << "escape sequences alone embed nothing";
    EXPECT_TRUE(match_output("unrelated talk of lunch plans\n", ctx).empty());
    const auto exact = match_output("we force push to main now", ctx);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].second, "we force push to main now");

    ::setenv("BREK_AMBIENT_TAU", " abc ", 1);
    EXPECT_FLOAT_EQ(env_f32("BREK_AMBIENT_TAU", 0.55f), 0.55f);
    ::setenv("BREK_AMBIENT_TAU", " 1.5 ", 1);
    EXPECT_FLOAT_EQ(env_f32("BREK_AMBIENT_TAU", 0.55f), 1.5f);
    EXPECT_TRUE(match_output("we force push to main now", ctx).empty()) << "tau above any score";
    ::unsetenv("BREK_AMBIENT_TAU");

    auto found = search("we force push to main now", 5);
    EXPECT_TRUE(found.by_embedding);
    ASSERT_EQ(found.hits.size(), 1u);
}
