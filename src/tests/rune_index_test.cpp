#include "rune/indexing.h"

#include "base/log.h"
#include "base/paths.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune/cleanup.h"
#include "rune/daily.h"
#include "rune/graph.h"
#include "rune/search.h"
#include "rune/status.h"
#include "rune/watcher.h"
#include "rune_schedule/rune_schedule.h"
#include "rune_store/loaded.h"
#include "support/git_repo.h"
#include "support/standin_engine.h"
#include "support/temp_home.h"
#include "vector_index/vector_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <thread>

namespace brek {
namespace {

using nlohmann::json;
using rune::RuneStore;

class RuneIndex : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.start());
        log::set_observer([this](log::Level, std::string_view, std::string_view m) {
            std::lock_guard lock(log_mutex);
            lines.emplace_back(m);
        });
    }
    void TearDown() override {
        log::set_observer({});
        wait_for_folder_pass();
    }
    static void wait_for_folder_pass() {
        for (int i = 0; i < 3000 && rune::folder_index_status().load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::filesystem::path project(const std::string& name, const std::string& text) {
        const auto root = home.path() / "src" / name;
        testing::init_repo(root);
        testing::write_file(root / "lib.rs", text);
        return root;
    }
    void pin(const std::vector<std::pair<std::string, std::string>>& projects) {
        json list = json::array();
        for (const auto& [name, path] : projects) list.push_back({{"name", name}, {"path", path}});
        testing::write_file(*paths::app_support_dir() / "config.json", json{{"pinnedProjects", list}}.dump());
    }
    RuneStore store() { return *RuneStore::open_default(); }
    std::vector<float> query(const std::string& text) { return *embed::embed_query(text); }

    testing::TempHome home;
    testing::StandInEngine engine;
    std::mutex log_mutex;
    std::vector<std::string> lines;
};

constexpr const char* kApp = R"(
/// Loads the configuration.
pub fn load_config() -> u32 { parse_value() }
pub fn parse_value() -> u32 { 1 }
pub struct Store { items: u32 }
impl Store { pub fn count(&self) -> u32 { parse_value() } }
)";
constexpr const char* kTool = R"(
pub fn run_tool() { helper() }
fn helper() {}
)";

TEST_F(RuneIndex, FullPassStoresEdgesVectorsAndAnswersSearches) {
    const auto app = project("app", kApp);
    const auto tool = project("tool", kTool);
    pin({{"app", app.string()}, {"tool", "~/src/tool"}, {"", "/nowhere"}, {"x", ""}});
    const auto chosen = rune::projects_to_index();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1], std::make_pair(tool.string(), std::string("tool")));

    const int32_t total = rune::index_projects();
    ASSERT_GT(total, 0);
    auto s = store();
    EXPECT_EQ(*s.graph_version(), 2u);
    EXPECT_TRUE(s.last_full_pass()->has_value());
    EXPECT_EQ(s.counts()->second, uint64_t(total));  // every row embedded
    EXPECT_GT(*s.edge_count(), 0u);
    EXPECT_EQ(*s.pending_count(), 0u);
    EXPECT_EQ(rune::project_root("APP"), app.string());
    EXPECT_EQ(rune::project_root("nothing"), std::nullopt);

    // The allow-list keeps every hit inside the project asked for.
    const auto hits = json::parse(rune::search(query("helper"), 50, "tool"));
    ASSERT_TRUE(hits.is_array());
    ASSERT_FALSE(hits.empty());
    for (const auto& h : hits) {
        EXPECT_EQ(h["project"], "tool");
        EXPECT_EQ(h["project_path"], tool.string());
    }
    const std::string text = rune::search(query("config"), 1, std::nullopt);
    EXPECT_TRUE(text.starts_with("[{\"name\":")) << text;
    const std::vector<std::string> order = {"\"name\"", "\"file\"", "\"line\"", "\"project\"", "\"project_path\"",
                                            "\"doc\"",  "\"score\"", "\"body\""};
    size_t at = 0;
    for (const auto& key : order) {
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }

    struct Case {
        std::vector<float> q;
        size_t k;
        std::optional<std::string> project;
    };
    for (const Case& c : {Case{std::vector<float>(255, 0.1f), 5, {}}, Case{query("x"), 0, {}},
                          Case{query("x"), 5, "unknown"}})
        EXPECT_EQ(rune::search(c.q, c.k, c.project), "[]");

    // A second pass with nothing changed embeds nothing new.
    {
        std::lock_guard lock(log_mutex);
        lines.clear();
    }
    EXPECT_EQ(rune::index_projects(), total);
    EXPECT_TRUE(logged(fmt::format("rune: indexed {} symbols (0 embedded this pass)", total)));
}

TEST_F(RuneIndex, PassesThatCannotRunSayWhy) {
    EXPECT_EQ(rune::index_projects(), 0);
    EXPECT_TRUE(logged("rune: no projects to index (none pinned, none used in 14 days), skipping"));
    EXPECT_FALSE(rune::indexing_flag().load());

    rune::indexing_flag().store(true);
    EXPECT_EQ(rune::index_projects(), 0);
    EXPECT_TRUE(logged("rune: indexing already in progress, skipping"));
    EXPECT_TRUE(rune::indexing_flag().load());  // the running pass still owns it
    rune::indexing_flag().store(false);

    EXPECT_EQ(rune::search(query("x"), 5, std::nullopt), R"({"error":"no index available, run reindex first"})");
}

TEST_F(RuneIndex, FolderPassRunsInTheBackgroundAndReportsItsOutcome) {
    const auto status = [] { return json::parse(rune::index_status()); };
    const auto before = status();
    EXPECT_EQ(before["background_indexing"], json({{"status", "idle"}}));
    EXPECT_EQ(before["watcher"]["running"], false);
    EXPECT_EQ(before["total_symbols"], 0);

    const auto app = project("app", kApp);
    EXPECT_EQ(rune::index_folder((app / "lib.rs").string(), "app"), -1);
    EXPECT_TRUE(logged("rune: not a directory: " + (app / "lib.rs").string()));

    rune::folder_index_status().store(1);
    EXPECT_EQ(rune::index_folder(app.string(), "app"), -2);
    rune::folder_index_status().store(0);

    ASSERT_EQ(rune::index_folder(app.string(), "app"), 0);
    wait_for_folder_pass();
    auto after = status();
    EXPECT_EQ(after["background_indexing"]["status"], "completed");
    EXPECT_EQ(after["background_indexing"]["project"], "app");
    EXPECT_GT(after["background_indexing"]["symbols"].get<int>(), 0);
    EXPECT_EQ(after["projects"][0]["path"], app.string());
    EXPECT_EQ(after["store"]["pending"], 0);
    EXPECT_EQ(after["store"]["graph_ready"], false);  // a folder pass records no graph version

    // The edge count arrives from the background refresh (the first report's
    // count, taken before the pass, would stand for ten minutes).
    rune::detail::reset_edge_count_cache();
    json edges;
    for (int i = 0; i < 500 && (edges = status()["store"]["structural_edges"]).is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(edges, *store().edge_count());

    // A folder with no sources completes with 0 and leaves the rows alone.
    const auto empty = home.path() / "empty";
    std::filesystem::create_directories(empty);
    const auto rows = store().counts()->first;
    ASSERT_EQ(rune::index_folder(empty.string(), "app"), 0);
    wait_for_folder_pass();
    EXPECT_EQ(status()["background_indexing"]["symbols"], 0);
    EXPECT_EQ(store().counts()->first, rows);
}

TEST_F(RuneIndex, FailedFolderPassCarriesItsMessage) {
    rune::start_background_index("/x", "broken", [] { return -1; });
    wait_for_folder_pass();
    const auto b = json::parse(rune::index_status())["background_indexing"];
    EXPECT_EQ(b, json({{"status", "failed"}, {"project", "broken"}, {"error", "indexing failed for 'broken' (code -1)"}}));
}

TEST_F(RuneIndex, StatusReadsGraphVersionAndPendingRows) {
    auto s = store();
    std::vector<rune::SymbolRow> rows;
    for (uint32_t i = 1; i <= 10; ++i)
        rows.push_back(rune::SymbolRow::from_symbol({"f" + std::to_string(i), "f", "a.rs", i, "app", "", ""}));
    ASSERT_TRUE(s.reconcile_project("app", rows));
    auto ids = s.ids_for_file("app", "a.rs");
    for (size_t i = 0; i < 7; ++i) ASSERT_TRUE(s.set_embedding(ids->at(i), std::vector<float>(256, 0.0625f)));
    for (const auto& [version, ready] : std::vector<std::pair<std::optional<uint32_t>, bool>>{
             {std::nullopt, false}, {1, false}, {2, true}}) {
        if (version) {
            ASSERT_TRUE(s.set_graph_version(*version));
        }
        const auto st = json::parse(rune::index_status())["store"];
        EXPECT_EQ(st["total_rows"], 10);
        EXPECT_EQ(st["embedded"], 7);
        EXPECT_EQ(st["pending"], 3);
        EXPECT_EQ(st["graph_ready"], ready);
        EXPECT_EQ(st["graph_version"], version ? json(*version) : json(nullptr));
    }
}

TEST(RuneDaily, DecisionTable) {
    using namespace rune_schedule;
    const double now = 1'000'000;
    EXPECT_DOUBLE_EQ(std::get<NotDue>(daily(now - 86'399, 1, false, true, {}, now)).seconds_until_due, 1);
    EXPECT_TRUE(std::holds_alternative<rune_schedule::Run>(daily(now - 86'400, 1, false, true, {}, now)));
    EXPECT_TRUE(std::holds_alternative<rune_schedule::Run>(daily(now + 10, 1, false, true, {}, now)));
    EXPECT_TRUE(std::holds_alternative<rune_schedule::Run>(daily(std::nullopt, 1, false, true, {}, now)));
    EXPECT_EQ(std::get<Skip>(daily({}, 0, true, false, "busy", now)).reason, "no projects to index");
    EXPECT_EQ(std::get<Skip>(daily({}, 1, true, false, "busy", now)).reason, "another index pass is running");
    EXPECT_EQ(std::get<Skip>(daily({}, 1, false, false, "busy", now)).reason, "the embedding model is not ready");
    EXPECT_EQ(std::get<Skip>(daily({}, 1, false, true, "busy", now)).reason, "busy");
}

TEST_F(RuneIndex, DailyCheckRunsOncePerDay) {
    const auto app = project("app", kApp);
    pin({{"app", app.string()}});
    bool logged_once = false;
    rune::check_daily(logged_once);
    EXPECT_TRUE(logged("rune: daily full pass running over 1 projects: app"));
    const auto last = *store().last_full_pass();
    ASSERT_TRUE(last);
    rune::check_daily(logged_once);
    rune::check_daily(logged_once);
    EXPECT_TRUE(logged_once);
    EXPECT_EQ(*store().last_full_pass(), last);  // a restart reads the same stored time
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.starts_with("rune: daily full pass not due; next in 24.0 h"); }),
              1);
}

TEST_F(RuneIndex, CleanupReportsThenDropsRowsOfExcludedFiles) {
    const auto app = project("app", kApp);
    pin({{"app", app.string()}});
    ASSERT_GT(rune::index_projects(), 0);
    // Rows a pass under older rules kept: a vendored package, and a file that
    // only has edges left.
    testing::write_file(app / "node_modules" / "dep" / "index.js", "function vendored() {}\n");
    auto s = store();
    ASSERT_TRUE(s.replace_file(
        "app", "node_modules/dep/index.js",
        {{rune::SymbolRow::from_symbol({"vendored", "vendored", "node_modules/dep/index.js", 1, "app", "", ""}), {}}}));
    ASSERT_TRUE(s.write_file_edges("app", "node_modules/dep/edge.js",
                                   {rune::CodeEdge::unresolved("app", "node_modules/dep/edge.js", 1, "x", "y", "calls",
                                                               1)}));
    const auto rows = s.counts()->first;

    rune::indexing_flag().store(true);
    auto refused = rune::cleanup(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "an index pass is running; try again when it finishes");
    rune::indexing_flag().store(false);

    auto dry = rune::cleanup(true);
    ASSERT_TRUE(dry) << dry.error().message;
    const auto report = json::parse(*dry);
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["drop_rows"], 1);
    EXPECT_EQ(report["drop_files"], 2);
    EXPECT_EQ(report["projects"][0]["folders"].size(), 1u);
    EXPECT_EQ(report["projects"][0]["more_folders"], 0);
    EXPECT_FALSE(report.contains("dropped_symbols"));
    EXPECT_EQ(store().counts()->first, rows);
    EXPECT_NE(dry->find("\n  \""), std::string::npos);  // indented

    auto real = rune::cleanup(false);
    ASSERT_TRUE(real) << real.error().message;
    const auto done = json::parse(*real);
    EXPECT_EQ(done["dropped_symbols"], 1);
    EXPECT_EQ(done["dropped_edges"], 1);
    EXPECT_EQ(store().counts()->first, rows - 1);
    EXPECT_FALSE(rune::indexing_flag().load());

    auto again = rune::cleanup(false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(json::parse(*again).contains("dropped_symbols"));
}

TEST(RuneWatcherPaths, BuildOutputIsJudgedBelowTheRoot) {
    const std::vector<std::pair<std::string, std::string>> projects = {{"/w/target/app", "app"},
                                                                       {"/w/target/app/sub", "sub"}};
    EXPECT_FALSE(rune::is_build_output("/w/target/app/src/a.rs", projects));
    EXPECT_TRUE(rune::is_build_output("/w/target/app/node_modules/x.js", projects));
    EXPECT_TRUE(rune::is_build_output("/w/target/app/sub/.git/hooks/a.py", projects));
    EXPECT_FALSE(rune::is_build_output("/w/target/app/sub/Build/a.rs", projects));  // case counts
    EXPECT_TRUE(rune::is_build_output("/elsewhere/target/a.rs", projects));
}

TEST_F(RuneIndex, WatcherReflectsSavesRemovalsAndNewFolders) {
    const auto app = project("app", kApp);
    pin({{"app", app.string()}});
    ASSERT_GT(rune::index_projects(), 0);
    rune::start_watcher();
    ASSERT_TRUE(rune::watcher_running());
    EXPECT_GT(json::parse(rune::index_status())["watcher"]["watches"].get<int>(), 0);

    const auto names = [this](const std::string& file) {
        std::set<std::string> out;
        const auto symbols = store().load_graph_symbols("app");
        for (const auto& s : *symbols)
            if (s.file == file) out.insert(s.name);
        return out;
    };
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // Three quick saves end as one update with the last text.
    for (const char* body : {"pub fn first() {}\n", "pub fn second() {}\n", "pub fn added_later() { load_config() }\n"})
        testing::write_file(app / "extra.rs", body);
    testing::write_file(app / "node_modules" / "dep.rs", "pub fn ignored() {}\n");
    testing::write_file(app / "nested" / "deep" / "more.rs", "pub fn in_new_folder() {}\n");
    ASSERT_TRUE(eventually([&] { return names("extra.rs") == std::set<std::string>{"added_later"}; }));
    ASSERT_TRUE(eventually([&] { return names("nested/deep/more.rs").size() == 1; }));
    EXPECT_TRUE(names("node_modules/dep.rs").empty());
    // The new call resolves against the project's graph, and a search finds
    // the new symbol through the patched vector index (both land just after
    // the rows, in the same batch).
    EXPECT_TRUE(eventually([&] {
        const auto edges = store().load_graph_edges("app");
        return std::any_of(edges->begin(), edges->end(),
                           [](const auto& e) { return e.source_name == "added_later" && e.resolution == "exact"; });
    }));
    EXPECT_TRUE(eventually(
        [&] { return rune::search(query("added later"), 50, "app").find("added_later") != std::string::npos; }));
    EXPECT_EQ(*store().pending_count(), 0u);  // embedded in the batch

    std::filesystem::remove(app / "extra.rs");
    ASSERT_TRUE(eventually([&] { return names("extra.rs").empty(); }));

    rune::stop_watcher();
    EXPECT_FALSE(rune::watcher_running());
}

// A burst of 6,000 new files (three events each, past the 16,384 the
// kernel's queue holds by default, unless the watcher keeps up) ends with
// every file reflected, rescanned or not. Deleting the project afterwards
// removes its rows.
TEST_F(RuneIndex, WatcherSurvivesABurstAndTheProjectsDeletion) {
    const auto app = project("app", kApp);
    std::filesystem::create_directories(app / "burst");
    pin({{"app", app.string()}});
    ASSERT_GT(rune::index_projects(), 0);
    rune::start_watcher();
    for (int i = 0; i < 6'000; ++i)
        std::ofstream(app / "burst" / ("f" + std::to_string(i) + ".rs")) << "pub fn burst_" << i << "() {}\n";
    const auto rows = [this] {
        auto c = store().conn();
        return c->query_int("SELECT COUNT(*) FROM symbols WHERE project = 'app' AND file LIKE 'burst/%'")->value_or(0);
    };
    for (int i = 0; i < 2400 && rows() < 6'000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rows(), 6'000);

    std::filesystem::remove_all(app);
    const auto all = [this] { return store().counts()->first; };
    for (int i = 0; i < 1200 && all() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(all(), 0u);
    rune::stop_watcher();
}

// The graph: a calls b, b calls c, c calls itself, a has an unresolved call.
class RuneGraph : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = RuneStore::open_default();
        ASSERT_TRUE(s);
        std::vector<rune::SymbolRow> rows;
        for (const auto& [name, line] : std::vector<std::pair<std::string, uint32_t>>{{"a", 1}, {"b", 5}, {"c", 9}})
            rows.push_back(rune::SymbolRow::from_symbol({name, name, "m.rs", line, "p", "", ""}));
        ASSERT_TRUE(s->reconcile_project("p", rows));
        ASSERT_TRUE(s->reconcile_project("q", {rune::SymbolRow::from_symbol({"z", "z", "o.rs", 1, "q", "", ""})}));
        auto e = [](std::string from, uint32_t line, std::string to) {
            return rune::CodeEdge::unresolved("p", "m.rs", line, from, to, "calls", line + 1);
        };
        ASSERT_TRUE(s->replace_project_edges("p", {e("a", 1, "b"), e("b", 5, "c"), e("c", 9, "c"), e("a", 1, "gone")}));
    }
    static json parse(const Result<std::string>& r) {
        EXPECT_TRUE(r) << r.error().message;
        return r ? json::parse(*r) : json();
    }
};

TEST_F(RuneGraph, NeighborsFollowDirectionAndLimit) {
    const auto both = parse(rune::graph_neighbors("c", std::nullopt, "both", 50));
    ASSERT_EQ(both["total"], 2);  // b -> c reverse, and the self-call once
    EXPECT_EQ(both["edges"][0]["traversed"], "reverse");
    EXPECT_EQ(both["edges"][1]["traversed"], "forward");
    EXPECT_EQ(both["symbol"], json({{"file", "m.rs"}, {"key", "p:m.rs:c"}, {"line", 9}, {"name", "c"}, {"project", "p"}}));

    const auto out = parse(rune::graph_neighbors("a", std::nullopt, "outgoing", 50));
    ASSERT_EQ(out["total"], 2);
    EXPECT_EQ(out["edges"][1]["target"], json({{"name", "gone"}, {"unresolved", true}}));
    EXPECT_EQ(parse(rune::graph_neighbors("a", std::nullopt, "outgoing", 0))["total"], 1);

    for (const std::string bad : {"Outgoing", ""}) {
        auto r = rune::graph_neighbors("a", std::nullopt, bad, 5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "direction must be outgoing, incoming, or both");
    }
    auto missing = rune::graph_neighbors("nope", std::nullopt, "both", 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "symbol 'nope' was not found in the Rune index");
}

TEST_F(RuneGraph, PathsAreShortestAndStayInOneProject) {
    const auto path = parse(rune::graph_path("a", "c", std::nullopt, "outgoing", 6));
    EXPECT_EQ(path["found"], true);
    EXPECT_EQ(path["hops"], 2);
    EXPECT_EQ(path["nodes"].size(), 3u);

    const auto back = parse(rune::graph_path("c", "a", std::nullopt, "incoming", 6));
    EXPECT_EQ(back["hops"], 2);
    for (const auto& e : back["edges"]) EXPECT_EQ(e["traversed"], "reverse");

    EXPECT_EQ(parse(rune::graph_path("a", "c", std::nullopt, "outgoing", 0))["found"], false);
    const auto far = parse(rune::graph_path("c", "a", std::nullopt, "outgoing", 20));
    EXPECT_EQ(far["found"], false);
    EXPECT_EQ(far["max_depth"], 8);

    const auto self = parse(rune::graph_path("a", "a", std::nullopt, "both", 3));
    EXPECT_EQ(self["hops"], 0);
    EXPECT_EQ(self["nodes"].size(), 1u);

    auto other = rune::graph_path("a", "z", std::nullopt, "both", 3);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "symbol 'z' was not found in the Rune index");
}

TEST_F(RuneGraph, ImpactWalksCallersWithinBounds) {
    const auto impact = parse(rune::graph_impact("c", std::nullopt, 10, 50));
    EXPECT_EQ(impact["max_depth"], 6);
    ASSERT_EQ(impact["total"], 2);
    EXPECT_EQ(impact["affected"][0]["key"], "p:m.rs:b");
    EXPECT_EQ(impact["affected"][1]["key"], "p:m.rs:a");
    EXPECT_EQ(impact["affected"][1]["depth"], 2);
    EXPECT_EQ(parse(rune::graph_impact("c", std::nullopt, 5, 0))["total"], 1);
    EXPECT_EQ(parse(rune::graph_impact("c", std::nullopt, 0, 50))["total"], 1);
}

}  // namespace
}  // namespace brek
