#include "registry_fixture.h"
#include "session_log/chat.h"
#include "whatsapp_router/whatsapp_router.h"

#include <nlohmann/json.hpp>

using namespace brek;
using brek::testing::RegistryTest;

TEST_F(RegistryTest, InboundWhatsAppIsStoredWholeAndDropped) {
    std::string big(64 * 1024, 'w');
    big[100] = '\0';
    struct Case {
        std::optional<std::string> sender;
        std::string text;
    } cases[] = {{"Ann", "hello"}, {"", "no name"}, {std::nullopt, big}};
    for (const auto& c : cases) {
        auto out = whatsapp_router::route("chat-1", c.sender, c.text);
        EXPECT_EQ(nlohmann::json::parse(out.to_json()),
                  (nlohmann::json{{"outcome", "dropped"}, {"reason", "inbound WhatsApp routing is retired (outbound-only)"}}));
    }
    auto rows = session_log::chat_messages_recent("chat-1", 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    int with_sender = 0;
    for (const auto& r : *rows) {
        EXPECT_EQ(r.direction, "in");
        EXPECT_EQ(r.route_reason, "dropped");
        EXPECT_EQ(r.routed_to, std::nullopt);
        if (r.sender) ++with_sender;
        if (r.text.size() > 1000) {
            EXPECT_EQ(r.text, big);  // the NUL does not cut it
        }
    }
    EXPECT_EQ(with_sender, 1);
    EXPECT_TRUE(sent().empty());  // never routed to an agent
}

TEST(WhatsAppOutcome, OtherOutcomesKeepTheirMembers) {
    using whatsapp_router::RouteOutcome;
    EXPECT_EQ(nlohmann::json::parse(RouteOutcome{RouteOutcome::Forwarded{"p", "pm-1", "r"}}.to_json()),
              (nlohmann::json{{"outcome", "forwarded"}, {"project", "p"}, {"pm_session", "pm-1"}, {"reason", "r"}}));
    EXPECT_EQ(nlohmann::json::parse(RouteOutcome{RouteOutcome::Asked{"which?"}}.to_json()),
              (nlohmann::json{{"outcome", "asked"}, {"question", "which?"}}));
}
