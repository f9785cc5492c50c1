#include "agent_inbox/agent_inbox.h"
#include "tests/delivery_fixture.h"

#include <nlohmann/json.hpp>

using namespace brek;
using brek::test::DeliveryTest;

namespace {

agent_inbox::Message plain(const std::string& to, const std::string& kind = "note") {
    agent_inbox::Message m;
    m.from_session = "alice";
    m.from_machine = "local";
    m.to_session = to;
    m.to_machine = "local";
    m.body = "hi";
    m.kind = kind;
    return m;
}

}  // namespace

using AgentInbox = DeliveryTest;

TEST_F(AgentInbox, MachinesAreNormalisedAndTopicsDefaultToTheRecipient) {
    struct Case {
        std::string given, stored;
    } cases[] = {{"host", "local"}, {"  local ", "local"}, {"", "local"}, {" far-mac ", "far-mac"}};
    for (const auto& c : cases) {
        auto m = plain("agent-7");
        m.from_machine = c.given;
        m.to_machine = c.given;
        auto id = agent_inbox::send(m);
        ASSERT_TRUE(id) << id.error().message;
        auto e = agent_inbox::get(*id);
        ASSERT_TRUE(e && *e);
        EXPECT_EQ((*e)->from_machine, c.stored);
        EXPECT_EQ((*e)->to_machine, c.stored);
        EXPECT_EQ((*e)->topic, "inbox.agent-7");
    }
    sql("UPDATE agent_inbox SET topic=NULL");
    EXPECT_EQ((*agent_inbox::get(1))->topic, "inbox.agent-7");
    EXPECT_TRUE(logged("comm.inbox.write #1 kind=note topic=inbox.agent-7 from=alice(id=None)@local -> "
                       "to=agent-7(id=None)@local bytes=2 reply_to=None"));
}

TEST_F(AgentInbox, DurableKindToAnUnknownNameIsRefusedAndStoresNothing) {
    ASSERT_TRUE(agent_inbox::conn());
    auto refused = agent_inbox::send(plain("ghost", "message"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "delivery target 'ghost' on 'local' is not registered");
    EXPECT_EQ(count("agent_inbox"), 0);
    auto stored = agent_inbox::send(plain("ghost", "note"));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*agent_inbox::get(*stored))->to_session_id, std::nullopt);

    auto m = plain("ghost", "note");
    m.to_session_id = 999;
    auto bad = agent_inbox::send(m);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "to_session_id 999 has no live row or canonical alias");
}

TEST_F(AgentInbox, MergedIdsAreStoredCanonicalAndDeletedSessionsLeaveTheMessage) {
    const int64_t live = add_row("live");
    sql("INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (4242, " + std::to_string(live) +
        ", 0)");
    auto m = plain("live");
    m.to_session_id = 4242;
    auto id = agent_inbox::send(m);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ((*agent_inbox::get(*id))->to_session_id, live);
    sql("DELETE FROM session_id_aliases");
    sql("DELETE FROM tmux_sessions WHERE id=" + std::to_string(live));
    auto after = agent_inbox::get(*id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->to_session_id, std::nullopt);
}

TEST_F(AgentInbox, JsonKeepsMemberOrderNullsAndRequiredFields) {
    auto id = agent_inbox::send(plain("agent-7"));
    ASSERT_TRUE(id);
    const auto e = **agent_inbox::get(*id);
    const std::string text = agent_inbox::to_json_text(e);
    EXPECT_LT(text.find("\"id\""), text.find("\"from_session\""));
    EXPECT_LT(text.find("\"read_at\""), text.find("\"to_session_id\""));
    EXPECT_LT(text.find("\"to_session_id\""), text.find("\"from_session_id\""));
    EXPECT_NE(text.find("\"reply_to\":null,\"meta\":null"), std::string::npos);
    EXPECT_NE(text.find("\"topic\":\"inbox.agent-7\""), std::string::npos);

    auto back = agent_inbox::entry_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    auto j = nlohmann::json::parse(text);
    j.erase("meta");
    j["extra"] = 1;
    EXPECT_TRUE(agent_inbox::entry_from_json(j));
    j.erase("status");
    auto missing = agent_inbox::entry_from_json(j);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `status`");
}

TEST_F(AgentInbox, OldTableWithoutForeignKeysIsRebuiltOnceKeepingRows) {
    const int64_t live = add_row("live");
    sql("DROP TABLE IF EXISTS agent_inbox");
    sql("CREATE TABLE agent_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, from_session TEXT NOT NULL, from_machine "
        "TEXT NOT NULL DEFAULT 'local', to_session TEXT NOT NULL, to_machine TEXT NOT NULL DEFAULT 'local', body TEXT "
        "NOT NULL, kind TEXT NOT NULL DEFAULT 'message', reply_to INTEGER, meta TEXT, status TEXT NOT NULL DEFAULT "
        "'unread', created_at REAL NOT NULL DEFAULT (strftime('%s','now')), delivered_at REAL, read_at REAL, "
        "to_session_id INTEGER, from_session_id INTEGER)");
    sql("INSERT INTO agent_inbox (id, from_session, to_session, body, to_session_id, from_session_id) VALUES (17, 'a', "
        "'b', 'old', " + std::to_string(live) + ", 5555)");
    auto c = agent_inbox::conn();
    ASSERT_TRUE(c) << c.error().message;
    auto e = agent_inbox::get(17);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->body, "old");
    EXPECT_EQ((*e)->to_session_id, live);
    EXPECT_EQ((*e)->from_session_id, std::nullopt);  // no such session: cleared
    auto fks = c->query_int("SELECT COUNT(*) FROM pragma_foreign_key_list('agent_inbox')");
    ASSERT_TRUE(fks) << fks.error().message;
    EXPECT_EQ(*fks, 2);
    ASSERT_TRUE(agent_inbox::conn());  // a second run changes nothing
    EXPECT_EQ(count("agent_inbox"), 1);
}

TEST_F(AgentInbox, ObserverSeesEachRowAndAFailingOneIsDroppedForGood) {
    std::vector<int64_t> seen;
    agent_inbox::set_insert_callback([&](const agent_inbox::InboxEntry& e) { seen.push_back(e.id); });
    auto a = agent_inbox::send(plain("x"));
    ASSERT_TRUE(a);
    EXPECT_EQ(seen, std::vector<int64_t>{*a});
    agent_inbox::set_insert_callback([](const agent_inbox::InboxEntry&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(agent_inbox::send(plain("x")));  // the row is stored all the same
    agent_inbox::set_insert_callback([&](const agent_inbox::InboxEntry& e) { seen.push_back(e.id); });
    EXPECT_TRUE(agent_inbox::send(plain("x")));
    EXPECT_EQ(seen.size(), 1u);
}
