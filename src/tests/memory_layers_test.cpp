#include "memory_layers/memory_layers.h"

#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brek;

namespace {

class MemoryLayers : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        ::unsetenv("BREK_MEMORY_LAYERS");
        auto conn = sql::Connection::open((m_root / "sessions.db").string(), sql::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn);
        m_conn = std::move(*conn);
    }
    void TearDown() override {
        ::unsetenv("BREK_MEMORY_LAYERS");
        m_conn.close();
    }

    void set_marker(bool on) {
        const auto marker = m_root / ".brek" / "memory_layers.on";
        if (on) {
            fs::create_directories(marker.parent_path());
            std::ofstream(marker) << "";
        } else {
            fs::remove(marker);
        }
    }

    std::string schema_dump() {
        auto stmt = m_conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
        std::string out;
        while (*stmt->step()) out += stmt->text(0) + " " + stmt->text(1) + ": " + stmt->text(2) + "\n";
        return out;
    }

    brek::testing::TempHome m_home;  // first: outlives the connections below
    fs::path m_root;
    sql::Connection m_conn;
};

}  // namespace

TEST(MemoryLayersSwitch, ResolveRule) {
    struct Case {
        std::optional<std::string_view> value;
        bool fallback;
        bool want;
    };
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false},
        {" on ", false, true},      {"1", false, true},
        {"true", false, true},      {"\ton\n", false, true},
        {"0", true, false},         {" off", true, false},
        {"false", true, false},     {"ON", false, false},
        {"ON", true, true},         {"yes", false, false},
        {"True", true, true},       {"", true, true},
        {"\u00a0on", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
        EXPECT_EQ(memory_layers::resolve_enabled(c.value, c.fallback), c.want);
    }
}

TEST_F(MemoryLayers, SwitchReadsEnvironmentOverMarkerFile) {
    EXPECT_FALSE(memory_layers::enabled());
    set_marker(true);
    EXPECT_TRUE(memory_layers::enabled());
    ::setenv("BREK_MEMORY_LAYERS", "0", 1);
    EXPECT_FALSE(memory_layers::enabled());
    ::setenv("BREK_MEMORY_LAYERS", "yes", 1);
    EXPECT_TRUE(memory_layers::enabled());  // not a switch word: the marker decides
    set_marker(false);
    EXPECT_FALSE(memory_layers::enabled());
    ::setenv("BREK_MEMORY_LAYERS", " on ", 1);
    EXPECT_TRUE(memory_layers::enabled());
    ::setenv("BREK_MEMORY_LAYERS", "\xff", 1);  // not valid text counts as unset
    EXPECT_FALSE(memory_layers::enabled());
}

TEST_F(MemoryLayers, VariantIsExactlyOne) {
    ::setenv("BREK_TEST_VARIANT_X", " 1 ", 1);
    EXPECT_TRUE(memory_layers::variant("BREK_TEST_VARIANT_X"));
    ::setenv("BREK_TEST_VARIANT_X", "true", 1);
    EXPECT_FALSE(memory_layers::variant("BREK_TEST_VARIANT_X"));
    ::unsetenv("BREK_TEST_VARIANT_X");
    EXPECT_FALSE(memory_layers::variant("BREK_TEST_VARIANT_X"));
}

TEST_F(MemoryLayers, MigrationAddsLayerColumnsOnceAndKeepsRows) {
    ASSERT_TRUE(m_conn.exec(
        "CREATE TABLE project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
        "category TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, embedding BLOB, "
        "created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);"
        "INSERT INTO project_memory (project_id, category, title, body) VALUES (1, 'next', 'Ship it', 'Friday');"));

    auto r = memory_layers::migrate(m_conn, "project_memory");
    ASSERT_TRUE(r) << r.error().message;
    const auto after_first = schema_dump();
    r = memory_layers::migrate(m_conn, "project_memory");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(schema_dump(), after_first);

    EXPECT_EQ(session_log::table_column_names(m_conn, "project_memory"),
              (std::vector<std::string>{"id",        "project_id",  "category",    "title",      "body",
                                        "embedding", "created_at",  "updated_at",  "layer",      "slot_key",
                                        "kind",      "valid_from",  "valid_until", "supersedes", "superseded_by",
                                        "status",    "sensitivity", "source_ref",  "written_by", "last_used_at",
                                        "origin",    "embed_v"}));
    EXPECT_EQ(**m_conn.query_text("SELECT title || '|' || body || '|' || status || '|' || sensitivity || '|' || "
                                  "COALESCE(layer, 'null') FROM project_memory"),
              "Ship it|Friday|confirmed|normal|null");
    for (const char* index : {"idx_project_memory_slot", "idx_project_memory_superseded", "idx_project_memory_source",
                              "idx_memory_links_key", "idx_memory_links_older"}) {
        auto n = m_conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", index);
        EXPECT_TRUE(n && n->has_value()) << index;
    }
    EXPECT_EQ(session_log::table_column_names(m_conn, "memory_links"),
              (std::vector<std::string>{"id", "older_id", "newer_id", "kind", "part", "of_parts", "status", "cosine",
                                        "proposed_at", "decided_by", "decided_at", "note"}));
}

TEST_F(MemoryLayers, LinkKeyTreatsMissingPartAsEmpty) {
    ASSERT_TRUE(memory_layers::create_links_table(m_conn));
    ASSERT_TRUE(m_conn.exec("INSERT INTO memory_links (older_id, newer_id, kind) VALUES (1, 2, 'replaces')"));
    EXPECT_EQ(**m_conn.query_text("SELECT status FROM memory_links"), "proposed");
    EXPECT_FALSE(m_conn.exec("INSERT INTO memory_links (older_id, newer_id, kind) VALUES (1, 2, 'replaces')"));
    EXPECT_FALSE(
        m_conn.exec("INSERT INTO memory_links (older_id, newer_id, kind, part) VALUES (1, 2, 'replaces', '')"));
    EXPECT_TRUE(m_conn.exec(
        "INSERT INTO memory_links (older_id, newer_id, kind, part) VALUES (1, 2, 'replaces_part', 'English')"));
    EXPECT_TRUE(m_conn.exec(
        "INSERT INTO memory_links (older_id, newer_id, kind, part) VALUES (1, 2, 'replaces_part', 'French')"));
}

TEST_F(MemoryLayers, MigrationErrorsAreReturned) {
    // A table name is written into the statements, so anything but a plain
    // name is refused before any statement runs.
    ASSERT_TRUE(m_conn.exec("CREATE TABLE victim (x)"));
    for (const char* name : {"", "project memory", "x; DROP TABLE victim", "1abc", "t\"q"}) {
        SCOPED_TRACE(name);
        auto r = memory_layers::migrate(m_conn, name);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("not a table name"), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(m_conn.table_exists("victim"));
    EXPECT_FALSE(m_conn.table_exists("memory_links"));

    // A missing table makes the index creation fail, and that error counts.
    auto r = memory_layers::migrate(m_conn, "no_such_memory");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no_such_memory"), std::string::npos) << r.error().message;
}

TEST_F(MemoryLayers, RegistryOpeningMigratesWhenSwitchedOn) {
    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn) << conn.error().message;
    for (const char* table : {"project_memory", "cs_project_memory"}) {
        auto cols = session_log::table_column_names(*conn, table);
        EXPECT_NE(std::find(cols.begin(), cols.end(), "embed_v"), cols.end()) << table;
    }
    EXPECT_TRUE(conn->table_exists("memory_links"));
}
