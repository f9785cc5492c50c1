#include "rune_store/rune_store.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace brek {
namespace {

using rune::CodeEdge;
using rune::RuneStore;
using rune::Symbol;
using rune::SymbolRow;

Symbol sym(std::string name, std::string file, uint32_t line, std::string project = "app") {
    return Symbol{name, name, std::move(file), line, std::move(project), "", ""};
}

CodeEdge edge(std::string source_file, std::string source_name, std::string raw, std::string relation = "calls",
              uint32_t line = 1) {
    return CodeEdge::unresolved("app", source_file, line, source_name, raw, relation, line);
}

struct Resolved {
    std::string resolution;
    std::optional<std::string> file, name;
};

class RuneEdges : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = RuneStore::open_default();
        ASSERT_TRUE(s) << s.error().message;
        store.emplace(std::move(*s));
    }
    void symbols(const std::vector<Symbol>& list) {
        std::vector<SymbolRow> rows;
        for (const auto& s : list) rows.push_back(SymbolRow::from_symbol(s));
        ASSERT_TRUE(store->reconcile_project(list.front().project, rows));
    }
    // Writes one edge as the only edge of the project and reads its outcome.
    Resolved resolve(const CodeEdge& e) {
        auto n = store->replace_project_edges("app", {e});
        EXPECT_TRUE(n) << n.error().message;
        auto edges = store->load_graph_edges("app");
        EXPECT_TRUE(edges && edges->size() == 1);
        return Resolved{edges->at(0).resolution, edges->at(0).target_file, edges->at(0).target_name};
    }
    std::vector<int64_t> updated_at() {
        auto c = store->conn();
        auto stmt = c->prepare("SELECT updated_at FROM code_edges ORDER BY id");
        std::vector<int64_t> out;
        while (*stmt->step()) out.push_back(stmt->int64(0));
        return out;
    }
    std::optional<RuneStore> store;
};

TEST(RuneEdgeNames, CleaningAndParents) {
    EXPECT_EQ(rune::clean_edge_target("  &mut self.items<T, U> "), "self.items");
    EXPECT_EQ(rune::clean_edge_target("crate::a::B"), "a::B");
    EXPECT_EQ(rune::clean_edge_target("&&mut mut crate::crate::self::super::x"), "x");
    EXPECT_EQ(rune::graph_parent_name("a::b.c"), "a");
    EXPECT_EQ(rune::graph_parent_name("x.y"), "x");
    EXPECT_EQ(rune::graph_parent_name("::c"), "");
    EXPECT_EQ(rune::graph_parent_name("c"), std::nullopt);
    EXPECT_EQ(rune::graph_parent_name("a::b::c"), "a::b");
}

TEST_F(RuneEdges, GenericReferenceResolvesByItsLastSegment) {
    symbols({sym("Store.items", "src/store.rs", 3), sym("caller", "src/main.rs", 1)});
    const auto r = resolve(edge("src/main.rs", "caller", "&mut self.items<String>"));
    EXPECT_EQ(r.resolution, "inferred");
    EXPECT_EQ(r.name, "Store.items");
    EXPECT_EQ(r.file, "src/store.rs");
}

TEST_F(RuneEdges, ScoringDecidesBetweenCandidates) {
    struct Case {
        std::string what;
        std::vector<Symbol> symbols;
        CodeEdge edge;
        Resolved want;
    };
    const std::vector<Case> cases = {
        {"two equal candidates elsewhere",
         {sym("f", "a.rs", 1), sym("f", "b.rs", 1), sym("g", "c.rs", 1)},
         edge("c.rs", "g", "f"),
         {"ambiguous", {}, {}}},
        {"the caller's own file wins, by name",
         {sym("f", "a.rs", 1), sym("f", "c.rs", 5), sym("g", "c.rs", 1)},
         edge("c.rs", "g", "f"),
         {"exact", "c.rs", "f"}},
        {"the caller's own file wins, by last segment",
         {sym("f", "a.rs", 1), sym("f", "c.rs", 5), sym("g", "c.rs", 1)},
         edge("c.rs", "g", "self.f"),
         {"inferred", "c.rs", "f"}},
        {"an exact full name drops the other short-name matches",
         {sym("Foo::bar", "a.rs", 1), sym("Other::bar", "a.rs", 9), sym("Foo::baz", "b.rs", 1)},
         edge("b.rs", "Foo::baz", "Foo::bar"),
         {"exact", "a.rs", "Foo::bar"}},
        {"a foreign binding never resolves to itself",
         {sym("open_file", "ffi.rs", 1), sym("open_file", "impl.c", 4)},
         edge("ffi.rs", "open_file", "open_file", "ffi"),
         {"exact", "impl.c", "open_file"}},
        {"no candidate",
         {sym("g", "c.rs", 1)},
         edge("c.rs", "g", "missing"),
         {"unresolved", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store->delete_project("app"));
        symbols(c.symbols);
        const auto r = resolve(c.edge);
        EXPECT_EQ(r.resolution, c.want.resolution);
        EXPECT_EQ(r.file, c.want.file);
        EXPECT_EQ(r.name, c.want.name);
    }
}

TEST_F(RuneEdges, ResolvingAgainChangesNothing) {
    symbols({sym("f", "a.rs", 1), sym("g", "b.rs", 1), sym("h", "b.rs", 3)});
    ASSERT_TRUE(store->replace_project_edges("app", {edge("b.rs", "g", "f"), edge("b.rs", "h", "nothing")}));
    // Age the rows so any rewrite would show.
    ASSERT_TRUE(store->conn()->execute("UPDATE code_edges SET updated_at = 5"));
    ASSERT_TRUE(store->resolve_project_edges("app"));
    EXPECT_EQ(updated_at(), (std::vector<int64_t>{5, 5}));
}

TEST_F(RuneEdges, FileWritesReplaceOnlyThatFilesOutgoingEdges) {
    symbols({sym("f", "a.rs", 1), sym("g", "b.rs", 1)});
    ASSERT_TRUE(store->replace_project_edges("app", {edge("a.rs", "f", "g"), edge("b.rs", "g", "f")}));

    auto other_project = CodeEdge::unresolved("elsewhere", "a.rs", 2, "f", "g", "calls", 2);
    auto written = store->write_file_edges("app", "a.rs", {edge("a.rs", "f", "g", "calls", 7), other_project});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 1u);  // the other project's edge is skipped

    auto cleared = store->write_file_edges("app", "b.rs", {});
    ASSERT_TRUE(cleared);
    auto edges = store->load_graph_edges(std::nullopt);
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 1u);
    EXPECT_EQ(edges->at(0).source_file, "a.rs");
    EXPECT_EQ(edges->at(0).evidence_line, 7u);
    EXPECT_EQ(edges->at(0).resolution, "unresolved");  // not resolved until asked

    ASSERT_TRUE(store->resolve_project_edges("app"));
    EXPECT_EQ(store->load_graph_edges("app")->at(0).resolution, "exact");
    auto removed = store->delete_file_edges("app", "a.rs");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(*store->edge_count(), 0u);
}

TEST_F(RuneEdges, GraphSymbolsComeInFileLineOrder) {
    symbols({sym("z", "b.rs", 1), sym("y", "a.rs", 9), sym("x", "a.rs", 2)});
    std::vector<Symbol> other = {sym("w", "a.rs", 1, "other")};
    ASSERT_TRUE(store->reconcile_project("other", {SymbolRow::from_symbol(other[0])}));
    auto app = store->load_graph_symbols("app");
    ASSERT_TRUE(app);
    std::vector<std::string> names;
    for (const auto& s : *app) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(store->load_graph_symbols(std::nullopt)->size(), 4u);
}

}  // namespace
}  // namespace brek
