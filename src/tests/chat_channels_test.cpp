#include "agent_inbox/agent_inbox.h"
#include "manager_workspace/manager_workspace.h"
#include "session_log/chat.h"
#include "tests/registry_fixture.h"
#include "tests/support/voice_bridge_calls_standin.h"
#include "whatsapp_outbox/voice_bridge.h"
#include "whatsapp_outbox/whatsapp_outbox.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brek;
using brek::testing::RegistryTest;
using brek::testing::VoiceBridgeStandin;
using nlohmann::json;

namespace {

std::mutex g_heard_mutex;
std::vector<std::string> g_heard;

void listener(const char* channel, const char* direction) {
    std::lock_guard lock(g_heard_mutex);
    g_heard.push_back(std::string(channel) + "|" + direction);
}

class ChatChannels : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::setenv("BREK_VOICE_BRIDGE_URL", m_bridge.url().c_str(), 1);
        std::lock_guard lock(g_heard_mutex);
        g_heard.clear();
    }
    void TearDown() override {
        ::unsetenv("BREK_VOICE_BRIDGE_URL");
        manager_workspace::set_channel_listener(nullptr);
        RegistryTest::TearDown();
    }
    void allow(const std::string& chats_json) {
        std::filesystem::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / "whatsapp-chats.json") << chats_json;
    }
    // One outgoing row as the agent tool writes it; its entry as the hub passes it on.
    agent_inbox::InboxEntry row(const std::string& chat, const std::string& text, const std::string& from = "eng-1",
                                const std::string& kind = "whatsapp-out") {
        auto conn = agent_inbox::conn();
        EXPECT_TRUE(conn);
        EXPECT_TRUE(conn->execute("INSERT INTO agent_inbox (from_session, from_machine, to_session, to_machine, body, "
                                  "kind, status, created_at) VALUES (?1, 'local', ?2, 'whatsapp', ?3, ?4, 'unread', 1)",
                                  from, chat, text, kind));
        auto entry = agent_inbox::get(conn->last_insert_rowid());
        EXPECT_TRUE(entry && *entry);
        return **entry;
    }
    // Runs the outbox over these hub messages until the channel closes.
    void run(const std::vector<agent_inbox::InboxEntry>& rows) {
        auto [sender, receiver] = outbox::channel<nlohmann::ordered_json>(256, false);
        for (const auto& r : rows) {
            nlohmann::ordered_json m{{"type", "inbox_row"}, {"stream_id", "whatsapp-outbox"}};
            m["row"] = nlohmann::ordered_json::parse(agent_inbox::to_json_text(r));
            EXPECT_TRUE(sender.try_send(std::move(m)));
        }
        { auto closing = std::move(sender); }
        whatsapp_outbox::run(std::move(receiver));
    }
    std::string status(int64_t id) { return (*agent_inbox::get(id))->status; }

    VoiceBridgeStandin m_bridge;
};

}  // namespace

TEST_F(ChatChannels, AnOutgoingRowIsPostedOnceAndRecorded) {
    allow(R"(["chat-1"])");
    const auto r = row("chat-1", "on my way");
    run({r, r});  // the hub delivers it twice
    const auto seen = m_bridge.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/whatsapp/send");
    EXPECT_EQ(json::parse(seen[0].body), (json{{"text", "on my way"}, {"to", "chat-1"}}));
    EXPECT_EQ(status(r.id), "read");
    EXPECT_TRUE(logged_containing(fmt::format("whatsapp_outbox: skip #{} \u2014 already claimed", r.id)));
    auto history = session_log::chat_messages_recent("chat-1", 5);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].direction, "out");
    EXPECT_EQ((*history)[0].sender, "eng-1");
    EXPECT_EQ((*history)[0].route_reason, "whatsapp-out wamid=wamid.1");

    // No sender: none in the history. Another kind never reaches a claim.
    const auto anonymous = row("chat-1", "hi", "");
    const auto other = row("chat-1", "x", "eng-1", "message");
    run({anonymous, other});
    EXPECT_EQ((*session_log::chat_messages_recent("chat-1", 1))[0].sender, std::nullopt);
    EXPECT_EQ(status(other.id), "unread");
}

TEST_F(ChatChannels, BridgeFaultsLeaveTheRowDeliveredAndUnsent) {
    allow(R"(["c"])");
    struct Case {
        int status;
        std::string body;
        std::string failure;
    };
    const Case cases[] = {{200, "not json", "sent without a message id: null"},
                          {200, R"({"wamid":7})", R"(sent without a message id: {"wamid":7})"},
                          {404, "{}", "http 404"}};
    for (const auto& c : cases) {
        m_bridge.answer_send(c.status, c.body);
        const auto r = row("c", "text");
        run({r});
        EXPECT_EQ(status(r.id), "delivered") << c.failure;
        EXPECT_TRUE(logged_containing(fmt::format("whatsapp_outbox: row #{} \u2192 'c' failed: {}", r.id, c.failure)))
            << c.failure;
        run({r});  // never posted again
    }
    EXPECT_EQ(m_bridge.seen().size(), 3u);
    EXPECT_TRUE(session_log::chat_messages_recent("c", 5)->empty());

    ::setenv("BREK_VOICE_BRIDGE_URL", "http://127.0.0.1:1", 1);
    const auto r = row("c", "text");
    run({r});
    EXPECT_TRUE(logged_containing(fmt::format("whatsapp_outbox: POST inbox #{} to chat 'c' failed: voice-bridge "
                                              "unreachable: ",
                                              r.id)));
}

TEST_F(ChatChannels, OnlyChatsTheUserAllowedAreWrittenTo) {
    const auto before = row("chat-1", "no list yet");
    run({before});
    allow(R"(["chat-1", 5])");
    const auto stranger = row("chat-2", "hello stranger");
    run({stranger});
    EXPECT_TRUE(m_bridge.seen().empty());
    EXPECT_TRUE(logged_containing("chat 'chat-2' is not one the user allowed"));
    EXPECT_EQ(status(stranger.id), "delivered");

    ::setenv("BREK_VOICE_BRIDGE_URL", (m_bridge.url() + "/").c_str(), 1);
    EXPECT_EQ(whatsapp_outbox::voice_bridge_base(), m_bridge.url() + "/");
    run({row("chat-1", "now")});
    ASSERT_EQ(m_bridge.seen().size(), 1u);
    EXPECT_EQ(m_bridge.seen()[0].target, "//whatsapp/send");  // used exactly as set
}

TEST_F(ChatChannels, EnqueueWritesTheRowTheOutboxReads) {
    auto id = whatsapp_outbox::enqueue("eng-1", "chat-9", "text");
    ASSERT_TRUE(id);
    const auto m = sent().back();
    EXPECT_EQ(m.kind, "whatsapp-out");
    EXPECT_EQ(m.to_session, "chat-9");
    EXPECT_EQ(m.to_machine, "whatsapp");
    EXPECT_EQ(m.from_machine, "local");
}

// ---- the channel feed

TEST_F(ChatChannels, TheFeedKeepsTheNewestOldestFirst) {
    auto empty = manager_workspace::list_channel_feed(10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    manager_workspace::set_channel_listener(&listener);
    const auto a = *manager_workspace::append_brek_inbox("in", "eng-1", "first");
    sql("UPDATE brek_inbox SET created_at = 100 WHERE id = " + std::to_string(a));
    const auto b = *manager_workspace::append_brek_inbox("out", std::nullopt, "second");
    sql("UPDATE brek_inbox SET created_at = 200 WHERE id = " + std::to_string(b));
    const auto c = *manager_workspace::append_brek_inbox(std::string("o\0ut", 4), std::nullopt, "third");
    sql("UPDATE brek_inbox SET created_at = 300 WHERE id = " + std::to_string(c));
    {
        std::lock_guard lock(g_heard_mutex);
        EXPECT_EQ(g_heard, (std::vector<std::string>{"@brek|in", "@brek|out"}));  // a NUL direction is stored, not told
    }
    auto two = *manager_workspace::list_channel_feed(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, b);
    EXPECT_EQ(two[1].id, c);
    EXPECT_EQ(manager_workspace::to_json(two[0])["from_session"], nullptr);
    EXPECT_EQ(*manager_workspace::from_json(manager_workspace::to_json(two[0])), two[0]);
    EXPECT_TRUE(manager_workspace::list_channel_feed(0)->empty());
    EXPECT_EQ(manager_workspace::list_channel_feed(-5)->size(), 3u);
    EXPECT_EQ(manager_workspace::list_channel_feed(1)->at(0).text, "third");

    manager_workspace::set_channel_listener(nullptr);
    ASSERT_TRUE(manager_workspace::append_brek_inbox("in", std::nullopt, "quiet"));
    std::lock_guard lock(g_heard_mutex);
    EXPECT_EQ(g_heard.size(), 2u);
}
