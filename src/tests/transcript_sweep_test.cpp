// The transcript sweep against fake agents in real panes and hand-written
// transcripts: what it stores, what it never stores twice, and how it follows
// files that are split, broken, replaced or swapped for a new conversation.

#include "transcript_world.h"

#include "file_changes/file_changes.h"
#include "session_log/delegation.h"
#include "support/log_capture.h"
#include "transcript_ingest/usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

using namespace brek;
using namespace brek::transcript_ingest;
using test::TurnRow;

namespace {

constexpr const char* kUuid = "4f1c2b9e-0000-4000-8000-00000000c1a1";

TEST(TranscriptSweep, FakeClaudeBoundThroughItsStatusLine) {
    test::TranscriptWorld w;
    w.install_statusline();
    const std::string cwd = (w.root / "proj").string();
    const int64_t id = w.add_row("eng-claude", "local", cwd);
    w.start_agent("eng-claude", id, cwd, "claude", {"--session-id", kUuid},
                  {"FAKE_CLAUDE_TOOLS=1", "FAKE_CLAUDE_MODEL=claude-sonnet-4", "FAKE_CLAUDE_WORK_MS=50"});
    w.type("eng-claude", "write the notes");
    const auto turns = w.sweep_until(id, 2);
    ASSERT_EQ(turns, (std::vector<TurnRow>{{0, "human", "write the notes"}, {1, "agent", "Done."}}));

    // Bound through the status-line payload the script stored with the row id.
    EXPECT_EQ(w.row(id).agent_session_id, kUuid);
    EXPECT_EQ(ctx_uuid_for_session(id), (CtxBinding{kUuid, cwd}));
    const auto usage = usage_for(id);
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->from_status_line);
    EXPECT_EQ(usage->tokens, 1000);
    EXPECT_EQ(usage->window, 200000);

    const auto events = w.events(id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], R"(tool_use Write {"file_path":"notes.txt"})");
    EXPECT_EQ(events[1], "tool_result File created");
    EXPECT_EQ(events[2].substr(0, 12), "file_change ");
    const auto change = file_changes::from_json(events[2].substr(12));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->diff, "@@ -0,0 +1,2 @@\n+one\n+two\n");
    EXPECT_EQ(file_changes::changed_file_count(id), 1);
    EXPECT_EQ(w.turn_ends(), std::vector<std::string>{"eng-claude: Done."});

    // A restart reads every transcript from byte 0: nothing is stored twice,
    // and no old turn end is signalled again.
    detail::reset_sweep();
    w.install_services();
    transcript_ingest::sweep_one(w.row(id));
    EXPECT_EQ(w.turns(id).size(), 2u);
    EXPECT_EQ(w.events(id).size(), 3u);
    EXPECT_EQ(w.turn_ends().size(), 1u);

    w.type("eng-claude", "and again");
    EXPECT_EQ(w.sweep_until(id, 4).back(), (TurnRow{3, "agent", "Done."}));
}

class TranscriptFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_id = w.add_row("eng-files", "local", m_cwd);
        bind(kUuid);
    }
    // A status-line payload naming the row, as the script leaves it.
    void bind(const std::string& uuid, mode_t mode = 0600) {
        const auto dir = w.home / ".claude" / "brek" / "ctx";
        std::filesystem::create_directories(dir);
        const auto tmp = dir / ".tmp";
        std::ofstream(tmp) << R"({"brek_session_id":")" << m_id << R"(","session_id":")" << uuid << R"(","cwd":")"
                           << m_cwd << "\"}";
        ::chmod(tmp.c_str(), mode);
        std::filesystem::rename(tmp, dir / (uuid + ".json"));
    }
    std::filesystem::path transcript(const std::string& uuid) {
        return w.home / ".claude" / "projects" / claude_project_slug(m_cwd) / (uuid + ".jsonl");
    }
    std::string user(const std::string& uuid, const std::string& text, const std::string& ts = "2025-01-31T12:00:00Z") {
        return test::line_json("user", uuid, R"({"role":"user","content":")" + text + "\"}", ts);
    }
    void sweep() { sweep_one(w.row(m_id)); }

    test::TranscriptWorld w;
    std::string m_cwd = "/srv/work/app_2025";
    int64_t m_id = 0;
};

TEST_F(TranscriptFiles, SplitLineBrokenLineAndForeignPayload) {
    const auto path = transcript(kUuid);
    const std::string line = user("u1", "first");
    test::append(path, line.substr(0, 30));
    sweep();
    EXPECT_TRUE(w.turns(m_id).empty());  // no line feed yet
    test::append(path, line.substr(30) + "{not json\n" + "\xff\xfe broken bytes\n" + user("u2", "second"));
    sweep();
    sweep();
    EXPECT_EQ(w.turns(m_id), (std::vector<TurnRow>{{0, "human", "first"}, {1, "human", "second"}}));

    // A payload others may write is not trusted with a binding.
    const auto other = transcript("aaaa-bbbb");
    test::append(other, user("x1", "not ours"));
    bind("aaaa-bbbb", 0666);
    sweep();
    EXPECT_EQ(w.turns(m_id).size(), 2u);
    EXPECT_EQ(w.row(m_id).agent_session_id, kUuid);
}

TEST_F(TranscriptFiles, ReplacedTruncatedAndNewConversation) {
    const auto path = transcript(kUuid);
    test::append(path, user("u1", "one") + user("u2", "two"));
    sweep();
    ASSERT_EQ(w.turns(m_id).size(), 2u);

    // Replaced under the cursor by a shorter file that keeps the old start.
    std::filesystem::remove(path);
    test::append(path, user("u1", "one") + user("u3", "three", "2025-01-31T12:05:00Z"));
    sweep();
    // The old start is found stored; positions walk on past it.
    EXPECT_EQ(w.turns(m_id).back(), (TurnRow{3, "human", "three"}));
    EXPECT_EQ(w.turns(m_id).size(), 3u);

    // A new conversation: a new file, read from its first byte, seq going on.
    bind("cccc-dddd");
    test::append(transcript("cccc-dddd"), user("n1", "fresh"));
    sweep();
    EXPECT_EQ(w.turns(m_id).back(), (TurnRow{4, "human", "fresh"}));
    EXPECT_EQ(w.row(m_id).agent_session_id, "cccc-dddd");
}

TEST_F(TranscriptFiles, RecentTurnEndAndFailureOnlyForNewRows) {
    const int64_t boss = w.add_row("boss", "local", "/srv/boss");
    ASSERT_TRUE(session_log::set_delegated_by(m_id, boss));
    const auto path = transcript(kUuid);
    const std::string old_end = test::line_json(
        "assistant", "a1", R"({"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"old"}]})");
    test::append(path, old_end);
    sweep();
    EXPECT_TRUE(w.turn_ends().empty());  // a backlog turn fires nothing

    char ts[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    test::append(path, test::line_json("assistant", "a2",
                                       R"({"role":"assistant","stop_reason":"stop_sequence","content":[{"type":"text","text":"API Error: 401 bad key"}]})",
                                       ts)
                           .insert(1, R"("isApiErrorMessage":true,"error":"authentication_failed",)"));
    sweep();
    EXPECT_EQ(w.turn_ends(), std::vector<std::string>{"eng-files: API Error: 401 bad key"});
    ASSERT_EQ(w.sent().size(), 1u);
    EXPECT_EQ(w.sent()[0].to_session, "boss");
    EXPECT_NE(w.sent()[0].body.find("failed: claude: authentication_failed: API Error: 401 bad key"), std::string::npos);
}

TEST_F(TranscriptFiles, HotPassVisitsOnlySessionsInFocus) {
    const int64_t other = w.add_row("eng-other", "local", "/srv/other");
    const auto dir = w.home / ".claude" / "brek" / "ctx";
    std::ofstream(dir / "other.json") << R"({"brek_session_id":")" << other
                                      << R"(","session_id":"eeee-ffff","cwd":"/srv/other"})";
    ::chmod((dir / "other.json").c_str(), 0600);
    test::append(transcript(kUuid), user("u1", "focused"));
    test::append(w.home / ".claude" / "projects" / claude_project_slug("/srv/other") / "eeee-ffff.jsonl",
                 user("o1", "not looked at"));
    auto s = services();
    s.focused_sessions = [] { return std::vector<std::pair<std::string, std::string>>{{"eng-files", ""}}; };
    set_services(s);
    hot_pass(true);  // the remote thread leaves local rows alone
    EXPECT_TRUE(w.turns(m_id).empty());
    hot_pass(false);
    EXPECT_EQ(w.turns(m_id).size(), 1u);
    EXPECT_TRUE(w.turns(other).empty());
}

// The focus list names a session and maybe its machine: a pair naming another
// machine is not this one's session of the same name, and with the central
// stream off nothing is swept at all.
TEST_F(TranscriptFiles, HotPassMatchesFocusByMachineAndStaysOffWithTheStream) {
    test::append(transcript(kUuid), user("u1", "focused"));
    auto focus = [&](std::vector<std::pair<std::string, std::string>> pairs) {
        auto s = services();
        s.focused_sessions = [pairs] { return pairs; };
        set_services(s);
    };
    focus({{"eng-files", "mini"}, {"other", ""}});
    hot_pass(false);
    EXPECT_TRUE(w.turns(m_id).empty());

    focus({{"eng-files", "local"}});
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    hot_pass(false);
    EXPECT_TRUE(w.turns(m_id).empty());
    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
    hot_pass(false);
    EXPECT_EQ(w.turns(m_id).size(), 1u);
}

// The shared connection's holder keeps it past the 20 s a visit waits: the
// visit gives up and its lines are read again by the next one.
TEST_F(TranscriptFiles, AVisitThatCannotHaveTheConnectionLosesNothing) {
    sweep();  // binds the row, so the held visit below waits only for its batch
    test::append(transcript(kUuid), user("u1", "waited") + user("u2", "for"));
    {
        auto held = session_log::shared_rw();
        ASSERT_TRUE(held);
        std::thread visit([&] { sweep(); });
        visit.join();
    }
    EXPECT_TRUE(w.turns(m_id).empty());
    sweep();
    EXPECT_EQ(w.turns(m_id), (std::vector<TurnRow>{{0, "human", "waited"}, {1, "human", "for"}}));
}

TEST_F(TranscriptFiles, CentralStreamOffReadsNothing) {
    test::append(transcript(kUuid), user("u1", "one"));
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    fire_turn_end("eng-files", "local", "x");
    sweep_pass(true);
    EXPECT_TRUE(w.turn_ends().empty());
    EXPECT_TRUE(w.turns(m_id).empty());
    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
}

}  // namespace
