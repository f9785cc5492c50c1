#include "cs_backfill/cs_backfill.h"

#include "central_stream/central_stream.h"
#include "session_log/db.h"
#include "support/temp_home.h"
#include "transcript_world.h"

#include <gtest/gtest.h>

using namespace brek;
using namespace brek::cs_backfill;
namespace fs = std::filesystem;

namespace {

int64_t count(const std::string& q) {
    auto conn = session_log::memory_db();
    return conn->query_int(q).value_or(std::nullopt).value_or(-1);
}

std::string claude_line(const std::string& sid, const std::string& cwd, const std::string& type,
                        const std::string& uuid, const std::string& body) {
    std::string cwd_member = cwd.empty() ? "" : R"("cwd":")" + cwd + R"(",)";
    return R"({"sessionId":")" + sid + R"(",)" + cwd_member + R"("type":")" + type + R"(","uuid":")" + uuid +
           R"(","timestamp":"2025-01-31T12:00:00Z","message":)" + body + "}\n";
}

TEST(CsBackfill, LoadsTranscriptsAndRolloutsOnceDryRunStoresNothing) {
    brek::testing::TempHome tmp_home;
    const fs::path h = tmp_home.path();
    const fs::path projects = h / ".claude" / "projects";
    test::append(projects / "-p-a" / "s1.jsonl",
                 claude_line("sess-0001", "/p/a", "user", "u1", R"({"content":"hi"})") + "not json\n" +
                     R"({"type":"ai-title","aiTitle":"Greeting"})" "\n" +
                     claude_line("sess-0001", "/p/a", "assistant", "u2",
                                 R"({"content":[{"type":"text","text":"hello"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]})"));
    test::append(projects / "-p-a" / "s2.jsonl", claude_line("abc", "/p/a", "user", "u3", R"({"content":"other"})"));
    test::append(projects / "-p-b" / "s3.jsonl", claude_line("nocwd-1", "", "user", "u4", R"({"content":"x"})"));
    test::append(projects / "-p-b" / "none.jsonl", R"({"type":"user","message":{"content":"no id"}})" "\n");
    const std::string long_message(301, 'm');
    test::append(h / ".codex" / "sessions" / "2025" / "01" / "31" / "rollout-1.jsonl",
                 R"({"timestamp":"2025-01-31T12:00:00Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/p/a","originator":"codex_cli_rs"}})"
                 "\n\n"
                 R"({"type":"response_item","payload":{"type":"message","role":"user","content":"do it"}})"
                 "\n"
                 R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"make\"}"}})"
                 "\n"
                 R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":")" +
                     long_message + "\"}}\n");
    test::append(h / ".codex" / "sessions" / "rollout-bad.jsonl", R"({"type":"response_item"})" "\n");

    const BackfillStats want{3, 3, 4, 1, 1, 1, 1, 2, 2};
    auto dry = run(true);
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(*dry, want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions"), 0);

    auto real = run(false);
    ASSERT_TRUE(real) << real.error().message;
    EXPECT_EQ(*real, want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_projects WHERE machine_id = 'local'"), 1);  // /p/a shared, none for no cwd
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE tmux_name = 'hist-sess-000' AND display_name = "
                    "'Greeting' AND status = 'archived'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE tmux_name = 'hist-abc'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE agent_uuid = 'nocwd-1' AND project_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT length(payload) FROM cs_events WHERE kind = 'turn_complete'"), 300);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_events WHERE dedup_key = 'codex:cx-1:3'"), 1);  // the empty line counts

    // Again: every file is visited, nothing is added.
    auto again = run(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (BackfillStats{3, 3, 0, 0, 1, 1, 0, 0, 2}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turns"), 5);
}

TEST(CsBackfill, AKnownConversationFillsItsLiveSession) {
    brek::testing::TempHome tmp_home;
    auto rw = session_log::shared_rw();
    ASSERT_TRUE(rw);
    ASSERT_TRUE(rw->conn().exec("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'This Mac', 'local')"));
    ASSERT_TRUE(rw->conn().exec("INSERT INTO cs_agent_sessions (machine_id, tmux_name, role, agent_kind, agent_uuid, "
                                "status, created_at, last_seen_at) VALUES ('local', 'live', 'engineer', 'claude', "
                                "'live-uuid', 'active', 0, 0)"));
    const int64_t live = rw->conn().last_insert_rowid();
    { auto released = std::move(*rw); }
    test::append(tmp_home.path() / ".claude" / "projects" / "-x" / "l.jsonl",
                 claude_line("live-uuid", "/x", "user", "u1", R"({"content":"earlier"})"));
    ASSERT_TRUE(run(false));
    EXPECT_EQ(count("SELECT session_id FROM cs_turns WHERE content = 'earlier'"), live);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions"), 1);
}

}  // namespace
