#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/chat.h"
#include "session_log/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace brek;
using nlohmann::json;

namespace {

class ChatTools : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        ::setenv("BREK_CHAT_CHANNELS", "1", 1);
        auto id = session_log::insert_tmux_session("router-1", "local", "chats", "/srv/chats");
        ASSERT_TRUE(id);
        m_router = *id;
        std::filesystem::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / "whatsapp-chats.json") << R"(["4915112345678", "team@g.us"])";
    }
    // Who calls: the proven router session, the application itself (nobody proven), or another Mac.
    enum class From { Router, App, Peer };
    std::pair<bool, std::string> call(const std::string& tool, json arguments, From from = From::Router) {
        mcp_handler::RequestSource door;
        if (from == From::Router) {
            door.proven = true;
            arguments["from_session_id"] = m_router;
        }
        if (from == From::Peer) arguments["origin_machine"] = "studio";
        const json out =
            mcp_handler::handle_tools_call(json(1), {{"name", tool}, {"arguments", arguments}}, door)["result"];
        return {!out.value("isError", false), out["content"][0]["text"].get<std::string>()};
    }
    std::string error(const std::string& tool, const json& arguments) {
        auto [ok, text] = call(tool, arguments);
        return ok ? "ok: " + text : text;
    }
    int64_t m_router = 0;
};

}  // namespace

TEST_F(ChatTools, WhatsappSendQueuesForAnAllowedChatAsTheProvenSession) {
    const std::vector<std::pair<json, std::string>> refused{
        {{{"text", "hi"}}, "missing 'to'"},
        {{{"to", 4915112345678}, {"text", "hi"}}, "missing 'to'"},
        {{{"to", "4915112345678"}}, "missing 'text'"},
        {{{"to", " "}, {"text", "hi"}}, "'to' is empty"},
        {{{"to", "4915112345678"}, {"text", " \n "}}, "'text' is empty"},
        {{{"to", "4915100000000"}, {"text", "hi"}},
         "chat '4915100000000' is not one the user allowed (~/.brek/whatsapp-chats.json); ask the user to allow it "
         "before writing there."},
    };
    for (const auto& [args, want] : refused) EXPECT_EQ(error("whatsapp_send", args), want) << args.dump();
    EXPECT_EQ(call("brek_whatsapp_send", {{"to", "team@g.us"}, {"text", "hi"}}, From::Peer).second,
              "whatsapp_send: refused for a caller on 'studio' — only agents on this Mac send WhatsApp messages.");
    EXPECT_TRUE(sent().empty());

    // `from` cannot make the message another session's: the proven caller is the sender.
    auto [ok, text] = call("whatsapp_send", {{"to", "team@g.us"}, {"text", "Deploy done"}, {"from", "eng-7"}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, R"({"inbox_id":1,"kind":"whatsapp-out","status":"queued","to":"team@g.us"})");
    auto rows = sent();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_session, "router-1");
    EXPECT_EQ(rows[0].from_session_id, m_router);
    EXPECT_EQ(rows[0].meta, R"({"from":"eng-7"})");
    EXPECT_EQ(rows[0].from_machine, "local");
    EXPECT_EQ(rows[0].to_session, "team@g.us");
    EXPECT_EQ(rows[0].to_machine, "whatsapp");
    EXPECT_EQ(rows[0].kind, "whatsapp-out");
    EXPECT_EQ(rows[0].body, "Deploy done");

    // The application's own call names no session: an empty `from` is the default label.
    ASSERT_TRUE(call("whatsapp_send", {{"to", "4915112345678"}, {"text", "x"}, {"from", ""}}, From::App).first);
    rows = sent();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].from_session, "mcp:whatsapp_send");
    EXPECT_FALSE(rows[1].from_session_id);
    EXPECT_FALSE(rows[1].meta);
}

TEST_F(ChatTools, ChatMessagesLogsRecallsAndTellsTheCurrentProject) {
    const std::vector<std::pair<json, std::string>> refused{
        {{{"chat_id", "c1"}}, "missing 'action'"},
        {{{"action", "current"}}, "missing 'chat_id'"},
        {{{"action", "Recent"}, {"chat_id", "c1"}}, "Unknown action: Recent"},
        {{{"action", "log"}, {"chat_id", "c1"}, {"text", "x"}}, "missing 'direction'"},
        {{{"action", "log"}, {"chat_id", "c1"}, {"direction", "IN"}, {"text", "x"}}, "direction must be 'in' or 'out'"},
        {{{"action", "log"}, {"chat_id", "c1"}, {"direction", "in"}}, "missing 'text'"},
    };
    for (const auto& [args, want] : refused) EXPECT_EQ(error("chat_messages", args), want) << args.dump();

    EXPECT_EQ(error("chat_messages", {{"action", "current"}, {"chat_id", "c1"}}),
              R"(ok: {"chat_id":"c1","routed_to":null})");
    // Twelve messages; the newest two carry no project, the one before them went to "shop".
    for (int i = 1; i <= 12; ++i) {
        json args = {{"action", "log"},
                     {"chat_id", "c1"},
                     {"direction", i % 2 ? "in" : "out"},
                     {"text", "m" + std::to_string(i)},
                     {"ts", 1000 + i}};
        if (i <= 10) args["routed_to"] = i == 10 ? "shop" : "garden";
        if (i == 1) {
            args["chat_name"] = "Team";
            args["sender"] = "ann@s.whatsapp.net";
            args["quoted_msg_id"] = 7;
            args["route_reason"] = "sticky";
        }
        if (i == 2) {
            args["quoted_msg_id"] = "7";  // wrong types count as absent
            args["chat_name"] = 5;
        }
        EXPECT_EQ(error("chat_messages", args), "ok: {\"id\":" + std::to_string(i) + ",\"ok\":true}");
    }
    EXPECT_EQ(error("chat_messages", {{"action", "current"}, {"chat_id", "c1"}}),
              R"(ok: {"chat_id":"c1","routed_to":"shop"})");

    auto recent = [&](const json& limit) {
        json args = {{"action", "recent"}, {"chat_id", "c1"}};
        if (!limit.is_null()) args["limit"] = limit;
        auto [ok, text] = call("chat_messages", args);
        EXPECT_TRUE(ok) << text;
        return json::parse(text);
    };
    EXPECT_EQ(recent(3).size(), 3u);
    EXPECT_EQ(recent("5").size(), 10u);  // a string is no limit: the default 10
    EXPECT_EQ(recent(2.5).size(), 10u);
    const json all = recent(-1);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[0]["text"], "m12");  // newest first
    EXPECT_EQ(all[11], (json{{"chat_id", "c1"},
                             {"chat_name", "Team"},
                             {"direction", "in"},
                             {"id", 1},
                             {"quoted_msg_id", 7},
                             {"route_reason", "sticky"},
                             {"routed_to", "garden"},
                             {"sender", "ann@s.whatsapp.net"},
                             {"text", "m1"},
                             {"ts", 1001.0}}));
    EXPECT_EQ(all[10]["quoted_msg_id"], nullptr);
    EXPECT_EQ(all[10]["chat_name"], nullptr);
    // Pretty-printed with two spaces.
    EXPECT_TRUE(call("chat_messages", {{"action", "recent"}, {"chat_id", "c1"}, {"limit", 1}})
                    .second.starts_with("[\n  {\n    \"chat_id\""));
}
