// Splitting multi-fact rows, ranking rows for a query, personal labels with
// the backfill, and mirrors with the operator-memory import, on a real
// in-memory memory table.

#include "memory_layers/keyed.h"
#include "memory_layers/memory_layers.h"
#include "memory_layers/mirror.h"
#include "memory_layers/personal.h"
#include "memory_layers/rank.h"
#include "memory_layers/split.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace brek;
using namespace brek::memory_layers;

namespace {

constexpr double kDay = 86400;
// 2025-01-01 00:00 UTC.
constexpr double kJan1 = 1735689600;

class MemoryTable : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = sql::Connection::open_memory();
        ASSERT_TRUE(conn);
        m_conn = std::move(*conn);
        ASSERT_TRUE(m_conn.exec(
            "CREATE TABLE project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
            "category TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, embedding BLOB, "
            "created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);"
            "CREATE UNIQUE INDEX idx_project_memory_key ON project_memory(project_id, category, title);"));
        ASSERT_TRUE(migrate(m_conn, "project_memory"));
    }
    std::string rows() {
        auto stmt = m_conn.prepare(
            "SELECT id, title, COALESCE(layer,'-'), COALESCE(kind,'-'), status, sensitivity, COALESCE(valid_until,-1), "
            "COALESCE(superseded_by,0), COALESCE(source_ref,'-'), embedding IS NULL FROM project_memory ORDER BY id");
        std::string out;
        while (*stmt->step())
            out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", stmt->int64(0), stmt->text(1), stmt->text(2),
                               stmt->text(3), stmt->text(4), stmt->text(5), stmt->real(6), stmt->int64(7),
                               stmt->text(8), stmt->int64(9) ? "novec" : "vec");
        return out;
    }
    sql::Connection m_conn;
};

}  // namespace

TEST(MemorySplit, SegmentsTitlesAndGuesses) {
    EXPECT_EQ(title_items("Prefs: short reports; no calls, dark mode"), 3u);
    EXPECT_EQ(title_items("No colon here, at all"), 1u);
    EXPECT_EQ(title_items("Prefs: ;, "), 1u);
    EXPECT_TRUE(multi_fact("Prefs: short reports; no calls, dark mode", "x"));
    EXPECT_TRUE(multi_fact("Rules", "1) use tabs 2) keep logs"));
    EXPECT_FALSE(multi_fact("Rules", "1) use tabs"));

    struct Case {
        std::string text;
        std::vector<std::string> segments;
    };
    for (const auto& c : std::vector<Case>{
             {"We met Dr. Smith at 5 p.m. at the office today. Then we agreed on the release plan.",
              {"We met Dr. Smith at 5 p.m. at the office today.", "Then we agreed on the release plan."}},
             {"Version 2.5. next step", {"Version 2.5. next step"}},
             {"We agreed. Ship it.", {"We agreed. Ship it."}},
             {"Lists etc. are fine here. Ends with a dot. - then a dash", {"Lists etc. are fine here.",
                                                                            "Ends with a dot. - then a dash"}},
             {"12 March 2025: the first thing we settled upon. The second thing we settled on today.",
              {"the first thing we settled upon.", "The second thing we settled on today."}},
             {"Preamble first point is long enough 2) second point is also long enough",
              {"Preamble first point is long enough", "2) second point is also long enough"}},
             {"   ", {}},
         })
        EXPECT_EQ(fact_segments(c.text), c.segments) << c.text;

    EXPECT_EQ(slot_guess("pref", "Dark mode in all apps"), "pref:dark-mode");
    EXPECT_EQ(slot_guess("pref", "The user and I: go"), "pref:fact");
    EXPECT_EQ(slot_guess("decision", "Postgres"), "decision:postgres");

    const auto parts = split_proposal("Decisions of the week", "3 March 2025: We use Postgres for the store. "
                                      "We deploy on Fridays only from now on.", "decision");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (SplitPart{"decision:use-postgres", "We use Postgres for the store.",
                                   "3 March 2025: We use Postgres for the store. (split from \"Decisions of the week\")"}));
    EXPECT_EQ(parts[1].slot_key, "decision:deploy-fridays");
}

TEST_F(MemoryTable, ApplyingASplitClosesTheRowByItsLastPart) {
    ASSERT_TRUE(m_conn.exec("INSERT INTO project_memory (project_id, category, title, body, created_at, layer, kind) "
                            "VALUES (4, 'memory', 'Prefs', 'a. b. c', 100, 'fact', 'fact')"));
    const std::vector<SplitPart> three = {{"fact:a", "A", "a"}, {"fact:b", "B", "b"}, {"fact:c", "C", "c"}};
    EXPECT_EQ(apply_split(m_conn, "project_memory", 1, {three[0]}, 9, kJan1).error(), "a split needs at least two parts");
    EXPECT_EQ(apply_split(m_conn, "project_memory", 77, three, 9, kJan1).error(), "no memory #77");
    auto ids = apply_split(m_conn, "project_memory", 1, three, 9, kJan1);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<int64_t>{2, 3, 4}));
    // The parts start when the split row did, and the split row ends there.
    EXPECT_EQ(rows(), "1|Prefs|fact|fact|confirmed|normal|100|4|-|novec\n"
                      "2|A|fact|fact|confirmed|normal|-1|0|split:1|novec\n"
                      "3|B|fact|fact|confirmed|normal|-1|0|split:1|novec\n"
                      "4|C|fact|fact|confirmed|normal|-1|0|split:1|novec\n");
    auto parts = m_conn.prepare("SELECT group_concat(part, ',') FROM memory_links WHERE older_id = 1 AND status = "
                                "'accepted' AND kind = 'replaces_part' ORDER BY id");
    ASSERT_TRUE(*parts->step());
    EXPECT_EQ(parts->text(0), "part 1,part 2,part 3");

    // A secret row stops at its first part and writes nothing of it.
    ASSERT_TRUE(m_conn.exec("INSERT INTO project_memory (project_id, category, title, body, layer, kind, sensitivity) "
                            "VALUES (4, 'memory', 'Keys', 'x', 'fact', 'secret', 'secret')"));
    EXPECT_EQ(apply_split(m_conn, "project_memory", 5, three, 9, kJan1).error(), "a part looks like a secret; not written");
    EXPECT_EQ(*m_conn.query_int("SELECT COUNT(*) FROM project_memory"), 5);
}

TEST(MemoryRank, ScoresFollowKindAgeStatusAndSlot) {
    const double now = kJan1 + 100 * kDay;
    auto row = [&](int64_t id, std::string kind, double age_days, std::string status = "confirmed") {
        RankRow r;
        r.id = id;
        r.kind = std::move(kind);
        r.status = std::move(status);
        r.valid_from = now - age_days * kDay;
        r.similarity = 0.5f;
        return r;
    };
    auto score_of = [&](const RankRow& r, const std::vector<std::string>& asked, bool history = false) {
        const auto ranked = rank({r}, asked, history, now);
        return ranked.empty() ? -1.0f : ranked[0].first;
    };
    EXPECT_NEAR(score_of(row(1, "work", 14), {}), 0.9 * 0.9 * 0.5, 1e-5);
    EXPECT_NEAR(score_of(row(1, "work", 14), query_intents("what's the status of the build?")), 0.9 * 1.08 * 0.5, 1e-5);
    EXPECT_NEAR(score_of(row(1, "rule", 4000), {}), 0.5, 1e-6);
    EXPECT_NEAR(score_of(row(1, "summary", 2), {}), 0.9 * 0.5, 1e-5);
    EXPECT_NEAR(score_of(row(1, "fact", 0, "candidate"), {}), 0.9 * 0.5, 1e-6);
    EXPECT_NEAR(score_of(row(1, "fact", 0, "partly_replaced"), {}), 0.85 * 0.5, 1e-6);
    EXPECT_NEAR(score_of(row(1, "decision", 0), {"rule"}), 1.08 * 0.5, 1e-6);
    // A future start counts as age 0 with history; without it the row is not live.
    EXPECT_NEAR(score_of(row(1, "fact", -3), {}, true), 0.5, 1e-6);
    EXPECT_EQ(score_of(row(1, "fact", -3), {}), -1.0f);
    auto gone = row(2, "fact", 1);
    gone.superseded_by = 3;
    EXPECT_EQ(score_of(gone, {}), -1.0f);
    EXPECT_GT(score_of(gone, {}, true), 0);
    // Equal scores: the larger id first; the bonus adds outside the factors.
    auto bonus = row(1, "fact", 0);
    bonus.bonus = 0.06f;
    const auto ranked = rank({row(5, "fact", 0), row(9, "fact", 0), bonus}, {}, false, now);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].second.id, 1);
    EXPECT_EQ(ranked[1].second.id, 9);
    EXPECT_EQ(ranked[2].second.id, 5);
}

TEST(MemoryRank, QuestionsAndKeywords) {
    EXPECT_EQ(query_intents("any flights or travel this month?"), (std::vector<std::string>{"travel", "plan"}));
    EXPECT_TRUE(query_intents("tell me something").empty());
    EXPECT_TRUE(asks_history("what did we use before?"));
    EXPECT_TRUE(asks_history("plan on 12 mar"));
    EXPECT_FALSE(asks_history("before we start, the plan"));
    EXPECT_TRUE(asks_shipped("what shipped this week"));
    EXPECT_FALSE(asks_shipped("what shipped"));
    EXPECT_FLOAT_EQ(keyword_overlap("what is the user doing with this", "anything"), 0.0f);
    EXPECT_FLOAT_EQ(keyword_overlap("postgres deploy window", "Deploy on Fridays\nPostgres 16"), 2.0f / 3.0f);
    EXPECT_TRUE(slot_matches(std::string("travel:next"), "travel:*"));
    EXPECT_FALSE(slot_matches(std::string("travel:next"), "travel:"));
    EXPECT_FALSE(slot_matches(std::nullopt, "travel:*"));
    EXPECT_FLOAT_EQ(system_row_offset(1, std::string(" System:tz"), 2, 1), 0.02f);
    EXPECT_FLOAT_EQ(system_row_offset(1, std::string("system:tz"), 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(system_row_offset(1, std::string("system:tz"), 2, -1), 0.0f);
}

TEST_F(MemoryTable, ShippedViewCountsBeatsAndProjects) {
    ASSERT_TRUE(m_conn.exec("CREATE TABLE cs_projects (id INTEGER PRIMARY KEY, name TEXT);"
                            "CREATE TABLE cs_journal (id INTEGER PRIMARY KEY, project_id INTEGER, headline TEXT, "
                            "tag TEXT, created_at REAL);"));
    const double now = kJan1 + 10 * kDay;
    EXPECT_EQ(*shipped_view(m_conn, 10, now),
              "[shipped view] 0 shipped beats in 0 projects in the last 7 days (journal action:\"list\" "
              "tag:\"shipped\"):\n");
    ASSERT_TRUE(m_conn.exec("INSERT INTO cs_projects VALUES (1, 'app')"));
    ASSERT_TRUE(m_conn.execute("INSERT INTO cs_journal VALUES (5, 1, ?1, 'shipped', ?2), (6, 9, 'Old', 'shipped', ?3), "
                               "(7, 1, 'Note', 'note', ?2), (8, 9, 'Voice', 'shipped', ?4)",
                               std::string(120, 'h'), now - kDay, now - 8 * kDay, now - 2 * kDay));
    EXPECT_EQ(*shipped_view(m_conn, 1, now),
              "[shipped view] 2 shipped beats in 2 projects in the last 7 days (journal action:\"list\" "
              "tag:\"shipped\"):\n- app (2025-01-10): " + std::string(110, 'h') + " (journal #5)\n");
}

TEST(MemoryPersonal, ClassesAndLabels) {
    struct Case {
        std::string text;
        std::optional<std::string> kind;
    };
    for (const auto& c : std::vector<Case>{{"I prefer short reports", "pref"},
                                           {"Prefer tabs over spaces", std::nullopt},
                                           {"My password is in the vault", "secret"},
                                           {"Flight to Delhi on 12 Jan", "travel"},
                                           {"Blood test results next week, then the flight", "health"},
                                           {"Goals for this month: ship voice", std::nullopt},
                                           {"My goals for this month: ship voice", "plan"},
                                           {"Their daughter starts school", "person"}})
        EXPECT_EQ(classify_personal(c.text), c.kind) << c.text;

    const auto pref = labels_for("memory", "I prefer short reports", "", true, kJan1);
    EXPECT_EQ(std::tie(pref.layer, pref.kind, pref.sensitivity), std::tie("user", "pref", "normal"));
    const auto elsewhere = labels_for("memory", "I prefer short reports", "", false, kJan1);
    EXPECT_EQ(std::tie(elsewhere.layer, elsewhere.kind), std::tie("fact", "fact"));
    const auto flight = labels_for("memory", "Flight to Delhi on 12 Jan", "", true, kJan1);
    EXPECT_EQ(std::tie(flight.layer, flight.kind, flight.sensitivity), std::tie("user", "travel", "personal"));
    EXPECT_EQ(flight.valid_until, kJan1 + 11 * kDay + 129600);
    const auto late = labels_for("memory", "Flight to Delhi on 12 Jan", "", true, kJan1 + 19 * kDay);
    EXPECT_EQ(late.valid_until, kJan1 + 19 * kDay + 14 * kDay);
}

TEST_F(MemoryTable, BackfillLabelsEachRowOnceInOneTransaction) {
    ASSERT_TRUE(m_conn.execute(
        "INSERT INTO project_memory (project_id, category, title, body, created_at) VALUES "
        "(1, 'memory', 'Note', 'My password is in the vault', ?1), (1, 'memory', 'Pref', 'I prefer short reports', ?1),"
        "(2, 'progress', 'Build', 'green', ?1), (2, 'memory', 'Pref', 'I prefer short reports', ?1)",
        kJan1));
    ASSERT_TRUE(m_conn.exec("UPDATE project_memory SET layer = NULL"));
    auto counts = backfill(m_conn, "project_memory", {1});
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, (BackfillCounts{4, 2, 1, 1}));
    EXPECT_EQ(rows(), fmt::format("1|Note|user|secret|confirmed|secret|-1|0|-|novec\n"
                                  "2|Pref|user|pref|confirmed|normal|-1|0|-|novec\n"
                                  "3|Build|project|work|confirmed|normal|{}|0|-|novec\n"
                                  "4|Pref|fact|fact|confirmed|normal|-1|0|-|novec\n",
                                  kJan1 + 14 * kDay));
    EXPECT_EQ(*backfill(m_conn, "project_memory", {1}), BackfillCounts{});
}

TEST(MemoryMirrorItems, BulletsFilesAndSecrets) {
    const std::string md = "# Rules\n- Always run the whole suite before a commit\n- Keep the changelog in order, "
                           "newest first\n- The api_key for staging lives in the vault folder\n"
                           "  and never in the repo itself\n- short one\n- Prefer small commits with clear messages\n";
    EXPECT_EQ(split_bullets(md).size(), 4u);
    auto items = claude_md_items("project", md, 5);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].source_ref, "claudemd:project#0");
    EXPECT_EQ(items[2].source_ref, "claudemd:project#3");
    EXPECT_EQ(items[0].title, "[CLAUDE.md project] Always run the whole suite before a commit");
    EXPECT_EQ(std::tie(items[0].layer, items[0].kind, items[0].status), std::tie("fact", "rule", "confirmed"));
    // Without usable bullets the long paragraphs stand in, less headings and tables.
    EXPECT_EQ(split_bullets("# Title here that is long enough to count\n\n- short\n\nA paragraph that runs past "
                            "forty characters,\n   over two lines.\n\n| a | table row that is long enough |"),
              (std::vector<std::string>{"A paragraph that runs past forty characters, over two lines."}));

    for (const char* secret : {"the PASSWD is x", "api-key here", "Api Key: 3", "-----BEGIN RSA PRIVATE KEY-----",
                               "otp 1234", "the pin is 12"})
        EXPECT_TRUE(looks_secret(secret)) << secret;
    EXPECT_FALSE(looks_secret("pinning the otpauth dependency"));

    const auto feedback = automem_item_with("no-force-push", "---\ntype: feedback\ndescription: \"Never force push\"\n---\n"
                                            "Ask first.\n", false, false, 7);
    ASSERT_TRUE(feedback);
    EXPECT_EQ(*feedback, (MirrorItem{"automem:no-force-push", "[auto-memory] no force push", "Never force push\n\nAsk first.",
                                     "fact", "rule", "confirmed", 7}));
    const auto user = automem_item_with("travel", "---\ntype: user\n---\nI fly to Lisbon on 3 May", true, false, 7);
    EXPECT_EQ(std::tie(user->layer, user->kind, user->status), std::tie("user", "travel", "confirmed"));
    EXPECT_EQ(automem_item_with("notes", "plain text", false, false, 7)->status, "candidate");
    EXPECT_FALSE(automem_item_with("MEMORY", "index", false, true, 7));
    EXPECT_FALSE(automem_item_with("keys", "my password: hunter2", false, true, 7));
    EXPECT_FALSE(automem_item_with("empty", "---\ntype: user\n---\n  ", false, true, 7));

    const std::string bullets = "- Next: the voice floor needs a second look\n- My daughter starts at the new school in May\n";
    auto handover = handover_items({{"handover-2025-03-01.md", bullets, 9}, {"Handover-2025-03-12.md", bullets, 1},
                                    {"notes-handover.md", bullets, 20}},
                                   true);
    ASSERT_EQ(handover.size(), 2u);
    EXPECT_EQ(handover[0].source_ref, "handover:Handover-2025-03-12#0");
    EXPECT_EQ(std::tie(handover[1].layer, handover[1].kind, handover[1].status), std::tie("user", "person", "candidate"));
    EXPECT_EQ(handover_items({{"HANDOVER.MD", bullets, 1}}, false)[0].source_ref, "handover:#0");

    EXPECT_EQ(claude_memory_dir("/home/me", "/Users/me/my.app//"), "/home/me/.claude/projects/-Users-me-my-app/memory");
}

TEST_F(MemoryTable, MirrorPassInsertsUpdatesAndEnds) {
    auto item = [](int i, std::string body) {
        return MirrorItem{fmt::format("claudemd:project#{}", i), fmt::format("T{}", i), std::move(body), "fact", "rule",
                          "confirmed", 3};
    };
    EXPECT_EQ(*sync_mirror(m_conn, "project_memory", 1, "claudemd:", {item(0, "a"), item(1, "b"), item(3, "d")}, kJan1),
              (MirrorStats{3, 0, 0}));
    ASSERT_TRUE(m_conn.exec("UPDATE project_memory SET embedding = x'00' "));
    // The key line is gone: #3 is now #2; #0 changed its text.
    EXPECT_EQ(*sync_mirror(m_conn, "project_memory", 1, "claudemd:", {item(0, "a2"), item(1, "b"), item(2, "d")},
                           kJan1 + 1),
              (MirrorStats{1, 1, 1}));
    EXPECT_EQ(rows(), fmt::format("1|T0|fact|rule|confirmed|normal|-1|0|claudemd:project#0|novec\n"
                                  "2|T1|fact|rule|confirmed|normal|-1|0|claudemd:project#1|vec\n"
                                  "3|T3|fact|rule|confirmed|normal|{}|0|claudemd:project#3|vec\n"
                                  "4|T2|fact|rule|confirmed|normal|-1|0|claudemd:project#2|novec\n",
                                  kJan1 + 1));
    // Other prefixes are untouched; an ended row whose item comes back unchanged stays ended.
    EXPECT_EQ(*sync_mirror(m_conn, "project_memory", 1, "rule:", {item(3, "d")}, kJan1 + 2), MirrorStats{});
    EXPECT_EQ(*sync_mirror(m_conn, "project_memory", 1, "claudemd:", {item(3, "d")}, kJan1 + 2), (MirrorStats{0, 0, 3}));
    EXPECT_EQ(*m_conn.query_int("SELECT COUNT(*) FROM project_memory WHERE valid_until IS NULL"), 0);

    auto missing = rows_missing_embedding(m_conn, "project_memory", 1, 2);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->size(), 2u);
    EXPECT_EQ((*missing)[0].id, 1);
    EXPECT_EQ((*missing)[1].id, 4);
}

TEST_F(MemoryTable, OperatorMemoryIsImportedOnce) {
    EXPECT_EQ(*import_ltm(m_conn, "project_memory", 1), LtmImport{});
    ASSERT_TRUE(m_conn.exec("CREATE TABLE operator_memory (key TEXT, category TEXT, value TEXT, created_at REAL)"));
    ASSERT_TRUE(m_conn.execute("INSERT INTO operator_memory VALUES ('trip', 'brain', 'Flight to Delhi on 12 Jan', ?1), "
                               "('wifi', 'brain', 'the password is hunter2', ?1), ('style', 'preference', 'Short', ?1)",
                               kJan1));
    EXPECT_EQ(*import_ltm(m_conn, "project_memory", 1), (LtmImport{2, 1}));
    EXPECT_EQ(rows(), fmt::format("1|ltm: trip|user|travel|candidate|personal|{}|0|ltm:brain/trip|novec\n"
                                  "2|ltm: style|user|fact|candidate|normal|-1|0|ltm:preference/style|novec\n",
                                  kJan1 + 11 * kDay + 129600));
    EXPECT_EQ(*import_ltm(m_conn, "project_memory", 1), (LtmImport{0, 1}));
}
