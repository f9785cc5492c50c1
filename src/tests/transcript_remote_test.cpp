// Sessions on another machine (sshd on loopback, sharing this test's HOME):
// the status line installed without replacing the user's own, transcripts and
// rollouts read in slices, an oversized line passed over, and a machine that
// does not answer skipped until it does.

#include "codex_ingest/codex_ingest.h"
#include "support/log_capture.h"
#include "transcript_world.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace brek;
using namespace brek::transcript_ingest;
using test::TurnRow;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "9e2d4c1a-0000-4000-8000-0000000000f1";

std::string user(const std::string& uuid, const std::string& text) {
    return test::line_json("user", uuid, R"({"role":"user","content":")" + text + "\"}");
}

bool has_line(brek::testing::LogCapture& logs, const std::string& text) {
    for (const auto& l : logs.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(RemoteTranscript, StatusLineInstalledTranscriptReadInSlices) {
    test::TranscriptWorld w;
    BREK_REQUIRE_SSHD(w);
    brek::testing::LogCapture logs;
    // The user's own status line stays.
    fs::create_directories(w.home / ".claude");
    std::ofstream(w.home / ".claude" / "settings.json") << R"({"statusLine":{"type":"command","command":"mine.sh"}})";
    const std::string project = "/srv/remote app";
    const int64_t id = w.add_row("far-eng", "far", project);

    sweep_one(w.row(id));
    EXPECT_TRUE(has_line(logs, "provisioned remote statusline on 'far' (kept-foreign)"));
    EXPECT_TRUE(fs::exists(w.home / ".claude" / "brek" / "statusline.sh"));
    EXPECT_TRUE(has_line(logs, "has no resolvable Claude uuid"));
    {
        std::ifstream in(w.home / ".claude" / "settings.json");
        EXPECT_EQ(nlohmann::json::parse(in)["statusLine"]["command"], "mine.sh");
    }

    // The installed script stores Claude Code's payload with the row id, under a safe name only.
    const fs::path script = w.home / ".claude" / "brek" / "statusline.sh";
    auto run_script = [&](const std::string& env, const std::string& input, const fs::path& out) {
        const std::string c = "cd / && HOME='" + w.home.string() + "' " + env + " sh '" + script.string() + "' > '" +
                              out.string() + "' <<'EOF'\n" + input + "\nEOF\n";
        return std::system(c.c_str());
    };
    ASSERT_EQ(run_script("BREK_SESSION_ID=" + std::to_string(id),
                         R"({"session_id":")" + std::string(kUuid) + R"(","cwd":")" + project +
                             R"(","model":{"display_name":"Opus"},"context_window":{"used_percentage":42}})",
                         w.root / "out"),
              0);
    std::ifstream out(w.root / "out");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "Opus \u00b7 42% context");
    ASSERT_EQ(run_script("BREK_SESSION_ID=1", R"({"session_id":"../../escape"})", "/dev/null"), 0);
    EXPECT_FALSE(fs::exists(w.home / "escape.json"));
    EXPECT_TRUE(fs::exists(w.home / ".claude" / "brek" / "ctx" / "unknown.json"));

    const fs::path transcript = w.home / ".claude" / "projects" / claude_project_slug(project) / (std::string(kUuid) + ".jsonl");
    test::append(transcript, user("r1", "over there") + user("r2", "half"));
    sweep_one(w.row(id));
    EXPECT_EQ(w.turns(id), (std::vector<TurnRow>{{0, "human", "over there"}, {1, "human", "half"}}));
    EXPECT_EQ(w.row(id).agent_session_id, kUuid);
    EXPECT_TRUE(has_line(logs, "+2 REMOTE turns for session #" + std::to_string(id)));

    // A line longer than a slice: passed over with a warning, and the next line still arrives.
    test::append(transcript, R"({"type":"user","message":{"content":")" + std::string(9u << 20, 'z') + "\"}}\n" +
                                 user("r3", "after the giant"));
    for (int i = 0; i < 4 && w.turns(id).size() < 3; ++i) sweep_one(w.row(id));
    EXPECT_EQ(w.turns(id).back(), (TurnRow{2, "human", "after the giant"}));
    EXPECT_EQ(logs.warnings().size(), 1u);
    fs::remove(transcript);  // the big file leaves /tmp at once

    // Two visits racing for one slice store it once.
    test::append(transcript, user("r4", "raced"));
    detail::reset_sweep();
    w.install_services();
    std::thread a([&] { sweep_one(w.row(id)); }), b([&] { sweep_one(w.row(id)); });
    a.join();
    b.join();
    EXPECT_EQ(w.turns(id).size(), 4u);
}

TEST(RemoteTranscript, UnreachableMachineSkippedThenRecovered) {
    test::TranscriptWorld w;
    BREK_REQUIRE_SSHD(w);
    brek::testing::LogCapture logs;
    std::atomic<bool> down{true};
    auto s = default_services();
    s.resolve_machine = [&](std::string_view) -> std::optional<tmux::RemoteMachine> {
        auto m = w.remote("gone");
        if (down) m.port = 1;
        return m;
    };
    set_services(s);
    const int64_t id = w.add_row("gone-eng", "gone", "/srv/g");
    sweep_one(w.row(id));
    sweep_one(w.row(id));
    size_t told = 0;
    for (const auto& l : logs.lines()) told += l == "transcript_ingest: remote 'gone' UNREACHABLE \u2014 skipping its sessions";
    EXPECT_EQ(told, 1u);  // one probe a minute, one line per change

    down = false;
    sweep_one(w.row(id));
    EXPECT_FALSE(has_line(logs, "remote 'gone' reachable"));  // still inside the minute
    detail::expire_reachability();
    fs::create_directories(w.home / ".claude" / "brek" / "ctx");
    std::ofstream(w.home / ".claude" / "brek" / "ctx" / (std::string(kUuid) + ".json"))
        << R"({"brek_session_id":")" << id << R"(","session_id":")" << kUuid << R"(","cwd":"/srv/g"})";
    test::append(w.home / ".claude" / "projects" / claude_project_slug("/srv/g") / (std::string(kUuid) + ".jsonl"),
                 user("g1", "back again"));
    sweep_one(w.row(id));
    EXPECT_TRUE(has_line(logs, "transcript_ingest: remote 'gone' reachable"));
    EXPECT_EQ(w.turns(id), (std::vector<TurnRow>{{0, "human", "back again"}}));
}

TEST(RemoteCodex, RolloutOfTheProjectOrItsParentReadOverSsh) {
    test::TranscriptWorld w;
    BREK_REQUIRE_SSHD(w);
    const int64_t id = w.add_row("far-codex", "far", "/srv/rc/app", "codex");
    const fs::path rollout = w.home / ".codex" / "sessions" / "2025" / "01" / "31" / "rollout-r.jsonl";
    test::append(rollout,
                 R"({"timestamp":"2025-01-31T12:00:00Z","type":"session_meta","payload":{"id":"rc-1","cwd":"/srv/rc","originator":"codex_exec"}})"
                 "\n"
                 R"({"timestamp":"2025-01-31T12:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"remote hello"}]}})"
                 "\n\n"
                 R"({"timestamp":"2025-01-31T12:00:02Z","type":"event_msg","payload":{"type":"task_complete","last_agent_message":"Remote done."}})"
                 "\n");
    sweep_one(w.row(id));
    EXPECT_EQ(w.turns(id), (std::vector<TurnRow>{{0, "human", "remote hello"}}));
    EXPECT_EQ(w.events(id), std::vector<std::string>{"turn_complete Remote done."});
    EXPECT_EQ(w.turn_ends(), std::vector<std::string>{"far-codex: Remote done."});
}

}  // namespace
