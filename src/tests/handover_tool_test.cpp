// The handover tool as Managers and engineers call it: the period, the order
// of refusals, and labels that take turns off the digest.

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "handover_tool/handover_tool.h"
#include "mcp_handler/mcp_handler.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace brek {
namespace {

using json = nlohmann::json;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(HandoverPeriod, SinceIsAUnixTimeHoursBackOrADay) {
    const double now = 1'800'000'000;
    const std::vector<std::pair<json, double>> cases = {
        {json::object(), now - 86400},
        {{{"since", 2}}, now - 7200},
        {{{"since", 1.5}}, now - 5400},
        {{{"since", 1700000000}}, 1700000000},
        {{{"since", 10000}}, now - 10000.0 * 3600},
        {{{"since", -5}}, now - 86400},
        {{{"since", 0}}, now - 86400},
        {{{"since", "2"}}, now - 86400},
        {{{"since", nullptr}}, now - 86400},
    };
    for (const auto& [args, want] : cases) EXPECT_DOUBLE_EQ(handover_tool::period_start(args, now), want) << args.dump();
}

class HandoverTool : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "1", 1);
        ::setenv("BREK_MEMORY_LAYERS", "1", 1);
        central_stream::detail::reset_switch_cache();
        central_stream::detail::reset_backfill_guard();
        handover_tool::install();
        m_mgr = session("mgr", "manager");
        m_eng = session("eng", "engineer");
        exec("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/p/app', 'app');"
             "INSERT INTO cs_agent_sessions (id, machine_id, project_id, tmux_name, role) VALUES "
             "(1, 'local', 1, 'mgr', 'manager'), (2, 'local', 1, 'eng', 'engineer')");
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(memory_layers::migrate(rw->conn(), "cs_project_memory"));
    }
    void TearDown() override {
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::unsetenv("BREK_MEMORY_LAYERS");
        central_stream::detail::reset_switch_cache();
    }
    int64_t session(const char* name, const char* role) {
        auto id = session_log::insert_tmux_session(name, "local", std::string("app"), std::string("/p/app"));
        EXPECT_TRUE(id) << id.error().message;
        exec(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        return *id;
    }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    // A user turn of the Manager's session with a stored vector, so the
    // digest needs no embedding model.
    int64_t user_turn(const std::string& content, double at) {
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(rw->conn().execute(
            "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (1, ?1, 'human', ?2, ?3)", ++m_seq,
            content, at));
        const auto id = rw->conn().last_insert_rowid();
        const float v[2] = {1, 0};
        EXPECT_TRUE(rw->conn().execute(
            "INSERT INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES (?1, 'm', 2, ?2)", id,
            sql::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v), sizeof v)}));
        return id;
    }
    // Through the tool server, as the proven caller.
    std::string call(json args, int64_t caller) {
        args["from_session_id"] = caller;
        mcp_handler::RequestSource proven;
        proven.proven = true;
        const auto answer =
            mcp_handler::handle_tools_call(json(1), {{"name", "brek_handover"}, {"arguments", args}}, proven);
        const std::string text = answer["result"]["content"][0]["text"];
        return answer["result"].value("isError", false) ? "ERR " + text : text;
    }
    int64_t labels() {
        auto rw = session_log::shared_rw();
        auto n = rw->conn().query_int("SELECT COUNT(*) FROM capture_labels");
        return n && *n ? **n : 0;
    }
    int64_t m_mgr = 0, m_eng = 0;
    int m_seq = 0;
};

TEST_F(HandoverTool, EveryActionNeedsLayersAndAProject) {
    ::setenv("BREK_MEMORY_LAYERS", "0", 1);
    for (const char* action : {"check", "brief", "digest", "label", "nonsense"})
        EXPECT_EQ(call({{"action", action}}, m_mgr),
                  "ERR handover check needs memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    exec("UPDATE cs_agent_sessions SET project_id = NULL WHERE tmux_name = 'mgr'");
    EXPECT_EQ(call({{"action", "label"}, {"turn", 1}, {"verdict", "accept"}}, m_mgr),
              "ERR this session isn't in a project — handover needs one");
    EXPECT_EQ(labels(), 0);
}

TEST_F(HandoverTool, CheckIsTheDefaultAndBriefAndDigestAnswer) {
    const double now = wall_now();
    const auto check = call({{"since", 2}}, m_eng);
    EXPECT_TRUE(check.starts_with(fmt::format("Handover check for 'app' since {}: ", memory_layers::civil_date(now - 7200))))
        << check;
    EXPECT_FALSE(call({{"action", "brief"}}, m_eng).starts_with("ERR"));
    EXPECT_FALSE(call({{"action", "digest"}}, m_eng).starts_with("ERR"));
    EXPECT_EQ(call({{"action", "Label"}}, m_mgr), "ERR unknown action 'Label' (check|brief|digest)");
}

TEST_F(HandoverTool, LabelsAreAManagersAndTakeTheTurnOffTheDigest) {
    const double now = wall_now();
    const auto keep = user_turn("From now on ALWAYS ask me before deploying", now - 600);
    const auto other = user_turn("My daughter starts school on Monday", now - 300);

    // Refused before any argument is read, and nothing is written.
    EXPECT_EQ(call({{"action", "label"}}, m_eng), "ERR only a Manager or Brek labels digest items");
    EXPECT_EQ(call({{"action", "label"}, {"turn", "12"}, {"verdict", "accept"}}, m_mgr),
              "ERR missing 'turn' (the turn id from the digest)");
    EXPECT_EQ(call({{"action", "label"}, {"turn", keep}, {"verdict", 1}}, m_mgr),
              "ERR missing 'verdict' (accept|reject)");
    EXPECT_TRUE(call({{"action", "label"}, {"turn", keep}, {"verdict", "maybe"}}, m_mgr).starts_with("ERR "));
    EXPECT_EQ(labels(), 0);

    auto digest = call({{"action", "digest"}}, m_mgr);
    ASSERT_NE(digest.find("ask me before deploying"), std::string::npos) << digest;
    ASSERT_NE(digest.find("daughter"), std::string::npos) << digest;

    EXPECT_EQ(call({{"action", "label"}, {"turn", keep}, {"verdict", "accept"}, {"memory_id", 7}}, m_mgr),
              fmt::format("Labelled turn {}: accept. 1 labels so far (the head is trained at 300).", keep));
    {
        auto rw = session_log::shared_rw();
        EXPECT_EQ(**rw->conn().query_text(
                      "SELECT verdict || '|' || flags || '|' || memory_id || '|' || labelled_by FROM capture_labels"),
                  fmt::format("accept|decision|7|{}", m_mgr));
    }
    digest = call({{"action", "digest"}}, m_mgr);
    EXPECT_EQ(digest.find("ask me before deploying"), std::string::npos) << digest;
    EXPECT_NE(digest.find("daughter"), std::string::npos) << digest;

    // A turn that is not there is labelled without flags.
    EXPECT_EQ(call({{"action", "label"}, {"turn", other + 100}, {"verdict", "reject"}}, m_mgr),
              fmt::format("Labelled turn {}: reject. 2 labels so far (the head is trained at 300).", other + 100));
}

}  // namespace
}  // namespace brek
