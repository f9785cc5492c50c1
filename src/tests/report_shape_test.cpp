#include "registry_fixture.h"
#include "report_shape/report_shape.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

using namespace brek;
using namespace brek::report_shape;
using brek::testing::RegistryTest;

namespace {

const std::vector<std::string> kNoIdioms;

std::vector<std::string> findings(std::string_view text, const std::vector<std::string>& idioms = kNoIdioms,
                                  const Caps& caps = {}) {
    return check_with_caps(text, idioms, caps).findings;
}

const std::string kGood = "DONE shipped the parser\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE -";

void write_setting(const std::string& name, const std::string& body) {
    const auto dir = std::filesystem::path(std::getenv("HOME")) / ".brek";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << body;
}

}  // namespace

TEST(ReportShapeCheck, RowsAreFoundThroughDecorationAndOnlyInCapitals) {
    struct Case {
        const char* line;
        std::optional<std::pair<std::string, std::string>> row;
    } cases[] = {
        {"**DONE:** shipped", std::pair{"DONE", "shipped"}},
        {"## DONE - shipped", std::pair{"DONE", "- shipped"}},
        {"  `NEXT`::  ~ later", std::pair{"NEXT", "~ later"}},
        {"NOTE", std::pair{"NOTE", ""}},
        {"DONEX shipped", std::nullopt},
        {"done: shipped", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = split_rows(c.line);
        if (!c.row) {
            EXPECT_TRUE(s.rows.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(s.rows.size(), 1u) << c.line;
        EXPECT_EQ(s.rows[0].name, c.row->first) << c.line;
        EXPECT_EQ(s.rows[0].body, c.row->second) << c.line;
    }
}

TEST(ReportShapeCheck, FindingsInTheirOrderAndWording) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"in shape", kGood, {}},
        {"dashes of both kinds pass", "DONE -\nFAIL \u2014\nCAUTION -\nNEED -\nNEXT \u2014\nNOTE -", {}},
        {"no rows", "just some words", {"no report rows (DONE / FAIL / CAUTION / NEED / NEXT / NOTE)"}},
        {"one line before", "Hi.\n" + kGood, {"1 line of prose before DONE"}},
        {"two lines before", "Hi.\n\nThere.\n" + kGood, {"2 lines of prose before DONE"}},
        {"only DONE and FAIL", "DONE a\nFAIL b", {"rows CAUTION, NEED, NEXT, NOTE missing"}},
        {"out of order", "DONE a\nNOTE b\nFAIL -\nCAUTION -\nNEED -\nNEXT -",
         {"rows out of order (DONE, FAIL, CAUTION, NEED, NEXT, NOTE)"}},
        {"duplicate", kGood + "\nDONE again",
         {"row DONE appears twice", "rows out of order (DONE, FAIL, CAUTION, NEED, NEXT, NOTE)"}},
        {"empty row", "DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT\nNOTE -", {"NEXT is empty (write - for nothing)"}},
        {"prose after NOTE behind a blank line", kGood + "\n\nBye now.",
         {"1 line of prose after the table (put it in NOTE or under TABLE)"}},
        {"no blank line: NOTE goes on", "DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE one\ntwo", {}},
        {"everything after TABLE is free", kGood + "\nTABLE\nDONE again\n| a | b |", {}},
        {"fences, notices and flags are not the agent's", "```\nhello\n```\n[brek-system] x\n\u26a0 off-shape (y)\n" + kGood,
         {}},
        {"NOTE asks and warns", "DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE Be careful. Should I go on",
         {"NOTE asks a question \u2014 that belongs in NEED", "NOTE carries a warning \u2014 that belongs in CAUTION"}},
    };
    for (const auto& c : cases) EXPECT_EQ(findings(c.text), c.expected) << c.what;
}

TEST(ReportShapeCheck, LimitsOfLinesWordsAndSentences) {
    std::string long_sentence;
    for (int i = 1; i <= 31; ++i) long_sentence += fmt::format("w{} ", i);
    EXPECT_EQ(findings("DONE " + long_sentence + "\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE -"),
              std::vector<std::string>{"DONE: sentence of 31 words (max 30) \"w1 w2 w3 w4 w5\u2026\""});
    EXPECT_EQ(findings("DONE a\nFAIL -\nCAUTION x\ny\nz\nw\nNEED -\nNEXT -\nNOTE -"),
              std::vector<std::string>{"CAUTION has 4 lines (max 3)"});
    Caps tight;
    tight.note = 3;
    tight.note_sentences = 0;  // still one line allowed
    EXPECT_EQ(findings("DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE One two. Three four.", kNoIdioms, tight),
              (std::vector<std::string>{"NOTE has 4 words (max 3)", "NOTE has more than 0 sentences"}));
}

TEST(ReportShapeCheck, IdiomsCountOnlyAsWholeWordsAndAtMostThree) {
    const auto& builtin = builtin_idioms();
    EXPECT_EQ(builtin.size(), 41u);
    EXPECT_EQ(findings(kGood + "\nTABLE\nThanks!", builtin).back(), "idiom \"thanks\"");
    EXPECT_EQ(findings("DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE Thanksgiving and touch baseline.", builtin),
              std::vector<std::string>{});
    EXPECT_EQ(findings("DONE a\nFAIL -\nCAUTION -\nNEED -\nNEXT -\nNOTE \u00e9thanks", builtin), std::vector<std::string>{});
    EXPECT_EQ(findings("Sorry, thank you, thanks, let me know.", builtin),
              (std::vector<std::string>{"no report rows (DONE / FAIL / CAUTION / NEED / NEXT / NOTE)",
                                        "idiom \"thank you\", \"thanks\", \"sorry\""}));
}

TEST(ReportShapeSettings, ModeCapsAndIdiomsFromEnvironmentAndFiles) {
    ::unsetenv("BREK_REPORT_SHAPE");
    EXPECT_EQ(mode(), Mode::Off);
    write_setting("report_shape.mode", " soft\n");
    EXPECT_EQ(mode(), Mode::Soft);
    struct Case {
        const char* env;
        Mode expected;
    } cases[] = {{"Hard ", Mode::Hard}, {"maybe", Mode::Soft}, {"", Mode::Off}, {"2", Mode::Hard}};
    for (const auto& c : cases) {
        ::setenv("BREK_REPORT_SHAPE", c.env, 1);
        EXPECT_EQ(mode(), c.expected) << '"' << c.env << '"';
    }
    ::unsetenv("BREK_REPORT_SHAPE");

    Caps expected;
    expected.row = 40;
    expected.note = 200;
    EXPECT_EQ(Caps::parse("row=40, note = 200\n# sentence=10\nresult=-1"), expected);
    write_setting("report_shape.caps", "junk\n=\n==3\nrow\nsentence=+12\nnote=12x\n\x01");
    Caps junk;
    junk.sentence = 12;
    EXPECT_EQ(caps(), junk);

    write_setting("idioms.txt", "# mine\n  Ship It \n\n");
    EXPECT_EQ(idioms(), std::vector<std::string>{"ship it"});
    write_setting("idioms.txt", "ship it\n\xff\xfe");
    EXPECT_EQ(idioms(), builtin_idioms());  // not UTF-8: unreadable
    write_setting("idioms.txt", std::string(1 << 20, 'a'));
    EXPECT_EQ(idioms(), builtin_idioms());  // too large to read on every message
}

namespace {

class ReportShapeGate : public RegistryTest {
protected:
    void TearDown() override {
        report_shape::detail::wait_idle();
        ::unsetenv("BREK_REPORT_SHAPE");
        RegistryTest::TearDown();
    }
    std::vector<std::string> actions() {
        report_shape::detail::wait_idle();
        std::vector<std::string> out;
        auto c = session_log::memory_db();
        if (!c->table_exists("report_shape_checks")) return out;
        auto stmt = c->prepare("SELECT surface, action, COALESCE(session_id, 0), ok FROM report_shape_checks ORDER BY id");
        while (*stmt->step())
            out.push_back(fmt::format("{}:{}:{}:{}", stmt->text(0), stmt->text(1), stmt->int64(2), stmt->int64(3)));
        return out;
    }
};

std::string off_shape() { return "Here is what I did, thanks."; }

std::string long_prose(size_t chars) {
    std::string s;
    while (s.size() < chars) s += "word ";
    s.resize(chars);
    return s;
}

}  // namespace

TEST_F(ReportShapeGate, HardModeRefusesTwiceThenFlagsAndInShapeResets) {
    ::setenv("BREK_REPORT_SHAPE", "hard", 1);
    using A = GateOutcome::Action;
    auto a = gate_converse(7, off_shape());
    EXPECT_EQ(a.action, A::Refuse);
    EXPECT_TRUE(a.text.starts_with("Message not delivered (1 of 3) \u2014 not in report shape: no report rows")) << a.text;
    EXPECT_EQ(gate_converse(7, off_shape()).action, A::Refuse);
    EXPECT_EQ(gate_converse(8, off_shape()).action, A::Refuse);  // strikes are per sender
    auto third = gate_converse(7, off_shape());
    EXPECT_EQ(third.action, A::Flag);
    EXPECT_EQ(third.text, "\u26a0 off-shape (no report rows (DONE / FAIL / CAUTION / NEED / NEXT / NOTE); idiom "
                          "\"thanks\")\n" + off_shape());
    EXPECT_TRUE(third.notice.starts_with("[brek-system] Your last message was not in report shape: "));
    EXPECT_TRUE(logged_containing("report_shape: sender #7 hit 3 strikes"));
    EXPECT_TRUE(gate_converse(7, off_shape()).text.find("(1 of 3)") != std::string::npos);
    EXPECT_EQ(gate_converse(7, kGood).action, A::Pass);
    EXPECT_TRUE(gate_converse(7, off_shape()).text.find("(1 of 3)") != std::string::npos);
    EXPECT_EQ(actions(), (std::vector<std::string>{"converse:refuse:7:0", "converse:refuse:7:0", "converse:refuse:8:0",
                                                   "converse:flag-after-strikes:7:0", "converse:refuse:7:0",
                                                   "converse:pass:7:1", "converse:refuse:7:0"}));
}

TEST_F(ReportShapeGate, SoftModeFlagsWithoutStrikesAndOffRecordsNothing) {
    ::setenv("BREK_REPORT_SHAPE", "soft", 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gate_converse(7, off_shape()).action, GateOutcome::Action::Flag);
    ::setenv("BREK_REPORT_SHAPE", "hard", 1);
    EXPECT_TRUE(gate_converse(7, off_shape()).text.find("(1 of 3)") != std::string::npos);
    ::setenv("BREK_REPORT_SHAPE", "off", 1);
    EXPECT_EQ(gate_converse(7, off_shape()).action, GateOutcome::Action::Pass);
    observe_agent_turn(1, "agent", long_prose(300), 0);
    EXPECT_EQ(actions().size(), 5u);

    EXPECT_TRUE(reads_reports("pm"));
    EXPECT_TRUE(reads_reports("system-manager"));
    EXPECT_FALSE(reads_reports("engineer"));
    EXPECT_FALSE(reads_reports("Manager"));
}

TEST_F(ReportShapeGate, NoticeToTheSenderGoesToItsInbox) {
    notify_sender(12, "eng", "local", "[brek-system] fix it");
    report_shape::detail::wait_idle();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].from_session, "brek");
    EXPECT_EQ(sent()[0].to_session_id, 12);
    EXPECT_EQ(sent()[0].kind, "system_nudge");
}

TEST_F(ReportShapeGate, OffShapeTurnsDrawANoticeAtMostEveryFifteenMinutes) {
    ::setenv("BREK_REPORT_SHAPE", "soft", 1);
    auto id = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    ASSERT_TRUE(id);
    sql("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'here', 'local')");
    sql(fmt::format("INSERT INTO cs_agent_sessions (id, legacy_session_id, machine_id, tmux_name) VALUES (40, {}, "
                    "'local', 'eng'), (41, NULL, 'local', 'ghost')",
                    *id));
    const double now = static_cast<double>(std::time(nullptr));

    const auto turn = [](int64_t cs, const char* role, const std::string& text, double at) {
        observe_agent_turn(cs, role, text, at);
        report_shape::detail::wait_idle();
    };
    turn(40, "user", long_prose(300), now);         // not an agent turn
    turn(40, "agent", long_prose(199), now);        // too short
    turn(40, "agent", long_prose(300), now - 601);  // too old
    turn(40, "agent", kGood + "\nTABLE\n" + long_prose(300), 0);
    turn(40, "agent", long_prose(300), 0);  // no time: measured whatever its age
    turn(40, "agent", long_prose(300), now);
    turn(41, "agent", long_prose(300), now);
    EXPECT_EQ(actions(), (std::vector<std::string>{"turn:pass:40:1", fmt::format("turn:notice:{}:0", *id),
                                                   "turn:quiet:40:0", "turn:no-session:41:0"}));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].to_session_id, *id);
    EXPECT_TRUE(sent()[0].body.starts_with("[brek-system] Your last message was not in report shape"));
}
