#include "rune_store/rune_store.h"

#include "base/log.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>

namespace brek {
namespace {

using rune::PendingRow;
using rune::RuneStore;
using rune::Symbol;
using rune::SymbolRow;
using testing::TempHome;

Symbol sym(std::string name, uint32_t line, std::string body = "", std::string file = "src/a.rs",
           std::string project = "app", std::string doc = "") {
    return Symbol{name, "natural " + name, std::move(file), line, std::move(project), std::move(doc), std::move(body)};
}

std::vector<float> vec(float first) {
    std::vector<float> v(256, 0.0f);
    v[0] = first;
    return v;
}

struct Row {
    int64_t id;
    uint32_t line;
    std::string name;
    std::optional<float> first;
    int64_t attempts;
    int64_t updated_at;
};

class RuneStoreTest : public ::testing::Test {
protected:
    RuneStore open() {
        auto s = RuneStore::open_default();
        EXPECT_TRUE(s) << s.error().message;
        return std::move(*s);
    }
    std::vector<Row> rows(const RuneStore& store, const std::string& file = "src/a.rs") {
        auto c = store.conn();
        auto stmt = c->prepare(
            "SELECT id, line, name, embedding, embed_attempts, updated_at FROM symbols WHERE file = ?1 ORDER BY line, "
            "name");
        (void)stmt->bind(1, file);
        std::vector<Row> out;
        while (*stmt->step()) {
            std::optional<float> first;
            if (!stmt->is_null(3)) first = rune::detail::blob_to_floats(stmt->blob(3)).at(0);
            out.push_back(
                Row{stmt->int64(0), uint32_t(stmt->int64(1)), stmt->text(2), first, stmt->int64(4), stmt->int64(5)});
        }
        return out;
    }
    void exec(const RuneStore& store, const std::string& sql) { ASSERT_TRUE(store.conn()->exec(sql)); }

    TempHome home;
};

TEST(RuneHash, IsSipHash13OverTheFourTextsWithSeparators) {
    Symbol s{"abc", "", "", 0, "", "", ""};
    EXPECT_EQ(rune::symbol_hash(s), "00394891e49dd1b4");
    Symbol moved = sym("f", 10, "body");
    Symbol other = moved;
    other.file = "b.rs";
    other.line = 99;
    other.project = "x";
    EXPECT_EQ(rune::symbol_hash(moved), rune::symbol_hash(other));
    Symbol shifted = moved;
    shifted.doc = "body";
    shifted.body = "";
    EXPECT_NE(rune::symbol_hash(moved), rune::symbol_hash(shifted));
    EXPECT_EQ(rune::floats_to_blob({1.0f}), std::string("\x00\x00\x80\x3F", 4));
}

TEST_F(RuneStoreTest, OpensPrivatelyAndCountsRows) {
    auto store = open();
    EXPECT_EQ(store.path(), home.data_dir() / "rune_index.sqlite3");
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*store.counts(), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_TRUE(*store.is_empty());
    EXPECT_TRUE(store.vacuum());
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {{SymbolRow::from_symbol(sym("f", 1)), std::nullopt}}));
    EXPECT_EQ(*store.counts(), std::make_pair(uint64_t(1), uint64_t(0)));
    EXPECT_FALSE(*store.is_empty());
    auto again = open();  // opening an existing file leaves its rows alone
    EXPECT_EQ(again.counts()->first, 1u);
}

TEST_F(RuneStoreTest, BookkeepingValuesReadBackOrReadAbsent) {
    auto store = open();
    EXPECT_EQ(*store.graph_version(), std::nullopt);
    for (auto [text, want] : std::vector<std::pair<std::string, std::optional<uint32_t>>>{
             {"+7", 7}, {"-1", std::nullopt}, {"4294967296", std::nullopt}, {"", std::nullopt}, {"12", 12}}) {
        ASSERT_TRUE(
            store.conn()->execute("INSERT OR REPLACE INTO rune_meta (key, value) VALUES ('graph_version', ?1)", text));
        EXPECT_EQ(*store.graph_version(), want) << text;
    }
    ASSERT_TRUE(store.set_graph_version(4));
    EXPECT_EQ(*store.graph_version(), 4u);
    exec(store, "INSERT OR REPLACE INTO rune_meta (key, value) VALUES ('last_full_pass', 'abc')");
    EXPECT_EQ(*store.last_full_pass(), std::nullopt);
    ASSERT_TRUE(store.set_last_full_pass(3.0));
    EXPECT_EQ(*store.conn()->query_text("SELECT value FROM rune_meta WHERE key = 'last_full_pass'"), "3");
    ASSERT_TRUE(store.set_last_full_pass(2.5));
    EXPECT_EQ(*store.last_full_pass(), 2.5);
    ASSERT_TRUE(store.upsert_project_path("app", "/a"));
    ASSERT_TRUE(store.upsert_project_path("app", "/b"));
    EXPECT_EQ(*store.project_paths(), (std::map<std::string, std::string>{{"app", "/b"}}));
}

TEST_F(RuneStoreTest, ReplaceFileKeepsUnchangedSymbolsAcrossLineMoves) {
    auto store = open();
    Symbol a = sym("f", 10, "A"), b = sym("f", 12, "B"), g = sym("g", 20, "G");
    ASSERT_TRUE(store.replace_file("app", "src/a.rs",
                                   {{SymbolRow::from_symbol(a), vec(1)},
                                    {SymbolRow::from_symbol(b), vec(2)},
                                    {SymbolRow::from_symbol(g), std::nullopt}}));
    const auto before = rows(store);
    // The two f trade lines; g's body changes.
    a.line = 12;
    b.line = 10;
    g.body = "G2";
    ASSERT_TRUE(store.replace_file("app", "src/a.rs",
                                   {{SymbolRow::from_symbol(b), std::nullopt},
                                    {SymbolRow::from_symbol(a), std::nullopt},
                                    {SymbolRow::from_symbol(g), vec(9)}}));
    const auto after = rows(store);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].id, before[1].id);  // B, now at 10
    EXPECT_EQ(after[0].first, 2.0f);
    EXPECT_EQ(after[1].id, before[0].id);  // A, now at 12
    EXPECT_EQ(after[1].first, 1.0f);
    EXPECT_EQ(after[2].first, 9.0f);  // g changed: a new row with the given vector
    EXPECT_EQ(after[2].attempts, 0);
}

TEST_F(RuneStoreTest, ReplaceFileNeverHandsAVectorRowAnUnembeddedOne) {
    auto store = open();
    const Symbol f = sym("f", 1, "x");
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {{SymbolRow::from_symbol(f), std::nullopt}}));
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {{SymbolRow::from_symbol(f), vec(3)}}));
    const auto after = rows(store);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, 3.0f);
}

TEST_F(RuneStoreTest, ReplaceFileWithRepeatedLineAndNameRewritesTheFile) {
    auto store = open();
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {{SymbolRow::from_symbol(sym("h", 5, "old")), vec(1)}}));
    const auto before = rows(store);
    ASSERT_TRUE(store.replace_file("app", "src/a.rs",
                                   {{SymbolRow::from_symbol(sym("h", 5, "old")), std::nullopt},
                                    {SymbolRow::from_symbol(sym("h", 5, "new")), std::nullopt}}));
    const auto after = rows(store);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].id, before[0].id);
    EXPECT_EQ(*store.conn()->query_text("SELECT body FROM symbols"), "new");
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {}));
    EXPECT_TRUE(rows(store).empty());
}

TEST_F(RuneStoreTest, ReconcileRewritesOnlyChangedRows) {
    auto store = open();
    const std::vector<SymbolRow> first{SymbolRow::from_symbol(sym("f", 1, "a")),
                                       SymbolRow::from_symbol(sym("g", 2, "b"))};
    EXPECT_EQ(*store.reconcile_project("app", first), std::make_pair(uint64_t(2), uint64_t(0)));
    exec(store, "UPDATE symbols SET embedding = x'0000803f', embed_attempts = 2, updated_at = 5");
    EXPECT_EQ(*store.reconcile_project("app", first), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_EQ(rows(store)[0].updated_at, 5);
    const auto before = rows(store);
    auto changed = first;
    changed[1] = SymbolRow::from_symbol(sym("g", 2, "b", "src/a.rs", "app", "new doc"));
    EXPECT_EQ(*store.reconcile_project("app", changed), std::make_pair(uint64_t(1), uint64_t(0)));
    const auto after = rows(store);
    EXPECT_EQ(after[1].id, before[1].id);
    EXPECT_EQ(after[1].first, std::nullopt);
    EXPECT_EQ(after[1].attempts, 0);
    EXPECT_TRUE(after[0].first);
    EXPECT_EQ(*store.reconcile_project("app", {}), std::make_pair(uint64_t(0), uint64_t(2)));
}

TEST_F(RuneStoreTest, DropFilesTakesTheirEdgesAndEdgesIntoThem) {
    auto store = open();
    EXPECT_EQ(*store.drop_files({}), std::make_pair(uint64_t(0), uint64_t(0)));
    ASSERT_TRUE(store.replace_file("app", "a.rs", {{SymbolRow::from_symbol(sym("f", 1, "", "a.rs")), std::nullopt}}));
    ASSERT_TRUE(store.replace_file("app", "b.rs", {{SymbolRow::from_symbol(sym("g", 1, "", "b.rs")), std::nullopt}}));
    exec(store,
         "INSERT INTO code_edges (project, source_file, source_line, source_name, raw_target, target_file, target_line,"
         " target_name, relation, provenance, resolution, evidence_line, updated_at) VALUES"
         " ('app', 'b.rs', 1, 'g', 'f', 'a.rs', 1, 'f', 'calls', 'extracted', 'exact', 1, 0),"
         " ('app', 'c.rs', 1, 'h', 'g', NULL, NULL, NULL, 'calls', 'extracted', 'unresolved', 1, 0)");
    const auto counts = *store.file_symbol_counts();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[2], std::make_tuple(std::string("app"), std::string("c.rs"), uint64_t(0)));
    EXPECT_EQ(*store.drop_files({{"app", "a.rs"}}), std::make_pair(uint64_t(1), uint64_t(1)));
    EXPECT_EQ(store.project_symbol_counts()->at(0), std::make_pair(std::string("app"), uint64_t(1)));
    EXPECT_EQ(*store.delete_project("app"), 1u);
    EXPECT_EQ(*store.conn()->query_int("SELECT COUNT(*) FROM code_edges"), 0);
}

TEST_F(RuneStoreTest, ReadsByIdAndByFile) {
    {
        // No ids: answered without touching the file, even one that cannot be opened.
        const auto path = home.path() / "x.sqlite3";
        const auto broken = *RuneStore::open_at(path);
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        EXPECT_TRUE(broken.symbols_by_ids({})->empty());
        EXPECT_FALSE(broken.symbols_by_ids({1}));
    }
    auto store = open();
    ASSERT_TRUE(store.replace_file(
        "app", "src/a.rs",
        {{SymbolRow::from_symbol(sym("f", 1)), vec(1)}, {SymbolRow::from_symbol(sym("g", 2)), std::nullopt}}));
    const auto ids = *store.ids_for_file("app", "src/a.rs");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(store.ids_for_project("app")->size(), 1u);
    const auto found = *store.symbols_by_ids({ids[0], ids[0], 424242});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second.project, "app");
    EXPECT_EQ(found[0].second.line, found[0].second.name == "f" ? 1u : 2u);
}

TEST_F(RuneStoreTest, PendingRowsAreTriedThreeTimes) {
    auto store = open();
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", {{SymbolRow::from_symbol(sym("f", 1)), std::nullopt}}));
    auto p = *store.pending(10);
    ASSERT_EQ(p.size(), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.bump_attempt(p[0].id));
    EXPECT_TRUE(store.pending(10)->empty());
    EXPECT_EQ(*store.pending_count(), 0u);
    EXPECT_EQ(*store.clear_embeddings_chunk(500), 1u);
    EXPECT_EQ(*store.pending_count(), 1u);
    EXPECT_EQ(*store.clear_embeddings_chunk(500), 0u);
    PendingRow row{1, "app", "parse_args", "parse args", std::string("Reads\0 flags", 12)};
    EXPECT_EQ(row.embed_text(), "app: parse_args parse args Reads flags");
    EXPECT_EQ((PendingRow{1, "p", "", "", ""}).embed_text(), "p:   ");
}

TEST_F(RuneStoreTest, BulkReadersPassOverMalformedBlobs) {
    auto store = open();
    std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>> in;
    for (uint32_t i = 1; i <= 5; ++i)
        in.emplace_back(SymbolRow::from_symbol(sym("f" + std::to_string(i), i)), vec(float(i)));
    in.emplace_back(SymbolRow::from_symbol(sym("bad", 9)), std::vector<float>(255, 1.0f));  // a 1,020-byte blob
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", in));

    std::vector<std::pair<size_t, size_t>> calls;
    auto skipped = store.for_each_embedded_chunk(2, [&](const auto& ids, const auto& floats) -> Result<void> {
        calls.emplace_back(ids.size(), floats.size());
        return {};
    });
    EXPECT_EQ(*skipped, 1u);
    EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{2, 512}, {2, 512}, {1, 256}}));

    int n = 0;
    auto failed = store.for_each_embedded_chunk(2, [&](const auto&, const auto&) -> Result<void> {
        if (++n == 2) return fail("disk full");
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk full");
    EXPECT_EQ(n, 2);

    std::vector<std::string> logged;
    log::set_observer([&](log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
    EXPECT_EQ(store.load_embedded_rows()->size(), 5u);
    log::set_observer({});
    EXPECT_EQ(logged,
              std::vector<std::string>{"rune_store: skipped 1 symbol(s) with malformed embedding (expected 256 dims)"});
    const auto by_hash = *store.file_embeddings_by_hash("app", "src/a.rs");
    EXPECT_EQ(by_hash.at(rune::symbol_hash(sym("bad", 9))).size(), 255u);
    const auto [ids, floats] = *store.embedded_vectors_for_file("app", "src/a.rs");
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(floats.size(), 5u * 256);
    EXPECT_EQ(*store.embedded_count(), 6u);
}

TEST_F(RuneStoreTest, ABatchOfVectorsIsStoredWholeOrNotAtAll) {
    auto store = open();
    ASSERT_TRUE(store.replace_file(
        "app", "src/a.rs",
        {{SymbolRow::from_symbol(sym("f", 1)), std::nullopt}, {SymbolRow::from_symbol(sym("g", 2)), std::nullopt}}));
    const auto r = rows(store);
    exec(store, "CREATE TRIGGER refuse BEFORE UPDATE OF embedding ON symbols WHEN NEW.id = " + std::to_string(r[1].id) +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(store.set_embeddings({{r[0].id, vec(1)}, {r[1].id, vec(2)}}));
    EXPECT_EQ(*store.embedded_count(), 0u);
    exec(store, "DROP TRIGGER refuse");
    ASSERT_TRUE(store.set_embeddings({{r[0].id, vec(1)}, {r[1].id, vec(2)}}));
    EXPECT_EQ(*store.embedded_count(), 2u);
    EXPECT_TRUE(store.set_embedding(987654, vec(1)));  // an unknown id changes nothing
    EXPECT_TRUE(store.set_embeddings({}));
}

TEST_F(RuneStoreTest, AWriterKilledInsideABatchLeavesItWholeOrAbsent) {
    auto store = open();
    std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>> in;
    for (uint32_t i = 1; i <= 400; ++i)
        in.emplace_back(SymbolRow::from_symbol(sym("f" + std::to_string(i), i)), std::nullopt);
    ASSERT_TRUE(store.replace_file("app", "src/a.rs", in));
    const auto ids = *store.ids_for_file("app", "src/a.rs");
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (float v = 1;; ++v) {
                std::vector<std::pair<int64_t, std::vector<float>>> batch;
                for (int64_t id : ids) batch.emplace_back(id, vec(v));
                (void)store.set_embeddings(batch);
            }
        }
        ::usleep(useconds_t(20'000 + round * 15'000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto c = store.conn();
        ASSERT_TRUE(c);
        const auto distinct = c->query_int("SELECT COUNT(DISTINCT embedding) FROM symbols");
        ASSERT_TRUE(distinct);
        EXPECT_LE(**distinct, 1) << "a batch was stored in part";
        EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM symbols WHERE embedding IS NULL") % 400, 0);
    }
}

}  // namespace
}  // namespace brek
