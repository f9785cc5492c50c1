#include "journal/journal.h"

#include "journal_render/journal_render.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brek {
namespace {

using json = nlohmann::json;

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw) << rw.error().message;
        ASSERT_TRUE(rw->conn().exec(
            "INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/a/b/', '  App '), "
            "(2, 'local', '/c/sib', NULL), (3, 'local', '/other', NULL);"
            "CREATE TABLE IF NOT EXISTS cs_project_repos (project_id INTEGER, repo_root TEXT);"
            "INSERT INTO cs_project_repos VALUES (1, '/repo'), (2, '/repo'), (3, '/else');"));
    }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql));
    }
    int64_t count() {
        auto rw = session_log::shared_rw();
        return **rw->conn().query_int("SELECT COUNT(*) FROM cs_journal");
    }
};

TEST(JournalValidate, RefusalsSayWhatIsMissing) {
    struct Case {
        std::optional<std::string> tag;
        std::optional<json> fields;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {std::nullopt, json::array(), std::nullopt},
        {"note", json::array(), std::nullopt},
        {"progress", json{{"x", 1}}, std::nullopt},
        {" Shipped ", json{{"what", "x"}},
         "journal: a 'shipped' beat needs fields {what, verified}; missing: verified. Optional: how_verified."},
        {"shipped", json{{"what", "x"}, {"verified", "   "}},
         "journal: a 'shipped' beat needs fields {what, verified}; missing: verified. Optional: how_verified."},
        {"shipped", json{{"what", "x"}, {"verified", " Live "}}, std::nullopt},
        {"shipped", json{{"what", "x"}, {"verified", "maybe"}},
         "journal: 'shipped' field `verified` must be one of tests|live|none"},
        {"incident", json{{"symptom", "x"}, {"status", "gone"}},
         "journal: 'incident' field `status` must be one of open|fixed|watching"},
        {"roadblock", json{{"blocker", "x"}},
         "journal: a 'roadblock' beat needs fields {blocker, holder}; missing: holder. Optional: none."},
        {"decision", json::array(), "journal: `fields` must be an object"},
        {"chapter", json(nullptr), std::nullopt},
        {"chapter", std::nullopt, std::nullopt},
        {"pivot", json{{"from", json::array({"a", "b"})}, {"to", 3}, {"why", true}}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(journal::validate(cases[i].tag, cases[i].fields), cases[i].refusal);
    }
    EXPECT_EQ(journal::field_text(json{"a", json{1, 2}, nullptr}), "a, 1, 2, ");
    EXPECT_EQ(journal::field_text(json{{"k", 1}}), R"({"k":1})");
}

TEST_F(Journal, TypedBeatsAreStoredAndSuperseded) {
    journal::Extra extra;
    extra.fields = json{{"what", "build two"}, {"verified", "LIVE"}};
    extra.goal_ids = {3, 7};
    extra.commits = "  abc123 ";
    extra.session_id = 9;
    auto first = journal::append_typed(1, std::string(" me "), " Shipped it ", std::nullopt, std::string("Shipped"),
                                       std::string(""), extra);
    ASSERT_TRUE(first) << first.error().message;
    auto e = **journal::get(*first);
    EXPECT_EQ(journal::to_json(e).dump(),
              fmt::format(R"({{"id":{},"project_id":1,"author":"me","headline":"Shipped it","body":null,"tag":"Shipped",)"
                          R"("links":null,"created_at":{},"fields":"{{\"verified\":\"LIVE\",\"what\":\"build two\"}}",)"
                          R"("goal_ids":"3,7","session_id":9,"supersedes":null,"commits":"abc123"}})",
                          *first, json(e.created_at).dump()));

    EXPECT_EQ(journal::append(1, std::nullopt, "  ", std::nullopt, std::nullopt, std::nullopt).error().message,
              "journal: headline is required");
    journal::Extra bad;
    bad.supersedes = 999;
    EXPECT_EQ(journal::append_typed(1, {}, "x", {}, {}, {}, bad).error().message,
              "journal: supersedes #999 is not a beat in this project");
    auto sib = *journal::append(2, {}, "sibling beat", {}, {}, {});
    bad.supersedes = sib;  // a sibling project counts as another project
    EXPECT_EQ(journal::append_typed(1, {}, "x", {}, {}, {}, bad).error().message,
              fmt::format("journal: supersedes #{} is not a beat in this project", sib));
    EXPECT_EQ(count(), 2);

    journal::Extra replaces;
    replaces.supersedes = *first;
    auto a = *journal::append_typed(1, {}, "again", {}, {}, {}, replaces);
    auto b = *journal::append_typed(1, {}, "and again", std::string("body"), {}, {}, replaces);
    auto rw = session_log::shared_rw();
    EXPECT_EQ(**journal::superseded_by_into(rw->conn(), *first), b);
    EXPECT_FALSE(journal::superseded_by_into(rw->conn(), a)->has_value());
}

TEST_F(Journal, ListsProjectsWithSiblingsAndAllBeatsForDisplay) {
    exec("INSERT INTO cs_journal (id, project_id, headline, created_at) VALUES (1, 1, 'one', 10), (2, 2, 'two', 20), "
         "(3, 1, 'three', 20), (4, 3, 'other', 30)");
    std::string order;
    const auto listed = journal::list(1, 0);
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) order += std::to_string(e.id);
    EXPECT_EQ(order, "321");
    EXPECT_EQ(journal::list(1, 2)->size(), 2u);

    journal::Extra extra;
    extra.fields = json{{"zeta", 1}, {"why", "speed"}, {"chosen", "SQLite"}, {"revisit_when", ""}};
    extra.supersedes = 1;
    extra.goal_ids = {4};
    auto id = *journal::append_typed(1, {}, "Pick the store", {}, std::string("decision"), {}, extra);
    auto all = *journal::list_all();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].id, id);
    EXPECT_EQ(all[0].project, "App");
    EXPECT_EQ(all[0].author, "unknown");
    EXPECT_EQ(all[0].body, "- **chosen:** SQLite\n- **why:** speed\n- **zeta:** 1\n- **goals:** G-4\n- **replaces:** #1");
    const auto& one = all.back();
    EXPECT_EQ(one.id, 1);
    EXPECT_EQ(one.tag, "note");
    EXPECT_EQ(one.superseded_by, id);
    EXPECT_EQ(one.body, fmt::format("_Superseded by #{}._", id));
    EXPECT_TRUE(journal::to_json(one).dump().starts_with(
        R"({"id":1,"project_id":1,"project":"App","path":"/a/b/","author":"unknown","headline":"one",)"));

    EXPECT_EQ(journal::display_body("Shipped", std::string(R"({"what":"w","verified":"live"})"), {}, {}, {}, {},
                                    std::string("text")),
              "- **verified:** live\n- **what:** w\n\ntext");
    EXPECT_EQ(journal::display_body("note", {}, {}, {}, {}, {}, std::nullopt), "");
    EXPECT_EQ(journal::fields_markdown("decision", std::string("[1]")), "");
}

TEST_F(Journal, ProjectOfAFolderAndDisplayNames) {
    EXPECT_EQ(journal::project_id_for_path("/a/b"), 1);
    EXPECT_EQ(journal::project_id_for_path("/a/b///"), 1);
    EXPECT_EQ(journal::project_id_for_path("/nowhere"), std::nullopt);
    EXPECT_EQ(journal_render::display_name(std::string("  App "), "/x"), "App");
    EXPECT_EQ(journal_render::display_name(std::nullopt, "/Users/me/code/app/"), "app");
    EXPECT_EQ(journal_render::display_name(std::string(" "), "/"), "/");
}

}  // namespace
}  // namespace brek
