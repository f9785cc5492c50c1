#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>
#include <cstdlib>

namespace {

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

TEST(FlatHelpers, ListBriefingAndBlock) {
    brek::testing::TestHome home;
    const auto list = nlohmann::json::parse(take(brek_helpers_json()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "app-maker");

    const std::string briefing = take(brek_helper_briefing("app-maker", nullptr));
    EXPECT_TRUE(briefing.starts_with("<!-- prompt app-maker v2, build  -->\nversion: 2\n")) << briefing;
    EXPECT_NE(briefing.find("<!-- brek:brek-routing:end -->\n"), std::string::npos);
    EXPECT_TRUE(briefing.ends_with("-->\n"));
    EXPECT_EQ(take(brek_helper_briefing("nobody", "5")), "<null>");
    EXPECT_EQ(take(brek_helper_briefing(nullptr, "5")), "<null>");

    const std::string making = take(brek_helpers_brek_block(nullptr));
    EXPECT_TRUE(making.starts_with("## Making a specialist\n"));
    EXPECT_EQ(take(brek_helpers_brek_block("not json")), making);
    EXPECT_EQ(take(brek_helpers_brek_block("[]")), making);
    const std::string block = take(brek_helpers_brek_block(R"(["personal", "nobody", "app-maker"])"));
    EXPECT_LT(block.find("\"App Maker\""), block.find("\"Personal\""));
}

TEST(FlatHelpers, SpecialistDeleteAndRestIdleAnswerBadInput) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_specialist_delete(nullptr)), "no id");
    EXPECT_EQ(take(brek_specialist_delete("\xff")), "no id");
    EXPECT_EQ(take(brek_specialist_delete("app-maker")), "app-maker is built in; switch it off instead.");
    EXPECT_EQ(take(brek_specialist_delete("walk")), "No specialist called walk.");
    const auto dir = home.home() / ".brek" / "user" / "helpers";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "walk.json") << R"({"id":"walk","name":"Walk","version":1,"summary":"s","role":"r"})";
    EXPECT_EQ(take(brek_specialist_delete("walk")), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "walk.json"));

    const std::string empty = R"({"failed":[],"reason":"helper idle 30 min","rested":[]})";
    EXPECT_EQ(take(brek_helpers_rest_idle(nullptr)), empty);
    EXPECT_EQ(take(brek_helpers_rest_idle("{oops")), empty);
}

}  // namespace

namespace {

// sessions.db changed by a python3 child: this process must not load a second SQLite.
void python_sql(const std::filesystem::path& db, const std::string& script) {
    ::setenv("BREK_TEST_DB", db.c_str(), 1);
    const auto file = std::filesystem::path(std::getenv("TMPDIR")) / "helpers-sql.py";
    std::ofstream(file) << "import os, sqlite3\nc = sqlite3.connect(os.environ['BREK_TEST_DB'], timeout=5)\n"
                        << script << "\nc.commit()\nc.close()\n";
    EXPECT_EQ(std::system(("python3 " + file.string()).c_str()), 0) << script;
}

nlohmann::json tool_call(const std::string& name, int64_t caller) {
    const nlohmann::json request = {{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "tools/call"},
                                    {"params", {{"name", name}, {"arguments", {{"from_session_id", caller}}}}}};
    return nlohmann::json::parse(take(brek_mcp_handle(request.dump().c_str())))["result"];
}

}  // namespace

// The core's start installs the helper limit and the first-facts seeding on
// every tool call: a helper's session is held to its tools, and a specialist's
// first facts reach its memory with its first call.
TEST(FlatHelpers, ToolCallsFromHelperSessionsAreLimitedAndSeeded) {
    // The binary's per-test home, whose registry the library already knows.
    const std::filesystem::path home_dir = std::getenv("HOME");
    const auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "BrekTerminal";
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    size_t n = 0;  // reconciling one live session creates the registry
    BrekReconcileInput live{"alpha", 0, 0, nullptr, nullptr, 0, 0};
    brek_free_reconcile_output(brek_reconcile_tmux_machine("local", &live, 1, &n), n);
    const auto app_maker = data / "helpers" / "app-maker";
    const auto health = data / "helpers" / "health";
    const auto user = home_dir / ".brek" / "user" / "helpers";
    std::filesystem::create_directories(user);
    std::ofstream(user / "health.json") << R"({"id":"health","name":"Health","version":1,"summary":"s","role":"r"})";
    std::ofstream(user / "health.facts.json") << R"([{"text":"I run daily","date":"2026-12-18","saved":false}])";
    python_sql(data / "sessions.db",
               "c.execute(\"INSERT INTO projects (id, machine_id, project_path, project_name, created_at, updated_at) "
               "VALUES (11, 'local', '" + app_maker.string() + "', 'app-maker', 1, 1), (12, 'local', '" +
                   health.string() + "', 'health', 1, 1)\")\n"
               "c.execute(\"INSERT INTO tmux_sessions (id, tmux_name, machine_id, project_id, created_at, status) "
               "VALUES (21, 'app-maker-1', 'local', 11, 1, 'active'), (22, 'health-1', 'local', 12, 1, 'active')\")");
    // The central-stream switch reuses an answer while fewer than three whole
    // seconds have passed since it was read.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));

    const auto refused = tool_call("brek_web", 21);
    EXPECT_EQ(refused["isError"], true);
    EXPECT_TRUE(refused["content"][0]["text"].get<std::string>().starts_with(
        "App Maker is a Brek helper and does not have the `web` tool."));
    const auto other = tool_call("brek_converse", 21);
    EXPECT_EQ(other["content"][0]["text"].get<std::string>().find("is a Brek helper"), std::string::npos);

    (void)tool_call("brek_gate_status", 22);
    // The facts file is rewritten once the memory store took them; a loaded
    // machine may take a moment.
    nlohmann::json saved;
    for (int i = 0; i < 50; ++i) {
        std::ifstream facts(user / "health.facts.json");
        saved = nlohmann::json::parse(facts, nullptr, false);
        if (saved.is_array() && !saved.empty() && saved[0]["saved"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(saved[0]["saved"], true) << saved.dump();
}
