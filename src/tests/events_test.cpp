#include "agent_inbox/agent_inbox.h"
#include "events/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek;

TEST(Events, GlobPatterns) {
    struct Case {
        const char* topic;
        const char* pattern;
        bool match;
    };
    const Case cases[] = {
        {"inbox.42", "inbox.*", true},      {"inbox", "inbox.*", false},     {"inbox.42.x", "inbox.*", false},
        {"inbox", "inbox.**", true},        {"inbox.42", "inbox.**", true},  {"inbox.42.x", "inbox.**", true},
        {"anything.at.all", "**", true},    {"", "**", true},                {"a.b.c", "a.*.c", true},
        {"a..c", "a.*.c", true},            {"a.b.c", "a.**.c", true},       {"a.c", "a.**.c", true},
        {"a.b.d", "a.**.c", false},         {"Inbox.1", "inbox.*", false},   {"", "", true},
        {"a", "", false},                   {"", "*", true},                 {"a.b", "**.b.**", true},
    };
    for (const auto& c : cases) EXPECT_EQ(events::glob_match(c.topic, c.pattern), c.match) << c.topic << " ~ " << c.pattern;
}

TEST(Events, ManyDoubleStarsStayFast) {
    std::string pattern, topic;
    for (int i = 0; i < 40; ++i) pattern += "**.";
    pattern += "z";
    for (int i = 0; i < 200; ++i) topic += "a.";
    topic += "y";
    EXPECT_FALSE(events::glob_match(topic, pattern));
}

TEST(Events, PublishWritesOneSystemEventRow) {
    std::vector<agent_inbox::Message> sent;
    agent_inbox::set_backend({[&](const agent_inbox::Message& m) -> Result<int64_t> {
                                  sent.push_back(m);
                                  return int64_t{41};
                              },
                              {}});
    auto id = events::publish("build.done", nlohmann::json{{"ok", true}});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 41);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "build.done");
    EXPECT_EQ(sent[0].from_session, "system");
    EXPECT_EQ(sent[0].to_machine, "local");
    EXPECT_EQ(sent[0].kind, "event");
    EXPECT_EQ(sent[0].body, R"({"ok":true})");
    agent_inbox::set_backend({});
    EXPECT_FALSE(events::publish("x", nlohmann::json::object()));
}
