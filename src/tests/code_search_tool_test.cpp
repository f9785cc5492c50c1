// The code search tool as agents call it through the tool server, over a
// small real repository indexed through the tool itself: single and batch
// searches, the graph's bounds and defaults, and the upkeep actions.

#include "base/paths.h"
#include "rune/indexing.h"
#include "tests/support/git_repo.h"
#include "tests/support/standin_engine.h"
#include "tests/support/tool_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace brek {
namespace {

using json = nlohmann::json;
using testing::ToolAnswer;
using testing::ToolServer;

// A call chain start -> middle -> leaf, a second caller of leaf, and enough
// other functions that a search has more than ten symbols to choose from.
std::string library_source() {
    std::string src = R"(
/// Reads the settings file and starts the app.
pub fn start() -> u32 { middle() + other_caller() }
/// Parses one value of the settings.
pub fn middle() -> u32 { leaf() }
/// The smallest step: a constant.
pub fn leaf() -> u32 { 1 }
pub fn other_caller() -> u32 { leaf() }
)";
    for (const char* name : {"render_page", "open_socket", "close_socket", "hash_password", "send_mail", "parse_date",
                             "format_date", "resize_image", "compress_file", "list_folder", "spawn_worker",
                             "flush_cache"})
        src += fmt::format("/// Does {0}.\npub fn {0}() -> u32 {{ 2 }}\n", name);
    return src;
}

class CodeSearchTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.start());
        root = paths::home() / "src" / "app";
        ASSERT_TRUE(testing::init_repo(root));
        testing::write_file(root / "lib.rs", library_source());
    }
    void TearDown() override { wait_for_folder_pass(); }
    static void wait_for_folder_pass() {
        for (int i = 0; i < 3000 && rune::folder_index_status().load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void index() {
        // A trailing slash still names the project after its folder.
        const auto started = call({{"action", "index_folder"}, {"path", root.string() + "/"}});
        ASSERT_FALSE(started.error) << started.text;
        ASSERT_EQ(started.text, "Indexing 'app' started in background. Use 'status' action to check progress.");
        wait_for_folder_pass();
        const auto status = json::parse(call({{"action", "status"}}).text);
        ASSERT_EQ(status["background_indexing"]["status"], "completed") << status.dump();
    }
    ToolAnswer call(const json& args) { return server.call("code_search", args); }
    json ok_json(const json& args) {
        const auto answer = call(args);
        EXPECT_FALSE(answer.error) << args.dump() << ": " << answer.text;
        return json::parse(answer.text, nullptr, false);
    }

    testing::StandInEngine engine;
    ToolServer server;
    std::filesystem::path root;
};

TEST_F(CodeSearchTool, SearchesOneQuestionOrABatchMergedIntoOneList) {
    index();
    // top_k below 1 counts as 1; a fraction or text takes the default of ten.
    for (const auto& [top_k, expected] : std::vector<std::pair<json, size_t>>{
             {0, 1}, {-3, 1}, {2.5, 10}, {"5", 10}, {3, 3}, {nullptr, 10}}) {
        json args = {{"action", "search"}, {"query", "settings"}};
        if (!top_k.is_null()) args["top_k"] = top_k;
        EXPECT_EQ(ok_json(args).size(), expected) << top_k.dump();
    }
    // A blank entry is dropped, and the one question left is a plain search.
    EXPECT_EQ(call({{"action", "search"}, {"queries", {"  ", "parse a date", 7}}, {"top_k", 4}}).text,
              call({{"action", "search"}, {"query", "parse a date"}, {"top_k", 4}}).text);

    // A batch: each hit is the best any query gave it, and names every query whose
    // own list (twice top_k long) held it, in the order the queries ran.
    const std::vector<std::string> queries = {"open a socket", "the smallest step", "send mail"};
    const size_t k = 3;
    std::map<std::string, std::map<size_t, double>> found;  // name -> query -> score
    for (size_t q = 0; q < queries.size(); ++q)
        for (const auto& hit : ok_json({{"action", "search"}, {"query", queries[q]}, {"top_k", 2 * k}}))
            found[hit["name"]][q] = hit["score"].get<double>();
    const json batch = ok_json({{"action", "search"},
                                {"queries", {" open a socket ", "the smallest step", "", "send mail"}},
                                {"top_k", k}});
    EXPECT_EQ(batch["queries"], json(queries));
    ASSERT_EQ(batch["hits"].size(), k);
    EXPECT_EQ(batch["total"], k);
    std::set<std::string> names;
    double previous = 2;
    for (const auto& hit : batch["hits"]) {
        const std::string name = hit["name"];
        EXPECT_TRUE(names.insert(name).second) << name << " listed twice";
        ASSERT_TRUE(found.count(name)) << name;
        std::vector<size_t> expected_queries;
        double best = -2;
        for (const auto& [q, score] : found[name]) {
            expected_queries.push_back(q);
            best = std::max(best, score);
        }
        EXPECT_EQ(hit["matched_queries"], json(expected_queries)) << name;
        EXPECT_DOUBLE_EQ(hit["score"].get<double>(), best) << name;
        EXPECT_LE(best, previous);
        previous = best;
        EXPECT_EQ(hit["file"], "lib.rs");
        EXPECT_EQ(hit["project"], "app");
        EXPECT_EQ(hit["project_path"], root.string());
        EXPECT_FALSE(hit.contains("body"));
    }
    // No hit left out scores better than the last one kept.
    for (const auto& [name, by_query] : found) {
        if (names.count(name)) continue;
        for (const auto& [q, score] : by_query) EXPECT_LE(score, previous) << name;
    }

    // A project filter that matches nothing finds nothing, in both forms.
    EXPECT_EQ(ok_json({{"action", "search"}, {"query", "settings"}, {"project", "other"}}), json::array());
    EXPECT_EQ(ok_json({{"action", "search"}, {"queries", {"a", "b"}}, {"project", "other"}})["total"], 0);
}

TEST_F(CodeSearchTool, GraphActionsApplyTheirDefaultsAndBounds) {
    index();
    struct Case {
        json args;
        std::string key;
        json expected;
    };
    const std::vector<Case> cases = {
        // Depths: 12 is cut to the action's ceiling; a negative or textual one takes the default.
        // (a path that is not there shows the depth it searched)
        {{{"action", "path"}, {"from", "leaf"}, {"to", "start"}, {"direction", "outgoing"}, {"max_depth", 12}}, "max_depth", 8},
        {{{"action", "path"}, {"from", "leaf"}, {"to", "start"}, {"direction", "outgoing"}, {"max_depth", -1}}, "max_depth", 6},
        {{{"action", "path"}, {"from", "leaf"}, {"to", "start"}, {"direction", "outgoing"}, {"max_depth", 0}}, "max_depth", 1},
        {{{"action", "impact"}, {"symbol", "leaf"}, {"max_depth", 12}}, "max_depth", 6},
        {{{"action", "impact"}, {"symbol", "leaf"}, {"max_depth", "3"}}, "max_depth", 2},
        {{{"action", "path"}, {"from", "start"}, {"to", "leaf"}}, "hops", 2},
        // Limits: 0 counts as 1; a negative one takes the default of 50.
        {{{"action", "neighbors"}, {"symbol", "leaf"}, {"limit", 0}}, "total", 1},
        {{{"action", "neighbors"}, {"symbol", "leaf"}, {"limit", -4}}, "total", 2},
        {{{"action", "neighbors"}, {"symbol", "leaf"}, {"limit", 1000}}, "total", 2},
        {{{"action", "impact"}, {"symbol", "leaf"}, {"limit", 0}}, "total", 1},
        {{{"action", "impact"}, {"symbol", "leaf"}}, "total", 3},
        {{{"action", "neighbors"}, {"symbol", "middle"}, {"direction", "outgoing"}}, "total", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ok_json(c.args)[c.key], c.expected) << c.args.dump();
}

TEST_F(CodeSearchTool, RefusalsAndUpkeep) {
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::object(), "missing 'action'"},
        {{{"action", "Search"}},
         "Unknown code_search action: Search. Use search, neighbors, path, impact, reindex, index_folder, status, or "
         "cleanup."},
        {{{"action", "search"}}, "missing 'query' or 'queries' for search"},
        {{{"action", "search"}, {"queries", {" ", 3}}}, "'queries' is empty"},
        {{{"action", "neighbors"}}, "missing 'symbol' for neighbors"},
        {{{"action", "path"}, {"to", "b"}}, "missing 'from' for path"},
        {{{"action", "path"}, {"from", "a"}}, "missing 'to' for path"},
        {{{"action", "impact"}, {"symbol", 4}}, "missing 'symbol' for impact"},
        {{{"action", "index_folder"}}, "missing 'path' for index_folder"},
        {{{"action", "neighbors"}, {"symbol", "nothing"}}, "symbol 'nothing' was not found in the Rune index"},
    };
    for (const auto& [args, text] : refusals) {
        const auto answer = call(args);
        EXPECT_TRUE(answer.error) << args.dump();
        EXPECT_EQ(answer.text, text) << args.dump();
    }
    testing::write_file(*paths::app_support_dir() / "config.json", R"({"machines": []})");
    EXPECT_EQ(call({{"action", "index_folder"}, {"path", "/x"}, {"machine_id", "nowhere"}}).text,
              "unknown machine_id: 'nowhere'");
    // A folder that is no folder cannot start; one pass at a time.
    EXPECT_EQ(call({{"action", "index_folder"}, {"path", (root / "lib.rs").string()}}).text,
              "Failed to start indexing: " + (root / "lib.rs").string());
    rune::folder_index_status().store(1);
    EXPECT_EQ(call({{"action", "index_folder"}, {"path", root.string()}}).text,
              "Another index_folder operation is already in progress. Check 'status'.");
    rune::folder_index_status().store(0);

    EXPECT_EQ(call({{"action", "reindex"}}).text, "Reindexed 0 symbols.");  // nothing pinned or recent
    // Only the JSON value false turns the clean-up's dry run off.
    index();
    EXPECT_EQ(ok_json({{"action", "cleanup"}, {"dry_run", "false"}})["dry_run"], true);
    EXPECT_EQ(ok_json({{"action", "cleanup"}})["dry_run"], true);
    EXPECT_EQ(ok_json({{"action", "cleanup"}, {"dry_run", false}})["dry_run"], false);
}

}  // namespace
}  // namespace brek
