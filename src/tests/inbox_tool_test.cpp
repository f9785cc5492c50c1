#include "inbox_tool/inbox_tool.h"

#include "mcp_handler/app_slots.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/store.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/imap_world.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

using namespace brek;
using json = nlohmann::json;
using session_tools::Caller;

namespace {

// The app's secret store holds one Gmail login (and a number, which is no name).
char* secret_names(const char* action, const char*) {
    return ::strdup(std::string(action) == "list" ? R"({"names":["gmail-smtp:ann@example.com",7,"other"]})" : "{}");
}

class InboxTool : public brek::testing::RegistryTest {
protected:
    int64_t inbox(const std::string& account) {
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(rw);
        pull_inbox::NewInbox n{"gmail", account, inbox_tool::kKeychainService, std::nullopt, std::nullopt, 1800, "", ""};
        return *pull_inbox::add_inbox(rw->conn(), n);
    }
    void item(int64_t inbox_id, const std::string& gmail_id, const std::string& subject, size_t snippet_bytes = 10) {
        sql(fmt::format("INSERT INTO pull_inbox_items (inbox_id, external_id, sender, subject, date, labels, snippet, "
                        "link, created_at) VALUES ({}, '{}', 'ann@x.org', '{}', 'Fri', 'INBOX', '{}', 'https://l/{}', 1)",
                        inbox_id, gmail_id, subject, std::string(snippet_bytes, 's'), gmail_id));
    }
    std::string call(const json& args, const Caller& caller = Caller::app()) {
        auto r = inbox_tool::tool_inbox(args, caller);
        return r ? *r : "ERROR " + r.error().message;
    }
};

}  // namespace

TEST_F(InboxTool, ListsReadsAndClearsWhatTheInboxesKept) {
    EXPECT_EQ(call(json::object()), "(no inboxes; create one with action:'create')");
    const int64_t a = inbox("a@gmail.com");
    EXPECT_EQ(call({{"action", "list"}}),
              fmt::format("inbox #{} gmail a@gmail.com · 0 items, 0 B (cap 500 items / 50.0 MB) · polls 0 (0 unchanged) "
                          "· filtered out 0 · last: not polled yet\n(no unread items)",
                          a));
    item(a, "g1", "Invoice", 200);
    const std::string one = call(json::object());
    EXPECT_NE(one.find("\n#1 • [Fri] ann@x.org — Invoice\n    " + std::string(160, 's')), std::string::npos)
        << one;
    EXPECT_EQ(one.find(std::string(161, 's')), std::string::npos);
    // With two inboxes each item names its account.
    const int64_t b = inbox("b@gmail.com");
    item(b, "g2", "Hello");
    EXPECT_NE(call(json::object()).find("#2 • b@gmail.com · [Fri] ann@x.org — Hello"), std::string::npos);

    EXPECT_EQ(call({{"action", "read"}, {"id", "1"}}),
              "From: ann@x.org\nSubject: Invoice\nDate: Fri\nLabels: INBOX\nGmail id: g1\nLink: https://l/g1\n\n" +
                  std::string(200, 's'));
    EXPECT_EQ(call(json::object()).find("Invoice"), std::string::npos);  // read items leave the default list
    EXPECT_NE(call({{"all", true}}).find("#1 a@gmail.com · [Fri]"), std::string::npos);
    EXPECT_EQ(call({{"action", "read"}, {"id", 99}}), "ERROR no item #99");
    EXPECT_EQ(call({{"action", "read"}}), "ERROR missing 'id' (an item id from list)");

    EXPECT_EQ(call({{"action", "clear"}, {"id", 1}}), "Cleared 1 item(s); they are deleted after 7 days.");
    EXPECT_EQ(call({{"action", "clear"}, {"id", 1}}), "Cleared 0 item(s); they are deleted after 7 days.");

    EXPECT_EQ(call({{"action", "filter"}, {"inbox_id", b}}), fmt::format("inbox #{} allow: [] block: []", b));
    EXPECT_EQ(call({{"action", "filter"}, {"inbox_id", b}, {"block", "@spam.io"}}),
              fmt::format("inbox #{} allow: [] block: [@spam.io]", b));
    EXPECT_EQ(call({{"action", "remove"}, {"inbox_id", b}}), fmt::format("Inbox #{} removed; its items are deleted.", b));
    EXPECT_EQ(call({{"action", "remove"}, {"inbox_id", b}}), fmt::format("ERROR no active inbox #{}", b));
    EXPECT_EQ(call({{"action", "poll"}}), "ERROR missing 'inbox_id'");
    EXPECT_EQ(call({{"action", "show"}}),
              "ERROR unknown action 'show': use create, list, read, clear, poll, filter or remove");
}

TEST_F(InboxTool, CreateRefusesWhatItCannotUseAndNeverTakesAClaimedOwner) {
    auto s = pull_inbox::default_secrets();
    s.names = [] { return std::vector<std::string>{}; };
    pull_inbox::set_secrets(s);
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    ASSERT_TRUE(eng);
    const struct {
        json args;
        const char* error;
    } cases[] = {
        {{{"action", "create"}, {"kind", "outlook"}}, "unknown kind 'outlook': only gmail for now"},
        {{{"action", "create"}, {"keychain_service", "mine"}}, "keychain_service 'mine' is not accepted"},
        {{{"action", "create"}, {"account", "a@gmail.com"}, {"from_session_id", *eng}},
         "target self needs your from_session_id"},
        {{{"action", "create"}, {"account", "a@gmail.com"}, {"target", "session"}}, "target session needs 'session_id'"},
        {{{"action", "create"}, {"account", "a@gmail.com"}, {"session_id", 4242}}, "no session 4242"},
        {{{"action", "create"}, {"account", "a@gmail.com"}, {"target", "boss"}},
         "unknown target 'boss': use self, manager or session"},
    };
    for (const auto& c : cases) {
        const std::string got = call(c.args);
        EXPECT_TRUE(got.starts_with(std::string("ERROR ") + c.error)) << got;
    }
    EXPECT_EQ(call(json::object()), "(no inboxes; create one with action:'create')");
}

TEST_F(InboxTool, ANewInboxIsPolledOnceAndALoginThatFailsLeavesNothing) {
    std::string why;
    auto* dovecot = test::Dovecot::instance(&why);
    if (!dovecot) GTEST_SKIP() << "dovecot cannot run here: " << why;
    pull_inbox::set_server({"127.0.0.1", dovecot->tls_port(), dovecot->certs().ca()});
    std::string password = "right-pw";
    auto s = pull_inbox::default_secrets();
    s.names = [] { return std::vector<std::string>{"gmail-smtp:ann@example.com"}; };
    s.value = [&password](const std::string&, const std::string&) -> std::optional<std::string> { return password; };
    pull_inbox::set_secrets(s);
    mcp_handler::register_callback(mcp_handler::SECRET_FN, &secret_names);
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");

    const std::string made = call({{"action", "create"}, {"every_minutes", 1}, {"allow", " @x.org "}}, Caller::session(*eng));
    EXPECT_TRUE(made.starts_with("Inbox #1 created: Gmail ann@example.com, polled every 5 min, woken: session " +
                                 std::to_string(*eng) + ". First poll: "))
        << made;
    EXPECT_TRUE(made.ends_with("unless Gmail marks them Important; always keeps @x.org.")) << made;

    password = "wrong";
    const std::string refused = call({{"action", "create"}, {"account", "bob@example.com"}, {"target", "manager"},
                                      {"every_minutes", "10"}});
    EXPECT_TRUE(refused.starts_with("ERROR inbox not created: error")) << refused;
    auto rw = session_log::shared_rw();
    EXPECT_EQ(*rw->conn().query_int("SELECT COUNT(*) FROM pull_inboxes"), 1);
    mcp_handler::register_callback(mcp_handler::SECRET_FN, nullptr);
}
