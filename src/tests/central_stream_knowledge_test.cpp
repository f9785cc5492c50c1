#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"

#include "session_log/db.h"
#include "session_log/house_rules.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace brek;
using namespace brek::central_stream;

namespace {

class Knowledge : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_CENTRAL_STREAM");
        detail::reset_switch_cache();
    }
    int64_t count(const std::string& table) {
        auto rw = session_log::shared_rw();
        auto n = rw->conn().query_int("SELECT COUNT(*) FROM " + table);
        return n && *n ? **n : -1;
    }
};

}  // namespace

TEST_F(Knowledge, RuleStoreAddsListsUpdatesAndRemoves) {
    session_log::HouseRuleScope scope{"project", std::nullopt, "web", std::nullopt};
    auto a = cs_add_house_rule("deploy, ship", "Ask before deploying.", scope, "");
    auto b = cs_add_house_rule("", "Write tests.", {"system", std::nullopt, std::nullopt, std::nullopt}, "one\ntwo");
    ASSERT_TRUE(a && b);
    sql("UPDATE cs_house_rules SET enabled = 0 WHERE id = " + std::to_string(*a));

    auto all = cs_list_house_rules(false);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, *b) << "newest first";
    EXPECT_EQ((*all)[1].source, "user");
    EXPECT_EQ((*all)[1].examples, "");
    auto enabled = cs_list_house_rules(true);
    ASSERT_EQ(enabled->size(), 1u);
    EXPECT_EQ((*enabled)[0].examples, "one\ntwo");

    EXPECT_FALSE(*cs_update_house_rule(*b, std::nullopt, std::nullopt));
    EXPECT_FALSE(*cs_update_house_rule(9999, std::string("x"), std::nullopt));
    EXPECT_TRUE(*cs_update_house_rule(*b, std::string(""), scope));
    auto changed = cs_list_house_rules(true);
    EXPECT_EQ((*changed)[0].rule_text, "");
    EXPECT_EQ((*changed)[0].scope, "project");
    ASSERT_TRUE((*changed)[0].updated_at);
    EXPECT_GT(*(*changed)[0].updated_at, 0);

    EXPECT_TRUE(*cs_remove_house_rule(*b));
    EXPECT_FALSE(*cs_remove_house_rule(*b));
}

TEST_F(Knowledge, BackfillCopiesProjectsRulesAndMemoryOnce) {
    sql("INSERT INTO projects (id, machine_id, project_path, project_name, created_at, updated_at) VALUES "
        "(1, 'local', '   ', '  Web  ', 1, 1), (2, 'local', '', NULL, 1, 1), (3, 'local', '/src/api', 'api', 1, 1)");
    sql("INSERT INTO house_rules (id, triggers, rule_text, enabled, project_id, project_name, created_at) VALUES "
        "(7, 'x', 'Rule of web.', 1, 1, 'Web', 100), (8, '', 'Rule of nothing.', 1, 2, NULL, 100)");
    sql("INSERT INTO project_memory (project_id, category, title, body, created_at, updated_at) VALUES "
        "(1, 'fact', 'a', 'body a', 1, 1), (2, 'fact', 'b', 'body b', 1, 1), (3, 'fact', 'c', 'body c', 1, 1)");

    auto rules = cs_list_house_rules(false);  // the first access runs the copy
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[1].legacy_rule_id, 7);
    EXPECT_TRUE((*rules)[1].project_id.has_value());
    EXPECT_FALSE((*rules)[0].project_id.has_value()) << "a project with neither folder nor name is not copied";

    {
        auto rw = session_log::shared_rw();
        auto path = rw->conn().query_text("SELECT path || '|' || name FROM cs_projects WHERE legacy_project_id = 1");
        ASSERT_TRUE(path && *path);
        EXPECT_EQ(**path, "name:Web|  Web  ");
    }
    EXPECT_EQ(count("cs_project_memory"), 2);
    EXPECT_TRUE(logged_containing("central_stream: backfill migrated 2 project_memory rows to cs"));

    // A later process copies nothing again.
    detail::reset_backfill_guard();
    backfill_knowledge();
    EXPECT_EQ(count("cs_house_rules"), 2);
    EXPECT_EQ(count("cs_project_memory"), 2);
}

TEST_F(Knowledge, BackfillWaitsForTheCentralStream) {
    sql("INSERT INTO projects (id, machine_id, project_path, project_name, created_at, updated_at) VALUES "
        "(1, 'local', '/p', 'p', 1, 1)");
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    detail::reset_switch_cache();
    ensure_backfilled();
    ::unsetenv("BREK_CENTRAL_STREAM");
    detail::reset_switch_cache();
    ensure_backfilled();  // the guard is spent for this process
    EXPECT_EQ(count("cs_projects"), 0);
}
