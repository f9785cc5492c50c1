// Codex sessions: the rollout of a session found and bound through the pane's
// own Codex process, and its lines stored once with their file changes, task
// ends and failures.

#include "codex_ingest/codex_ingest.h"

#include "session_log/delegation.h"
#include "transcript_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/time.h>

using namespace brek;
using namespace brek::codex_ingest;
using test::TurnRow;
namespace fs = std::filesystem;

namespace {

std::string meta(const std::string& id, const std::string& cwd, const std::string& originator = "codex_cli_rs") {
    return R"({"timestamp":"2025-01-31T12:00:00Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" +
           cwd + R"(","originator":")" + originator + "\"}}\n";
}

TEST(CodexRollouts, FoundByIdOrAsTheOnlyRolloutOfTheProject) {
    test::TranscriptWorld w;
    const fs::path sessions = w.home / ".codex" / "sessions";
    const fs::path project = w.root / "proj";
    fs::create_directories(project / "sub");
    fs::create_directory_symlink(project, w.root / "link");
    test::append(sessions / "2025" / "01" / "31" / "rollout-a-1.jsonl", meta("id-1", (project / "sub").string()));
    test::append(sessions / "rollout-top.jsonl", meta("id-top", "/elsewhere"));
    test::append(sessions / "1" / "2" / "3" / "4" / "rollout-deep.jsonl", meta("id-deep", project.string()));
    test::append(sessions / "2025" / "rollout-parent.jsonl", meta("id-parent", w.root.string()));
    test::append(sessions / "2025" / "rollout-codes.jsonl", meta("id-codes", project.string(), "codes"));
    test::append(sessions / "2025" / "rollout-huge.jsonl",
                 R"({"type":"session_meta","payload":{"id":"id-huge","cwd":")" + project.string() +
                     R"(","originator":"codex","pad":")" + std::string(1100000, 'x') + "\"}}\n");

    // Found by id anywhere up to three levels down; deeper is not looked at.
    EXPECT_EQ(session_rollout("", std::string("id-top"))->id, "id-top");
    EXPECT_FALSE(session_rollout("", std::string("id-deep")));
    // By project: a rollout in a subfolder matches, through a link too; the parent folder, "codes" and a
    // first line over 1 MiB do not.
    EXPECT_EQ(session_rollout((w.root / "link").string(), std::nullopt)->id, "id-1");

    // Two conversations of one project and no known id: no guess.
    test::append(sessions / "2025" / "01" / "31" / "rollout-b-2.jsonl", meta("id-2", project.string()));
    EXPECT_FALSE(session_rollout(project.string(), std::nullopt));
    EXPECT_EQ(session_rollout(project.string(), std::string("id-2"))->id, "id-2");

    // Older than 12 hours: not found by id, the project decides.
    const fs::path old = sessions / "2025" / "01" / "31" / "rollout-b-2.jsonl";
    const timeval times[2] = {{0, 0}, {std::time(nullptr) - 43300, 0}};
    ASSERT_EQ(::utimes(old.c_str(), times), 0);
    EXPECT_EQ(session_rollout(project.string(), std::string("id-2"))->id, "id-1");
}

TEST(CodexIngest, FakeCodexBoundThroughItsProcessAndIngestedOnce) {
    test::TranscriptWorld w;
    const std::string cwd = (w.root / "cx").string();
    const int64_t id = w.add_row("eng-codex", "local", cwd, "codex");
    w.start_agent("eng-codex", id, cwd, "codex", {}, {"FAKE_CODEX_TOOLS=1", "FAKE_CODEX_WORK_MS=50"});
    // A second conversation of the project, so only the live process can tell which is ours.
    test::append(w.home / ".codex" / "sessions" / "2025" / "01" / "01" / "rollout-other.jsonl", meta("other", cwd));
    w.type("eng-codex", "patch it");
    const auto turns = w.sweep_until(id, 2);
    ASSERT_EQ(turns, (std::vector<TurnRow>{{0, "human", "patch it"}, {1, "agent", "Done."}}));
    const auto conversation = w.row(id).agent_session_id;
    ASSERT_TRUE(conversation);
    EXPECT_NE(*conversation, "other");

    const auto events = w.events(id);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].starts_with(R"(file_change {"path":"notes.txt","op":"add","adds":2,"dels":0,)"));
    EXPECT_TRUE(events[1].starts_with("tool_use apply_patch *** Begin Patch"));
    EXPECT_EQ(events[2], "tool_result Success. Updated the following files: A notes.txt");
    EXPECT_EQ(events[3], "turn_complete Done.");
    EXPECT_EQ(w.turn_ends(), std::vector<std::string>{"eng-codex: Done."});

    detail::reset();  // a restart: read again from the first line, with the same keys
    w.install_services();
    transcript_ingest::sweep_one(w.row(id));
    EXPECT_EQ(w.turns(id).size(), 2u);
    EXPECT_EQ(w.events(id).size(), 4u);
    EXPECT_EQ(w.turn_ends().size(), 1u);
}

TEST(CodexIngest, FailedTaskReportedOnceToTheDelegator) {
    test::TranscriptWorld w;
    const std::string cwd = (w.root / "cf").string();
    const int64_t boss = w.add_row("boss", "local", (w.root / "b").string());
    const int64_t id = w.add_row("eng-fail", "local", cwd, "codex");
    ASSERT_TRUE(session_log::set_delegated_by(id, boss));
    w.start_agent("eng-fail", id, cwd, "codex", {}, {"FAKE_CODEX_FAIL=1", "FAKE_CODEX_WORK_MS=50"});
    w.type("eng-fail", "go");
    w.sweep_until(id, 1);
    for (int i = 0; i < 100 && w.events(id).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        transcript_ingest::sweep_one(w.row(id));
    }
    const std::string failure = "codex: 401 invalid_request_error: Incorrect API key";
    EXPECT_EQ(w.events(id), std::vector<std::string>{"turn_complete failed: " + failure});
    ASSERT_EQ(w.sent().size(), 1u);
    EXPECT_NE(w.sent()[0].body.find("failed: " + failure), std::string::npos);
    detail::reset();
    transcript_ingest::sweep_one(w.row(id));
    EXPECT_EQ(w.sent().size(), 1u);  // read again after a restart: the stored event is not new
}

}  // namespace
