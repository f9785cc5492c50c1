#include "delivery_status/delivery_status.h"

#include "agent_inbox/agent_inbox.h"
#include "inbox_receipts/inbox_receipts.h"
#include "receipts/receipts.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek;
using namespace brek::delivery_status;
using json = nlohmann::json;

namespace {

class DeliveryStatus : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        receipts::detail::reset_for_tests();
        ASSERT_TRUE(agent_inbox::conn());  // the inbox table
        mgr = session("boss", "manager");
        eng = session("eng", "engineer");
        other = session("other", "engineer");
    }
    int64_t session(const std::string& name, const std::string& role) {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, "/work/shop");
        EXPECT_TRUE(id);
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        return *id;
    }
    // An inbox row from before the delivery queue.
    int64_t inbox_row(int64_t from, const std::string& to, const std::string& to_machine, std::optional<int64_t> to_id) {
        sql(fmt::format("INSERT INTO agent_inbox (from_session, to_session, to_machine, body, status, from_session_id, "
                        "to_session_id) VALUES ('eng', '{}', '{}', 'hi', 'delivered', {}, {})",
                        to, to_machine, from, to_id ? std::to_string(*to_id) : std::string("NULL")));
        auto conn = session_log::memory_db();
        return **conn->query_int("SELECT max(id) FROM agent_inbox");
    }
    std::string error(const Result<std::string>& r) { return r ? "(answered " + *r + ")" : r.error().message; }

    int64_t mgr = 0, eng = 0, other = 0;
};

}  // namespace

TEST_F(DeliveryStatus, AConversationsStateIsForItsTwoEndsOnly) {
    const int64_t id = inbox_row(eng, "boss", "local", mgr);
    EXPECT_EQ(*tool_delivery_status({{"inbox_id", std::to_string(id)}}, eng),
              fmt::format(R"({{"inbox_id":{},"legacy":true,"state":"delivered"}})", id));
    EXPECT_TRUE(tool_delivery_status({{"inbox_id", id}}, mgr));
    const struct {
        json args;
        std::optional<int64_t> caller;
        const char* error;
    } refused[] = {
        {{{"inbox_id", id}}, other, "receipt belongs to another conversation"},
        {{{"inbox_id", id}, {"from_session_id", eng}}, std::nullopt, "missing caller session identity"},
        {{{"inbox_id", "cs:12x"}}, eng, "missing inbox_id (or receipt / user_read for the user's read state)"},
        {json::object(), eng, "missing inbox_id (or receipt / user_read for the user's read state)"},
        {{{"inbox_id", 999999}}, eng, "receipt not found"},
    };
    for (const auto& c : refused) EXPECT_EQ(error(tool_delivery_status(c.args, c.caller)), c.error) << c.args.dump();
}

TEST_F(DeliveryStatus, APhoneMessageTellsWhetherTheUserReadOrHeardIt) {
    const int64_t id = inbox_row(eng, "user-phone", "ios", std::nullopt);
    auto conn = receipts::db();
    ASSERT_TRUE(conn);
    inbox_receipts::ensure_heard_column(*conn);
    ASSERT_TRUE(conn->execute("INSERT INTO msg_receipts (key, session_id, hash, sent_ms, heard_ms) VALUES (?1, ?2, 'h', "
                              "1000, 2500)",
                              inbox_receipts::key(id), eng));
    auto answer = json::parse(*tool_delivery_status({{"inbox_id", id}}, eng));
    EXPECT_EQ(answer["user"], "heard");
    EXPECT_TRUE(answer["read_at"].is_null());
    EXPECT_EQ(answer["heard_at"], 2.5);
    ASSERT_TRUE(conn->execute("UPDATE msg_receipts SET seen_ms = 3000 WHERE key = ?1", inbox_receipts::key(id)));
    answer = json::parse(*tool_delivery_status({{"inbox_id", id}}, eng));
    EXPECT_EQ(answer["user"], "read");
    EXPECT_EQ(answer["read_at"], 3.0);
}

TEST_F(DeliveryStatus, ReadReceiptsBelongToTheirSessionOrItsManager) {
    receipts::sent("notify:a", eng, "Build", "green");
    // In receipt mode the inbox id is ignored, and a null receipt lists the caller's own.
    auto own = json::parse(*tool_delivery_status({{"receipt", nullptr}, {"inbox_id", 5}}, eng));
    EXPECT_EQ(own["session_id"], eng);
    ASSERT_EQ(own["receipts"].size(), 1u);
    EXPECT_EQ(own["receipts"][0]["key"], "notify:a");

    EXPECT_TRUE(tool_delivery_status({{"receipt", " notify:a "}}, eng));
    EXPECT_TRUE(tool_delivery_status({{"receipt", "notify:a"}}, mgr));
    EXPECT_EQ(error(tool_delivery_status({{"receipt", "notify:a"}}, other)), "that receipt belongs to another session");
    EXPECT_EQ(error(tool_delivery_status({{"receipt", "notify:zz"}}, mgr)),
              "no read receipt with that key (older than 30 days, or never sent to the phone)");
    EXPECT_EQ(error(tool_delivery_status({{"user_read", true}, {"session_id", eng}}, other)),
              "only a Manager may read another session's receipts");
    EXPECT_EQ(json::parse(*tool_delivery_status({{"user_read", true}, {"session_id", eng}}, mgr))["receipts"].size(), 1u);
}

TEST_F(DeliveryStatus, SettlingNeedsTheRowTheCallerAndAnAction) {
    const int64_t id = inbox_row(eng, "boss", "local", mgr);
    EXPECT_EQ(error(tool_resolve_delivery({{"action", "abandon"}}, eng)), "missing inbox_id");
    EXPECT_EQ(error(tool_resolve_delivery({{"inbox_id", id}, {"action", "abandon"}, {"from_session_id", eng}},
                                          std::nullopt)),
              "missing caller identity");
    EXPECT_EQ(error(tool_resolve_delivery({{"inbox_id", id}, {"action", 1}}, eng)), "missing action");
    // A row from before the delivery queue has nothing to settle.
    EXPECT_EQ(error(tool_resolve_delivery({{"inbox_id", id}, {"action", "Label"}}, mgr)),
              "legacy row has no durable receipt");
}
