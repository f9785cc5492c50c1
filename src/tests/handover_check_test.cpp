// Unwritten facts, the handover audit, the incoming Manager's brief and the
// core brief.

#include "base/paths.h"
#include "capture_flagger/capture_flagger.h"
#include "core_brief/core_brief.h"
#include "handover_check/handover_check.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace brek {
namespace {

using capture_flagger::CaptureFlag;
using handover_check::CheckState;

TEST(CaptureFlagger, UserTextKeepsOnlyTheUsersOwnWords) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  12345678  ", "12345678"},
        {" 1234567 ", std::nullopt},
        {std::string(2001, 'a'), std::nullopt},
        {std::string(2000, 'a'), std::string(2000, 'a')},
        {"[voice:transcript]  I prefer dark mode ", "I prefer dark mode"},
        {"[mesh:ios/user-phone 3] I'm flying Monday", "I'm flying Monday"},
        {"[mesh:ios/user-phone no close", std::nullopt},
        {"[mesh:ios/user-phone]   ", std::nullopt},
        {"<system-reminder> from now on", std::nullopt},
        {"[from: eng] from now on", std::nullopt},
        {"Caveat: the messages below", std::nullopt},
        {"Read the file please", std::nullopt},
        {"Base directory for this skill", std::nullopt},
        {"[brek] The user is now on the phone\n  Let's go with option B ", "Let's go with option B"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(capture_flagger::user_text(in), want) << in;

    EXPECT_EQ(capture_flagger::flags("From now on ALWAYS ask me first"), std::vector<CaptureFlag>{CaptureFlag::Decision});
    EXPECT_EQ(capture_flagger::flags("my daughter is ill"), std::vector<CaptureFlag>{CaptureFlag::Fact});
    EXPECT_EQ(capture_flagger::flags("I prefer trains since I'm flying less"),
              (std::vector<CaptureFlag>{CaptureFlag::Decision, CaptureFlag::Fact}));
    EXPECT_TRUE(capture_flagger::flags("run the tests").empty());
}

TEST(CaptureFlagger, WrittenMeansCloseInTimeAndMeaning) {
    const std::vector<float> v{1, 0};
    const double t = 100000;
    const std::vector<std::pair<capture_flagger::MemoryVector, bool>> cases = {
        {{t - 600, {0.9f, 0.1f}}, true},     // ten minutes before
        {{t - 960, {0.9f, 0.1f}}, false},    // sixteen minutes before
        {{t + 5 * 3600, {0.9f, 0.1f}}, true},
        {{t + 6 * 3600 + 1, {1, 0}}, false},
        {{t, {0.8f, 0.6f}}, false},           // not similar enough
        {{t, {1, 0, 0}}, false},              // another length
    };
    for (const auto& [row, want] : cases) EXPECT_EQ(capture_flagger::written(v, {row}, t), want) << row.first - t;
    EXPECT_FALSE(capture_flagger::written({}, {{t, {1, 0}}}, t));
    EXPECT_FLOAT_EQ(capture_flagger::top3_mean(v, {{1, 0}, {0.5f, 0}, {0, 1}, {0.2f, 0}}), 1.7f / 3);
    EXPECT_FLOAT_EQ(capture_flagger::top3_mean(v, {}), 0);
}

class Memory : public ::testing::Test {
protected:
    void SetUp() override {
        exec("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/p/app', 'app'), "
             "(2, 'local', '/home/manager', NULL), (3, 'local', '/p/web', 'web');"
             "INSERT INTO cs_agent_sessions (id, machine_id, project_id, tmux_name, role, created_at) VALUES "
             "(1, 'local', 1, 'mgr', 'manager', 0)");
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(memory_layers::migrate(rw->conn(), "cs_project_memory"));
    }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    int64_t turn(std::string content, double at, std::optional<std::vector<float>> stored = {}) {
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(rw->conn().execute(
            "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (1, ?1, 'human', ?2, ?3)", ++m_seq,
            content, at));
        const auto id = rw->conn().last_insert_rowid();
        if (stored)
            EXPECT_TRUE(rw->conn().execute(
                "INSERT INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES (?1, 'm', 2, ?2)", id,
                sql::Blob{std::as_bytes(std::span(*stored)).size() ? std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(stored->data()), stored->size() * 4)
                                                                    : std::span<const uint8_t>()}));
        return id;
    }
    int64_t memory(int64_t project, std::string title, double at, std::optional<std::vector<float>> v = {},
                   std::string layer = "decision", std::optional<std::string> key = {}) {
        auto rw = session_log::shared_rw();
        std::optional<sql::Blob> blob;
        if (v) blob = sql::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v->data()), v->size() * 4)};
        EXPECT_TRUE(rw->conn().execute(
            "INSERT INTO cs_project_memory (project_id, category, title, body, embedding, created_at, updated_at, layer, "
            "slot_key) VALUES (?1, 'note', ?2, 'b', ?3, ?4, ?4, ?5, ?6)",
            project, title, blob, at, layer, key));
        return rw->conn().last_insert_rowid();
    }
    int m_seq = 0;
};

// Reference sentences lean durable or transient; everything else is looked up.
capture_flagger::Embed fake_embed(std::map<std::string, std::vector<float>> known) {
    return [known](const std::string& text) -> std::optional<std::vector<float>> {
        if (auto it = known.find(text); it != known.end()) return it->second;
        if (text.starts_with("I like this style") || text.starts_with("I prefer the white") ||
            text.starts_with("Let's go with") || text.starts_with("From now on") || text.starts_with("Never use") ||
            text.starts_with("I'm flying") || text.starts_with("My daughter") || text.starts_with("The pricing") ||
            text.starts_with("I don't like") || text.starts_with("Use an A100") || text.starts_with("I have a second") ||
            text.starts_with("The pill") || text.starts_with("I'm thinking") || text.starts_with("Keep the image"))
            return std::vector<float>{1, 0, 0};
        return std::vector<float>{0, 1, 0};
    };
}

TEST_F(Memory, UnwrittenTurnsBecomeProposals) {
    const double t = 1'000'000;
    const auto written_turn = turn("From now on always use tabs", t);
    const auto durable = turn("I prefer the dark theme for every page", t + 10);
    const auto transient = turn("Let's go with whatever, check the logs", t + 20);
    turn("run the tests now please", t + 30);  // no pattern
    const auto stored = turn("my wife booked the hotel", t + 40, std::vector<float>{0.8f, 0.6f, 0});
    memory(1, "tabs", t - 600, std::vector<float>{0.6f, 0, 0.8f});
    memory(2, "elsewhere", t + 30, std::vector<float>{0.8f, 0.6f, 0});  // the Manager's project counts too

    auto embed = fake_embed({{"From now on always use tabs", {0.6f, 0, 0.8f}},
                             {"I prefer the dark theme for every page", {0.9f, 0, -0.43f}},
                             {"Let's go with whatever, check the logs", {0.2f, 0.98f, 0}}});
    auto rw = session_log::shared_rw();
    auto pass = capture_flagger::unwritten(rw->conn(), "cs_project_memory", 1, 2, embed, t - 1, t + 100);
    ASSERT_TRUE(pass) << pass.error().message;
    ASSERT_EQ(pass->proposals.size(), 1u);
    EXPECT_EQ(pass->proposals[0].turn_id, durable);
    EXPECT_GT(*pass->proposals[0].margin, 0);
    (void)written_turn;
    (void)transient;
    (void)stored;  // its stored vector matches the Manager project's row

    // The embedder down and no stored vectors: every flagged turn counted, none proposed.
    auto down = capture_flagger::unwritten(rw->conn(), "cs_project_memory", 1, -1,
                                           [](const std::string&) { return std::optional<std::vector<float>>(); }, t - 1,
                                           t + 100);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->without_vector, 3u);
    ASSERT_EQ(down->proposals.size(), 1u);  // the stored vector still counts, without a margin
    EXPECT_EQ(down->proposals[0].turn_id, stored);
    EXPECT_FALSE(down->proposals[0].margin);
}

TEST_F(Memory, LabelsAndTheDigest) {
    auto rw = session_log::shared_rw();
    auto& c = rw->conn();
    EXPECT_EQ(capture_flagger::record_label(c, 5, "Accept", {}, {}, {}, {}, 1).error(),
              "verdict must be accept or reject, not 'Accept'");
    EXPECT_EQ(*capture_flagger::record_label(c, 5, "accept", {CaptureFlag::Decision, CaptureFlag::Fact}, 0.25f, 9, 3, 1), 1);
    EXPECT_EQ(*capture_flagger::record_label(c, 5, "reject", {}, {}, {}, {}, 2), 1);
    EXPECT_EQ(*capture_flagger::record_label(c, 6, "accept", {}, {}, {}, {}, 2), 2);
    EXPECT_EQ(capture_flagger::label_counts(c), (std::pair<int64_t, int64_t>{2, 1}));
    EXPECT_EQ(capture_flagger::labelled_turns(c), (std::set<int64_t>{5, 6}));
    EXPECT_EQ(**c.query_text("SELECT COALESCE(flags, 'null') || verdict FROM capture_labels WHERE turn_id = 5"), "reject");

    EXPECT_EQ(capture_flagger::digest({}, "app"), "No unwritten decisions or user facts in 'app' for this window.\n");
    const std::string long_text = "I  prefer\n" + std::string(300, 'x');
    const std::vector<capture_flagger::Unwritten> proposals = {
        {11, 86400 * 3, "I prefer trains; I'm flying less", {CaptureFlag::Decision, CaptureFlag::Fact}, 0.1f},
        {12, 86400 * 4, long_text, {CaptureFlag::Decision}, std::nullopt},
    };
    EXPECT_EQ(capture_flagger::digest_with_labels(proposals, "app", 7, 2),
              "Proposals for 'app' (2 turns of the user's with nothing written; nothing is saved until you write it):\n"
              "\nDECISIONS (2): confirm with `memory add layer:\"decision\" key:\"<topic>\"`\n"
              "- turn 11 (1970-01-04): \"I prefer trains; I'm flying less\"\n"
              "- turn 12 (1970-01-05): \"I prefer " + std::string(131, 'x') + "\"\n"
              "\nUSER FACTS (1): confirm with Brek: `memory add layer:\"user\" key:\"<slot>\"`; a project Manager: send it "
              "to Brek\n"
              "- turn 11 (1970-01-04): \"I prefer trains; I'm flying less\"\n"
              "\nFor each: write it, then `handover action:\"label\" turn:<id> verdict:\"accept\"`; or `verdict:\"reject\"`. "
              "Labels so far: 7 (2 accepted); the on-device head is trained at 300.\n");
}

std::map<int, const handover_check::CheckItem*> by_number(const handover_check::Check& c) {
    std::map<int, const handover_check::CheckItem*> out;
    for (const auto& i : c.items) out[i.number] = &i;
    return out;
}

TEST_F(Memory, AnEmptyProjectFailsOnlyChapterAndSummary) {
    auto rw = session_log::shared_rw();
    auto check = handover_check::run_check(rw->conn(), "cs_project_memory", 3, "web", 2, fake_embed({}), 100, 200);
    ASSERT_TRUE(check) << check.error().message;
    auto items = by_number(*check);
    (void)items;
    EXPECT_EQ(check->render(),
              "1 goals updated: pass \u2014 0 of 0 active goals have no event in the window\n"
              "2 decisions recorded: pass \u2014 0 flagged turns of the user's with nothing written (rules + Tembra pass, "
              "propose only; see handover digest)\n"
              "3 user facts captured: pass \u2014 0 flagged turns of the user's with nothing written (rules + Tembra pass, "
              "propose only; see handover digest)\n"
              "4 replacements linked: pass \u2014 0 undecided proposals or doubled slots\n"
              "5 work in flight owned: pass \u2014 0 sessions started in the window own no active goal\n"
              "6 promises kept: not checked \u2014 needs the on-device flagger (option B)\n"
              "7 chapter written: FAIL \u2014 0 chapter beats in the window\n"
              "8 waiting on the user: pass \u2014 0 blocked goals, 0 on the user, 0 without a reason\n"
              "10 one fact per row: pass \u2014 0 of 0 decision/user rows written in the window bundle facts or lack a key\n"
              "11 results saved: pass \u2014 0 DONE reports and 0 decision beats in the window; 0 without a note\n"
              "9 summary written: FAIL \u2014 {summary:web} written in the window: no\n");
    EXPECT_FALSE(check->passed());
    ASSERT_EQ(check->debt().size(), 2u);
    EXPECT_EQ(check->debt()[1].number, 9);
    EXPECT_EQ(handover_check::run_check(rw->conn(), "x; DROP TABLE cs_goals", 3, "web", 2, {}, 0, 1).has_value(), false);
}

TEST_F(Memory, TheAuditNamesWhatWasLeftBehind) {
    const double since = 10'000, now = 20'000;
    exec("INSERT INTO cs_goals (id, project_id, title, status, created_at, blocked_reason) VALUES "
         "(1, 1, 'old untouched', 'open', 100, NULL), (2, 1, 'new', 'open', 15000, NULL), "
         "(3, 1, 'old touched', 'in_progress', 100, NULL), (4, 1, 'needs yes', 'blocked', 15000, 'waiting for the user''s sign-off'), "
         "(5, 1, 'no reason', 'blocked', 15000, '   '), (6, 1, 'finished', 'reported_done', 100, NULL);"
         "INSERT INTO cs_goal_events (goal_id, to_status, created_at) VALUES (3, 'in_progress', 12000), "
         "(6, 'reported_done', 13000);"
         "INSERT INTO cs_agent_sessions (id, legacy_session_id, machine_id, project_id, tmux_name, role, created_at) VALUES "
         "(7, 70, 'local', 1, 'e1', 'engineer', 12000), (8, NULL, 'local', 1, 'e2', 'engineer', 12000);"
         "UPDATE cs_goals SET owner_session_id = 70 WHERE id = 3;"
         "INSERT INTO cs_journal (id, project_id, headline, tag, created_at) VALUES (40, 1, 'chose sqlite', 'decision', 12000);");
    for (int i = 0; i < 9; ++i) memory(1, fmt::format("m{}", i), 11000 + i, {}, "decision", std::nullopt);
    const auto a = memory(1, "stack a", 100, {}, "project", std::string("project:stack"));
    const auto b = memory(1, "stack b", 100, {}, "project", std::string("project:stack"));

    // Facts about the user and another project's beat, for the brief below.
    exec("INSERT INTO cs_project_memory (project_id, category, title, body, layer, kind, sensitivity, valid_until, created_at) "
         "VALUES (2, 'u', 'Trip to Lisbon', 'b', 'user', 'travel', 'personal', NULL, 1), "
         "(2, 'u', 'Plans a move', 'b', 'user', 'plan', 'personal', NULL, 2), "
         "(2, 'u', 'Name is Ada', 'b', 'user', 'identity', 'normal', NULL, 3), "
         "(2, 'u', 'Diagnosis', 'b', 'user', 'fact', 'health', NULL, 4), "
         "(2, 'u', 'Likes tea', 'b', 'user', 'pref', 'personal', NULL, 5);"
         "INSERT INTO cs_journal (project_id, headline, tag, created_at) VALUES (3, 'web beat', 'note', 19000)");
    auto rw = session_log::shared_rw();
    auto no_embedder = [](const std::string&) { return std::optional<std::vector<float>>(); };
    auto check = *handover_check::run_check(rw->conn(), "cs_project_memory", 1, "app", 2, no_embedder, since, now);
    auto items = by_number(check);
    EXPECT_EQ(items[1]->evidence, std::vector<std::string>{"G-1"});
    EXPECT_EQ(items[1]->detail, "1 of 5 active goals have no event in the window");
    EXPECT_EQ(items[4]->evidence, std::vector<std::string>{fmt::format("{{project:stack}} live twice: #{}, #{}", a, b)});
    EXPECT_EQ(items[5]->evidence, std::vector<std::string>{"session 8"});
    EXPECT_EQ(items[8]->detail, "2 blocked goals, 1 on the user, 1 without a reason");
    EXPECT_EQ(items[8]->evidence, std::vector<std::string>{"G-5 has no reason"});
    EXPECT_EQ(items[10]->evidence.size(), 9u);
    EXPECT_EQ(items[11]->evidence,
              (std::vector<std::string>{"G-6 DONE has no goal:G-6 note", "decision beat #40 not checked (no embedder)"}));
    EXPECT_NE(check.render().find("#8 has no slot key, \u2026)\n"), std::string::npos);

    // The incoming Manager's brief puts the debt first and keeps to its budget.
    const auto pm = *handover_check::start_brief(rw->conn(), "cs_project_memory", 1, 2, true, check, now);
    EXPECT_TRUE(pm.starts_with("You are this project's new Manager."));
    EXPECT_NE(pm.find("HANDOVER DEBT (clear first):\n- 1 goals updated: 1 of 5 active goals have no event in the window e.g. G-1\n"),
              std::string::npos);
    EXPECT_NE(pm.find("WAITING ON THE USER:\n- G-4 needs yes\n"), std::string::npos);
    EXPECT_NE(pm.find("- away or busy until open (#"), std::string::npos);
    EXPECT_NE(pm.find("- [identity] Name is Ada"), std::string::npos);
    for (auto absent : {"Plans a move", "Likes tea", "Diagnosis", "sensitive", "PROJECTS", "travel:*"})
        EXPECT_EQ(pm.find(absent), std::string::npos) << absent;
    EXPECT_NE(pm.find("2. journal action:\"list\" (since 1970-01-01)\n3. memory"), std::string::npos);
    EXPECT_LE(pm.size(), 2500u);

    const auto top = *handover_check::start_brief(rw->conn(), "cs_project_memory", 1, 2, false, std::nullopt, now);
    EXPECT_TRUE(top.starts_with("You are the new Brek (top Manager)."));
    EXPECT_EQ(top.find("HANDOVER DEBT"), std::string::npos);
    EXPECT_NE(top.find("- [plan] Plans a move (until open, #"), std::string::npos);
    EXPECT_NE(top.find("- [pref] Likes tea (#"), std::string::npos);
    EXPECT_EQ(top.find("Diagnosis"), std::string::npos);
    EXPECT_NE(top.find("- sensitive, by pointer only: health 1 \u2192 memory list layer:\"user\" class:\"health\" (logged)"),
              std::string::npos);
    EXPECT_NE(top.find("PROJECTS (active in 3 days):\n- web: 0 in progress, 0 blocked, last 1970-01-01"), std::string::npos);
    EXPECT_NE(top.find("2. journal action:\"list\"\n"), std::string::npos);
    EXPECT_NE(top.find("4. memory action:\"search\" layer:\"user\" key:\"travel:*\""), std::string::npos);
}

TEST_F(Memory, TheBriefLosesLinesFromItsFullestSectionFirst) {
    std::string values;
    for (int i = 0; i < 8; ++i)
        values += fmt::format("{}(1, '{} {}', 'in_progress', 100)", values.empty() ? "" : ", ", std::string(60, 'g'), i);
    exec("INSERT INTO cs_goals (project_id, title, status, created_at) VALUES " + values);
    for (int i = 0; i < 5; ++i) memory(1, std::string(60, 'd') + std::to_string(i), 100 + i, {}, "decision");
    auto rw = session_log::shared_rw();
    handover_check::Check check;
    check.since = 0;
    for (uint8_t n = 1; n <= 9; ++n)
        check.items.push_back(handover_check::CheckItem{std::string(120, 'x'), {}, "item", CheckState::Fail, n});
    const auto brief = *handover_check::start_brief(rw->conn(), "cs_project_memory", 1, 2, true, check, 1e9);
    EXPECT_LE(brief.size(), 2500u);
    EXPECT_NE(brief.find("READ CALLS (run in this order):\n1. goals"), std::string::npos);
    // Debt (9) and work in flight (8) lose lines, the later one first on a tie; decisions (5) keep theirs.
    auto count = [&](std::string_view needle) {
        size_t n = 0;
        for (auto at = brief.find(needle); at != std::string::npos; at = brief.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(std::string(60, 'd')), 5u);
    EXPECT_EQ(count("[in_progress]"), 7u);
    EXPECT_EQ(count(std::string(120, 'x')), 7u);
}

TEST(CoreBrief, TextFilesAndBriefing) {
    core_brief::CoreData data;
    EXPECT_NE(core_brief::render(data).find("- Waiting on the user's answer: nothing (`gate_status`).\n"), std::string::npos);
    data.open_decisions = 1;
    EXPECT_NE(core_brief::render(data).find("- 1 decision waiting"), std::string::npos);
    data.open_decisions = 5;
    EXPECT_NE(core_brief::render(data).find("- 5 decisions waiting on the user's answer: check `gate_status` and tell them.\n"),
              std::string::npos);

    const std::vector<core_brief::Manifest> manifests = {
        {"scout", "Scout", {"a", "b", "c", "d", "e"}, true},
        {"clerk", "Clerk", {}, true},
        {"quill", "Quill", {"w"}, false},
    };
    const auto lines = core_brief::helper_lines(
        manifests, std::string(R"({"helpers":{"scout":{"on":false},"clerk":{"on":"no"}}})"));
    EXPECT_FALSE(lines[0].on);
    EXPECT_EQ(lines[0].handles, "a, b, c");
    EXPECT_TRUE(lines[1].on);  // a string is no switch
    EXPECT_FALSE(lines[2].on);
    EXPECT_TRUE(core_brief::helper_lines(manifests, std::string("{not json"))[0].on);
    data.helpers = lines;
    EXPECT_NE(core_brief::render(data).find("Helpers:\n- Scout (off): a, b, c \u2192 `converse session:\"scout\"`.\n"
                                            "- Clerk:  \u2192 `converse session:\"clerk\"`.\n"),
              std::string::npos);

    const auto folder = std::filesystem::path(std::getenv("HOME")) / "mgr";
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(*core_brief::ensure_core_in(folder, "x\n"));  // no BREK.md
    std::ofstream(folder / "BREK.md") << "role";
    EXPECT_TRUE(*core_brief::ensure_core_in(folder, "x\n"));
    EXPECT_FALSE(*core_brief::ensure_core_in(folder, "x\n"));
    EXPECT_TRUE(*core_brief::ensure_core_in(folder, "y\n"));
    std::filesystem::remove(folder / "BREK.md");
    const auto written = core_brief::write_core_file(folder);
    EXPECT_EQ(*paths::read_file(folder / "CORE.md"), written);

    const std::string marker = "\n\n---\n\n**Handover state from your predecessor:**\nstate";
    EXPECT_EQ(core_brief::insert_into_brief("role\n" + marker, "CORE\n\n"), "role\n\n\nCORE" + marker);
    EXPECT_EQ(core_brief::insert_into_brief("role  \n", "CORE\n"), "role\n\nCORE\n");
    EXPECT_EQ(core_brief::insert_into_brief("role  \n", " \n "), "role  \n");
}

}  // namespace
}  // namespace brek
