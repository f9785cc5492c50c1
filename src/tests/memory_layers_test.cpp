#include "memory_layers/memory_layers.h"

#include "memory_layers/access.h"
#include "memory_layers/keyed.h"

#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <fmt/format.h>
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

// ---- rows, rules and dates ---------------------------------------------------

namespace {

constexpr double kDay = 86400.0;

double ymd(int64_t y, unsigned m, unsigned d) { return double(memory_layers::days_from_civil(y, m, d)) * kDay; }

class LayeredTable : public MemoryLayers {
protected:
    void SetUp() override {
        MemoryLayers::SetUp();
        ASSERT_TRUE(m_conn.exec(
            "CREATE TABLE project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
            "category TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, embedding BLOB, "
            "created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);"
            "CREATE UNIQUE INDEX idx_project_memory_key ON project_memory(project_id, category, title);"));
        ASSERT_TRUE(memory_layers::migrate(m_conn, "project_memory"));
    }
    std::string dump() {
        auto stmt = m_conn.prepare(
            "SELECT id, title, COALESCE(slot_key,'-'), kind, status, sensitivity, COALESCE(valid_until, -1), "
            "COALESCE(superseded_by, 0), COALESCE(supersedes, 0) FROM project_memory ORDER BY id");
        std::string out;
        while (*stmt->step())
            out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}\n", stmt->int64(0), stmt->text(1), stmt->text(2),
                               stmt->text(3), stmt->text(4), stmt->text(5), stmt->real(6), stmt->int64(7),
                               stmt->int64(8));
        auto links = m_conn.prepare("SELECT older_id, newer_id, kind, status FROM memory_links ORDER BY id");
        while (links && *links->step())
            out += fmt::format("link {}>{} {} {}\n", links->int64(0), links->int64(1), links->text(2), links->text(3));
        return out;
    }
};

}  // namespace

TEST_F(LayeredTable, RowsWrittenBeforeLayersLoadWithDefaults) {
    ASSERT_TRUE(m_conn.exec(
        "INSERT INTO project_memory (project_id, category, title, body, created_at) VALUES (3, 'next', 'Ship', 'x', 77);"
        "INSERT INTO project_memory (project_id, category, title, body, embedding) VALUES (3, 'memory', '  IDEA: y', "
        "'z', x'0000803f0000');"));
    auto rows = memory_layers::load_rows(m_conn, "project_memory", 3);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    const auto& a = (*rows)[0];
    EXPECT_EQ(a.layer, "project");
    EXPECT_EQ(a.kind, "idea");
    EXPECT_EQ(a.status, "confirmed");
    EXPECT_EQ(a.sensitivity, "normal");
    EXPECT_EQ(a.valid_from, 77);
    EXPECT_FALSE(a.embedding);
    EXPECT_EQ((*rows)[1].layer, "fact");
    EXPECT_EQ((*rows)[1].kind, "idea");
    EXPECT_EQ((*rows)[1].embedding, (std::vector<float>{1.0f}));  // two trailing bytes ignored
    EXPECT_FALSE(memory_layers::load_row(m_conn, "project_memory", 99)->has_value());
    EXPECT_FALSE(memory_layers::load_rows(m_conn, "x; DROP TABLE project_memory", 3));
}

TEST(MemoryLayerRules, KindsLayersAndSensitivity) {
    EXPECT_EQ(memory_layers::kind_for("progress", "Ideas: no"), "work");
    EXPECT_EQ(memory_layers::kind_for("decision", " idea:x"), "idea");
    EXPECT_EQ(memory_layers::layer_for_category("decision"), "decision");
    EXPECT_EQ(memory_layers::layer_for_category("roadblock"), "project");
    EXPECT_EQ(memory_layers::layer_for_category("memory"), "fact");
    EXPECT_EQ(memory_layers::kind_for_slot("Work_Life:move"), "career");
    EXPECT_EQ(memory_layers::kind_for_slot(" HEALTH :x"), "health");
    EXPECT_EQ(memory_layers::kind_for_slot("misc:x"), std::nullopt);
    EXPECT_EQ(memory_layers::kind_for_slot(":x"), std::nullopt);
    EXPECT_EQ(memory_layers::sensitivity_for_kind("travel"), "personal");
    EXPECT_EQ(memory_layers::sensitivity_for_kind("finance"), "finance");
    EXPECT_EQ(memory_layers::sensitivity_for_kind("pref"), "normal");
}

TEST(MemoryLayerRules, DatesAndValidity) {
    EXPECT_EQ(memory_layers::civil_date(ymd(2024, 2, 29) + 3600), "2024-02-29");
    EXPECT_EQ(memory_layers::parse_ymd(" 2025-03-12 "), ymd(2025, 3, 13));
    EXPECT_EQ(memory_layers::parse_ymd("2025-02-31"), ymd(2025, 3, 4));  // carries into March, held through 3 March
    for (const char* bad : {"2025-13-01", "1969-12-31", "2025-1", "2025-01-00", "x-1-2", "2025--1", ""})
        EXPECT_EQ(memory_layers::parse_ymd(bad), std::nullopt) << bad;

    // Written on 20 December: 3 or 4 Jan of this year lies over 300 days back.
    const double written = ymd(2025, 12, 20);
    EXPECT_EQ(memory_layers::dates_in("away 3 or 4 Jan", written),
              (std::vector<double>{ymd(2026, 1, 3), ymd(2026, 1, 4)}));
    EXPECT_EQ(memory_layers::default_valid_until("travel", "Trip\naway 3 or 4 Jan", written),
              ymd(2026, 1, 4) + 129600);
    EXPECT_EQ(memory_layers::dates_in("12-15 MARCH and 40 may", written),
              (std::vector<double>{ymd(2025, 3, 12), ymd(2025, 3, 15)}));
    EXPECT_EQ(memory_layers::default_valid_until("plan", "no date", written), written + 30 * kDay);
    EXPECT_EQ(memory_layers::default_valid_until("work", "until 30 Dec", written), written + 14 * kDay);
    EXPECT_EQ(memory_layers::default_valid_until("fact", "30 Dec", written), std::nullopt);

    EXPECT_FALSE(memory_layers::is_live(100.0, std::nullopt, 0, 100));
    EXPECT_TRUE(memory_layers::is_live(std::nullopt, std::nullopt, 100, 100));
    EXPECT_FALSE(memory_layers::is_live(std::nullopt, 5, 0, 100));
}

TEST(MemoryLayerRules, SystemSlotsBelongToTheUserProject) {
    const std::optional<std::string> key = " SYSTEM:tz ";
    EXPECT_EQ(memory_layers::system_key_error(key, "fact", "normal", 1, 1), std::nullopt);
    EXPECT_TRUE(memory_layers::system_key_error(key, "fact", "normal", 2, 1)->starts_with(
        "a system: fact holds for every project"));
    EXPECT_TRUE(memory_layers::system_key_error(key, "fact", "normal", 1, std::nullopt));
    EXPECT_EQ(*memory_layers::system_key_error(key, "user", "normal", 1, 1),
              "a system: fact is read by every agent, so it cannot be in the user layer: use layer fact or decision");
    EXPECT_EQ(*memory_layers::system_key_error(key, "fact", "health", 1, 1),
              "a system: fact is read by every agent, so it cannot be health");
    EXPECT_EQ(memory_layers::system_key_error(std::string(":x"), "user", "secret", 9, 1), std::nullopt);
}

TEST_F(LayeredTable, SystemRowsAndWorkExpiry) {
    ASSERT_TRUE(m_conn.exec(
        "INSERT INTO project_memory (project_id, category, title, body, slot_key, created_at) VALUES "
        "(1, 'memory', 'tz', 'UTC', ' System:tz', 10),"
        "(1, 'memory', 'old', 'x', 'system:a', 10),"
        "(1, 'memory', 'mine', 'x', 'system:b', 10),"
        "(1, 'progress', 'w', 'x', NULL, 10);"
        "UPDATE project_memory SET superseded_by = 1 WHERE title = 'old';"
        "UPDATE project_memory SET layer = 'user' WHERE title = 'mine';"
        "UPDATE project_memory SET kind = 'work' WHERE title = 'w';"));
    auto rows = memory_layers::load_system_rows(m_conn, "project_memory", 1, 50);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].title, "tz");
    EXPECT_EQ(*memory_layers::expire_work_rows(m_conn, "project_memory"), 1);
    EXPECT_EQ(*memory_layers::expire_work_rows(m_conn, "project_memory"), 0);
    EXPECT_EQ(**m_conn.query_int("SELECT CAST(valid_until AS INTEGER) FROM project_memory WHERE title = 'w'"),
              10 + 14 * 86400);
}

// ---- keyed writes and links --------------------------------------------------

namespace {
memory_layers::KeyedFact fact(std::string title, std::optional<std::string> slot, std::string status = "confirmed") {
    memory_layers::KeyedFact f;
    f.project_id = 1;
    f.category = "memory";
    f.title = std::move(title);
    f.body = "b";
    f.layer = "user";
    f.status = std::move(status);
    f.slot_key = std::move(slot);
    return f;
}
}  // namespace

TEST_F(LayeredTable, KeyedWriteSupersedesTheSlotHolder) {
    const double t0 = ymd(2025, 5, 1);
    auto first = memory_layers::write_keyed(m_conn, "project_memory", fact("Reports", "pref:reports"), t0);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, memory_layers::WriteOutcome(memory_layers::Inserted{1}));

    // Same title under the held slot: the holder steps aside with a dated title.
    auto second = memory_layers::write_keyed(m_conn, "project_memory", fact("Reports", "pref:reports"), t0 + 10);
    EXPECT_EQ(*second, memory_layers::WriteOutcome(memory_layers::Replaced{2, 1}));
    EXPECT_EQ(dump(), fmt::format("1|Reports (until 2025-05-01, #1)|pref:reports|pref|confirmed|normal|{}|2|0\n"
                                  "2|Reports|pref:reports|pref|confirmed|normal|-1|0|1\n",
                                  t0 + 10));

    // A candidate never pushes out a confirmed holder; nothing changes.
    const auto before = dump();
    auto conflict =
        memory_layers::write_keyed(m_conn, "project_memory", fact("Other", "pref:reports", "candidate"), t0 + 20);
    EXPECT_EQ(*conflict, memory_layers::WriteOutcome(memory_layers::Conflict{2}));
    EXPECT_EQ(dump(), before);

    auto secret = fact("pin", std::nullopt);
    secret.kind = "secret";
    EXPECT_EQ(*memory_layers::write_keyed(m_conn, "project_memory", secret, t0),
              memory_layers::WriteOutcome(memory_layers::RefusedSecret{}));
    EXPECT_EQ(dump(), before);

    auto health = fact("pills", "health:meds");
    EXPECT_TRUE(memory_layers::write_keyed(m_conn, "project_memory", health, t0));
    EXPECT_EQ(**m_conn.query_text("SELECT sensitivity FROM project_memory WHERE title = 'pills'"), "health");
}

TEST_F(LayeredTable, KeyedWriteUpdatesAMatchingRowAndKeepsAnEarlierEnd) {
    const double t0 = ymd(2025, 5, 1);
    auto holder = fact("Holder", "place:home");
    holder.valid_until = t0 - 60;  // ended before the next write: never a holder
    ASSERT_TRUE(memory_layers::write_keyed(m_conn, "project_memory", holder, t0 - 100));
    auto live = fact("Live", "place:home");
    live.valid_until = t0 + 50;
    ASSERT_TRUE(memory_layers::write_keyed(m_conn, "project_memory", live, t0 - 50));
    ASSERT_TRUE(memory_layers::write_keyed(m_conn, "project_memory", fact("Elsewhere", std::nullopt), t0 - 50));

    // Same key as the un-slotted row: updated in place, and the live holder is superseded.
    auto out = memory_layers::write_keyed(m_conn, "project_memory", fact("Elsewhere", "place:home"), t0);
    EXPECT_EQ(*out, memory_layers::WriteOutcome(memory_layers::Replaced{3, 2}));
    EXPECT_EQ(**m_conn.query_int("SELECT COUNT(*) FROM project_memory"), 3);
    EXPECT_EQ(**m_conn.query_int("SELECT valid_until = ?1 FROM project_memory WHERE id = 2", t0), 1);
    EXPECT_EQ(**m_conn.query_int("SELECT superseded_by IS NULL FROM project_memory WHERE id = 1"), 1);

    // A link whose newer row began after the older one ended keeps the earlier end.
    ASSERT_TRUE(memory_layers::apply_link(m_conn, "project_memory", 1, 3));
    EXPECT_EQ(**m_conn.query_int("SELECT valid_until = ?1 FROM project_memory WHERE id = 1", t0 - 60), 1);
}

TEST_F(LayeredTable, LinksAreDecidedAndApplied) {
    const double t0 = ymd(2025, 5, 1);
    for (auto title : {"Languages", "English only", "French too"})
        ASSERT_TRUE(memory_layers::write_keyed(m_conn, "project_memory", fact(title, std::nullopt), t0));

    using memory_layers::decide_link;
    EXPECT_EQ(decide_link(m_conn, "project_memory", 1, 1, "replaces", {}, t0, {}, true, 7).error(),
              "a row cannot be linked to itself");
    EXPECT_EQ(decide_link(m_conn, "project_memory", 1, 2, "merges", {}, t0, {}, true, 7).error(),
              "unknown link kind 'merges' (replaces|answered_by|replaces_part)");
    EXPECT_EQ(decide_link(m_conn, "project_memory", 1, 2, "replaces_part", std::string("  "), t0, {}, true, 7).error(),
              "replaces_part needs `part` (which part of the older fact is replaced, e.g. \"English\")");

    EXPECT_TRUE(memory_layers::propose_link(m_conn, 1, 2, "replaces_part", std::string("English"), 0.9f, t0));
    EXPECT_FALSE(memory_layers::propose_link(m_conn, 1, 2, "replaces_part", std::string("English"), 0.9f, t0));
    EXPECT_EQ(*decide_link(m_conn, "project_memory", 1, 2, "replaces_part", std::string(" English "), t0 + 1, 2, true, 7),
              memory_layers::LinkDecision(memory_layers::Partial{2, 1}));
    EXPECT_EQ(*decide_link(m_conn, "project_memory", 1, 2, "replaces_part", std::string("English"), t0 + 2, 2, true, 7),
              memory_layers::LinkDecision(memory_layers::Partial{2, 1}));
    EXPECT_EQ(memory_layers::partly_replaced_ids(m_conn), (std::set<int64_t>{1}));
    EXPECT_EQ(*decide_link(m_conn, "project_memory", 1, 3, "replaces_part", std::string("French"), t0 + 3, 2, true, 7),
              memory_layers::LinkDecision(memory_layers::Superseded{1, 3}));
    EXPECT_EQ(**m_conn.query_int("SELECT superseded_by FROM project_memory WHERE id = 1"), 3);

    EXPECT_EQ(*decide_link(m_conn, "project_memory", 2, 3, "answered_by", {}, t0, {}, true, 7),
              memory_layers::LinkDecision(memory_layers::Answered{}));
    EXPECT_EQ(*decide_link(m_conn, "project_memory", 2, 3, "replaces", {}, t0, {}, false, 7),
              memory_layers::LinkDecision(memory_layers::Rejected{}));
    // A newer row that does not exist: the decision is recorded, no row changes.
    EXPECT_EQ(*decide_link(m_conn, "project_memory", 2, 99, "replaces", {}, t0, {}, true, 7),
              memory_layers::LinkDecision(memory_layers::Superseded{2, 99}));
    EXPECT_FALSE(m_conn.query_int("SELECT superseded_by FROM project_memory WHERE id = 2")->has_value());
    EXPECT_EQ(**m_conn.query_int("SELECT COUNT(*) FROM memory_links WHERE newer_id = 99 AND status = 'accepted'"), 1);
}

TEST_F(LayeredTable, GoalDoneNotesShareTheGoalSlot) {
    const double t0 = ymd(2025, 5, 1);
    auto first = memory_layers::note_goal_done(m_conn, "project_memory", 1, 7, "Ship   the\nbeta", "tests pass", t0, 4);
    EXPECT_EQ(*first, memory_layers::WriteOutcome(memory_layers::Inserted{1}));
    EXPECT_EQ(**m_conn.query_text("SELECT title || '|' || body || '|' || slot_key || '|' || source_ref || '|' || "
                                  "layer || '|' || origin || '|' || written_by FROM project_memory"),
              "G-7 done: Ship the beta|G-7 done (2025-05-01): Ship the beta. Evidence: tests pass|goal:G-7|goal:7|"
              "project|agent_result|4");
    auto again = memory_layers::note_goal_done(m_conn, "project_memory", 1, 7, "Ship the beta", "again", t0 + 1, 4);
    EXPECT_EQ(*again, memory_layers::WriteOutcome(memory_layers::Replaced{2, 1}));
}

TEST(MemoryLinkProposers, SimilarityGroupsAndChoices) {
    using memory_layers::LinkCandidate;
    auto row = [](int64_t id, double from, std::vector<float> e, std::string status = "confirmed",
                  std::string title = "t", std::string body = "b") {
        return LinkCandidate{id, 1, from, std::move(status), std::move(title), std::move(body), std::move(e), "fact", ""};
    };
    // 0.88 exactly (0.6*0.8 + 0.8*0.5 in binary: check the float sum itself).
    const std::vector<float> a{0.6f, 0.8f}, b{0.8f, 0.5f};
    const float edge = 0.6f * 0.8f + 0.8f * 0.5f;
    auto out = memory_layers::propose_links({row(1, 1, a), row(2, 2, b)});
    EXPECT_EQ(out.empty(), !(edge > 0.88f));
    out = memory_layers::propose_links(
        {row(2, 2, {1, 0}, "candidate"), row(1, 1, {1, 0}, "candidate"), row(4, 4, {}), row(3, 3, {1, 0})});
    EXPECT_EQ(out, (std::vector<memory_layers::LinkProposal>{{1, 2, 1.0f, false}, {2, 3, 1.0f, true}}));
    // A candidate after a confirmed row is skipped, not compared; other groups never meet.
    auto other = row(5, 1.5, {1, 0});
    other.group_b = "pref:x";
    out = memory_layers::propose_links(
        {row(1, 1, {1, 0}), other, row(2, 2, {1, 0}, "candidate"), row(3, 3, {1, 0})});
    EXPECT_EQ(out, (std::vector<memory_layers::LinkProposal>{{1, 3, 1.0f, true}, {2, 3, 1.0f, true}}));

    EXPECT_EQ(memory_layers::propose_slot_replacements(
                  {{"pref:a", 5, 1, 10}, {"pref:a", 4, 1, 20}, {"pref:a", 3, 1, 10}, {std::nullopt, 1, 1, 0},
                   {"pref:b", 2, 1, 0}}),
              (std::vector<std::pair<int64_t, int64_t>>{{3, 4}, {5, 4}}));

    auto decisions = memory_layers::propose_decision_replacements(
        {row(1, 0, {1, 0}, "confirmed", "Database engine", "postgres"),
         row(2, 10, {1, 0}, "confirmed", "Database engines", "we switched to sqlite"),
         row(3, 50 * 86400.0, {1, 0}, "confirmed", "database", "picked")});
    EXPECT_EQ(decisions, (std::vector<memory_layers::LinkProposal>{{1, 2, 1.0f, true}}));

    EXPECT_TRUE(memory_layers::says_choice("We are NOT using it anymore"));
    EXPECT_FALSE(memory_layers::says_choice("picking a name"));
    EXPECT_EQ(memory_layers::topic_words("Users picked Voices2 and classes, with brek"),
              (std::set<std::string>{"voice", "classe"}));
}

// ---- read access -------------------------------------------------------------

TEST(MemoryAccess, ReaderAndRowDecideTheView) {
    using memory_layers::Access;
    using memory_layers::Reader;
    struct Case {
        Reader reader;
        int64_t reader_project;
        memory_layers::RowView row;
        int64_t user_project;
        Access access, tool;
    };
    const Case cases[] = {
        {Reader::TopManager, 1, {"fact", "fact", "secret", 1, {}}, 1, Access::NotReadable, Access::NotReadable},
        {Reader::TopManager, 1, {"user", "health", "health", 1, {}}, 1, Access::Sensitive, Access::Sensitive},
        {Reader::TopManager, 1, {"user", "place", "personal", 1, {}}, 1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"user", "pref", "normal", 1, {}}, 1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"user", "place", "personal", 1, {}}, 1, Access::NotReadable, Access::NotReadable},
        {Reader::Engineer, 5, {"user", "fact", "normal", 1, "work:hours"}, 1, Access::Open, Access::Open},
        {Reader::ProjectManager, 5, {"user", "travel", "personal", 1, {}}, 1, Access::AvailabilityOnly,
         Access::AvailabilityOnly},
        {Reader::ProjectManager, 5, {"user", "person", "personal", 1, {}}, 1, Access::NotReadable,
         Access::NotReadable},
        {Reader::ProjectManager, 5, {"fact", "fact", "normal", 7, {}}, 1, Access::NotReadable, Access::Open},
        {Reader::ProjectManager, 5, {"fact", "plan", "personal", 7, {}}, 1, Access::NotReadable, Access::NotReadable},
        {Reader::Engineer, 5, {"fact", "fact", "normal", 1, "system:tz"}, 1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"fact", "fact", "normal", 1, {}}, 1, Access::NotReadable, Access::NotReadable},
        {Reader::Engineer, 5, {"decision", "decision", "normal", 1, {}}, 1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"project", "summary", "normal", 7, {}}, 1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"fact", "fact", "finance", 5, {}}, 1, Access::Sensitive, Access::Sensitive},
        // The user project unknown: own rows by step 2, all else by step 4.
        {Reader::Engineer, 5, {"user", "place", "personal", 5, {}}, -1, Access::Open, Access::Open},
        {Reader::Engineer, 5, {"user", "pref", "normal", 6, {}}, -1, Access::NotReadable, Access::Open},
        // The top Manager's own project is the user project: a project Manager naming it gains nothing.
        {Reader::ProjectManager, 1, {"user", "health", "health", 1, {}}, 1, Access::NotReadable,
         Access::NotReadable},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(memory_layers::access(c.reader, c.reader_project, c.row, c.user_project), c.access);
        EXPECT_EQ(memory_layers::tool_access(c.reader, c.reader_project, c.row, c.user_project), c.tool);
    }
}
