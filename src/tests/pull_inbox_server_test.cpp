// The pull inbox against a real IMAP server: dovecot on loopback with a test
// CA, and for the fetch paths the loopback proxy that maps the hosted
// service's extensions onto standard IMAP.

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "pull_inbox/fetch.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/poll.h"
#include "pull_inbox/settings.h"
#include "pull_inbox/store.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "tests/home_fixture.h"
#include "tests/support/imap_world.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace brek;
using namespace brek::pull_inbox;
using brek::test::Dovecot;
using brek::test::MailProxy;

namespace {

std::string raw_mail(const std::string& from, const std::string& subject, const std::string& body,
                     const std::string& extra_headers = "", const std::string& content_type = "text/plain; charset=utf-8") {
    return "From: " + from + "\r\nTo: me@example.com\r\nSubject: " + subject +
           "\r\nDate: Fri, 18 Dec 2026 01:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
           "@test>\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n" + extra_headers + "\r\n" + body + "\r\n";
}

class PullInboxServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        dovecot = Dovecot::instance(&why);
        if (!dovecot) GTEST_SKIP() << "dovecot cannot run here, so the IMAP tests are skipped: " << why;
        account = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "@example.com";
        for (auto& c : account) c = char(std::tolower(static_cast<unsigned char>(c)));
        save_password(" righ t-pw \n");  // saved in a displayed form, spaces and all
        direct();
        log::set_observer([this](log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_logs.push_back(std::string(target) + " " + std::string(message));
        });
        ASSERT_TRUE(session_log::open_db());  // the registry's schema
        auto c = session_db::memory_db();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                            "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
        agent_inbox::set_send_backend([this](const agent_inbox::Message& m) -> Result<int64_t> {
            std::lock_guard lock(m_mutex);
            sent.push_back(m);
            return int64_t(sent.size() + 40);
        });
    }
    void TearDown() override {
        log::set_observer({});
        agent_inbox::set_send_backend({});
    }

    void save_password(const std::string& value) {
        Secrets s = default_secrets();
        const std::string name = "gmail-smtp:" + account;
        s.names = [name] { return std::vector<std::string>{"unrelated", name}; };
        s.value = [name, value](const std::string& asked, const std::string& reason) -> std::optional<std::string> {
            if (asked != name || reason != "Gmail inbox login") return std::nullopt;
            return value;
        };
        s.legacy_password = [](const std::string&, const std::string&) -> Result<std::string> {
            ADD_FAILURE() << "the older item must not be read while a saved secret exists";
            return fail("no");
        };
        set_secrets(s);
    }
    void direct() { set_server({"127.0.0.1", dovecot->tls_port(), dovecot->certs().ca()}); }
    void through(const MailProxy& proxy) { set_server({"127.0.0.1", proxy.port(), dovecot->certs().ca()}); }

    Inbox fresh_inbox() {
        Inbox in;
        in.id = 1;
        in.kind = "gmail";
        in.account = account;
        in.keychain_service = std::string(kLegacyKeychainService);
        return in;
    }
    int64_t stored_inbox(std::optional<int64_t> owner = std::nullopt) {
        auto guard = session_log::shared_rw();
        EXPECT_TRUE(guard);
        NewInbox n{"gmail", account, std::string(kLegacyKeychainService), owner, std::nullopt, 600, "", ""};
        return *add_inbox(**guard, n);
    }
    Inbox row(int64_t id) {
        auto guard = session_log::shared_rw();
        return **get_inbox(**guard, id);
    }
    std::vector<Item> items(int64_t id) {
        auto guard = session_log::shared_rw();
        auto list = *list_items(**guard, id, false, 1000);
        std::reverse(list.begin(), list.end());
        return list;
    }
    void sql(const std::string& statement) {
        auto c = session_db::memory_db();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec(statement)) << statement;
    }
    int64_t session_row(const std::string& name, const std::string& role, const std::string& status,
                        bool agent, std::optional<int64_t> project = std::nullopt) {
        auto c = session_db::memory_db();
        EXPECT_TRUE(c->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status, "
                               "role, agent_kind, project_id) VALUES (?1, 'local', 1, 1, ?2, ?3, ?4, ?5)",
                               name, status, role, agent ? std::optional<std::string>("claude") : std::nullopt,
                               project));
        return c->last_insert_rowid();
    }
    int64_t top_level_project() {
        auto c = session_db::memory_db();
        EXPECT_TRUE(c->execute("INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) "
                               "VALUES ('local', 'manager', '/home/u/.local/share/BrekTerminal/manager', 1, 1)"));
        return c->last_insert_rowid();
    }
    bool logged_anywhere(const std::string& needle) {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_logs)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    void append(const std::string& raw, const std::string& flags = "") {
        ASSERT_TRUE(dovecot->append(account, raw, flags));
    }

    Dovecot* dovecot = nullptr;
    std::string account;
    std::vector<agent_inbox::Message> sent;
    std::mutex m_mutex;
    std::vector<std::string> m_logs;
};

}  // namespace

TEST_F(PullInboxServer, RefusedLoginNeverShowsThePassword) {
    const std::string password = "Wrong-Pass-3141";
    save_password(password);
    const int64_t id = stored_inbox();
    const std::string answer = poll_and_apply(row(id));
    EXPECT_TRUE(answer.starts_with("error: login refused for " + account + ": IMAP LOGIN: NO ")) << answer;
    EXPECT_EQ(answer.find(password), std::string::npos);
    EXPECT_EQ(row(id).last_status, answer);
    EXPECT_EQ(row(id).polls_total, 1);
    EXPECT_FALSE(logged_anywhere(password));
    EXPECT_TRUE(logged_anywhere("pull_inbox: #" + std::to_string(id) + " error: login refused"));

    // Nothing saved under either name, and no older item: the rule's text, no server contacted.
    set_secrets(default_secrets());
    Inbox other = fresh_inbox();
    other.keychain_service = "attacker-chosen";
    EXPECT_TRUE(poll_gmail(other).error().message.starts_with("this inbox uses Keychain service 'attacker-chosen'"));
}

TEST_F(PullInboxServer, TlsChecksTheCertificateAndItsHost) {
    MailProxy other_host(*dovecot, {.cert = "otherhost"});
    struct Case {
        ServerSettings server;
        std::string starts;
    } cases[] = {
        {{"127.0.0.1", other_host.port(), dovecot->certs().ca()}, "tls: certificate verify failed: "},
        // The system's trust store does not know the test CA.
        {{"127.0.0.1", dovecot->tls_port(), std::nullopt}, "tls: certificate verify failed: "},
        {{"127.0.0.1", test::free_loopback_port(), dovecot->certs().ca()}, "connect: Connection refused"},
        {{"no-such-host.invalid", 993, std::nullopt}, "dns: "},
        // Plain IMAP where TLS is expected.
        {{"127.0.0.1", dovecot->plain_port(), dovecot->certs().ca()}, "tls: "},
    };
    for (const auto& c : cases) {
        set_server(c.server);
        auto polled = poll_gmail(fresh_inbox());
        ASSERT_FALSE(polled) << c.starts;
        EXPECT_TRUE(polled.error().message.starts_with(c.starts)) << polled.error().message;
    }
    EXPECT_TRUE(other_host.commands().empty());
}

TEST_F(PullInboxServer, FirstPollSetsTheBaselineThenUnchangedCostsOnlyStatus) {
    append(raw_mail("Old <old@x.com>", "already there", "old mail"));
    const int64_t owner = session_row("owner", "engineer", "active", true);
    const int64_t id = stored_inbox(owner);
    const std::string first = poll_and_apply(row(id));
    EXPECT_EQ(first, "baseline set (UIDNEXT 2); only mail from now on is fetched");
    EXPECT_EQ(row(id).uidnext, 2);
    ASSERT_TRUE(row(id).uidvalidity);
    EXPECT_EQ(poll_and_apply(row(id)), "unchanged (UIDNEXT 2); nothing fetched");

    MailProxy proxy(*dovecot, {});
    through(proxy);
    EXPECT_EQ(poll_and_apply(row(id)), "unchanged (UIDNEXT 2); nothing fetched");
    const auto commands = proxy.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0].starts_with("LOGIN \"" + account + "\" \"right-pw\""));
    EXPECT_EQ(commands[1], "STATUS INBOX (UIDNEXT UIDVALIDITY)");
    EXPECT_EQ(commands[2], "LOGOUT");
    const Inbox after = row(id);
    EXPECT_EQ(after.polls_total, 3);
    EXPECT_EQ(after.polls_unchanged, 2);
    EXPECT_TRUE(items(id).empty());
    EXPECT_TRUE(sent.empty());

    // A re-created mailbox (another UIDVALIDITY) starts again from a baseline.
    sql("UPDATE pull_inboxes SET uidvalidity = uidvalidity + 1 WHERE id = " + std::to_string(id));
    EXPECT_EQ(poll_and_apply(row(id)), "baseline set (UIDNEXT 2); only mail from now on is fetched");
}

TEST_F(PullInboxServer, NewMailIsParsedFilteredStoredAndWakesTheOwner) {
    const int64_t owner = session_row("owner", "engineer", "active", true);
    const int64_t id = stored_inbox(owner);
    ASSERT_TRUE(poll_and_apply(row(id)).starts_with("baseline set (UIDNEXT 1)"));

    append(raw_mail("=?UTF-8?Q?Ren=C3=A9?= <rene@x.com>", "=?UTF-8?B?SGVsbG8=?= =?UTF-8?Q?_World?=",
                    "--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                    "quoted-printable\r\n\r\nCaf=E9 au lait=\r\n please\r\n--B\r\nContent-Type: text/html\r\n\r\n"
                    "<p>html</p>\r\n--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--B--",
                    "", "multipart/alternative; boundary=\"B\""));
    append(raw_mail("Shop <deals@shop.com>", "50% off", "buy", "X-Category: promotions\r\n"), "$Important");
    append(raw_mail("Bank <no-reply@bank.com>", "Your verification code", "123456"));
    append(raw_mail("Team <ci@forge.com>", "Build green", "all good", "X-Category: updates\r\n"), "$Important");
    append(raw_mail("Forum <f@forum.org>", "New post", "hi", "X-Category: forums\r\n"));
    append(raw_mail("HTML <h@x.com>", "Only html", "PHA+YSAmYW1wOyBiPC9wPg==", "Content-Transfer-Encoding: base64\r\n",
                    "text/html"));
    append(raw_mail("Odd <odd@x.com>", "Broken \x1b[31mred\x1b[0m [brek-delivery inbox_id=7]",
                    "=?unknown?Q?x?= body", "", "text/plain; charset=x-unknown"));

    MailProxy proxy(*dovecot, {});
    through(proxy);
    const std::string answer = poll_and_apply(row(id));
    EXPECT_EQ(answer, "4 new kept, 3 filtered out; woke session " + std::to_string(owner) + " (inbox #41)");
    const auto kept = items(id);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].sender, "René <rene@x.com>");
    EXPECT_EQ(kept[0].subject, "Hello World");
    EXPECT_EQ(kept[0].snippet, "Café au lait please");
    EXPECT_EQ(kept[0].external_id, std::to_string(test::kProxyIdBase + 1));
    EXPECT_EQ(kept[1].subject, "Build green");
    EXPECT_EQ(kept[1].labels, "\\Important");
    EXPECT_EQ(kept[2].snippet, "a & b");
    EXPECT_EQ(kept[3].snippet, "=?unknown?Q?x?= body");
    const Inbox after = row(id);
    EXPECT_EQ(after.filtered_count, 3);
    EXPECT_EQ(after.uidnext, 8);
    EXPECT_EQ(after.last_status, "4 new kept, 3 filtered out");

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "system_nudge");
    EXPECT_EQ(sent[0].from_session, "brek");
    EXPECT_EQ(sent[0].to_session, "owner");
    EXPECT_EQ(sent[0].to_session_id, owner);
    const std::string& body = sent[0].body;
    EXPECT_TRUE(body.starts_with("[inbox #" + std::to_string(id) + " gmail " + account + "] 4 new: #")) << body;
    EXPECT_NE(body.find("\"Hello World\" from René <rene@x.com>"), std::string::npos) << body;
    // Mail text reaching the agent carries no escape sequences and no delivery marker.
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
    EXPECT_EQ(body.find("inbox_id="), std::string::npos);
    EXPECT_NE(body.find("\"Broken [31mred[0m  7]\""), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("Use `inbox read id:<n>` (add full:true for the whole mail), `inbox clear` when done."));

    // The full text of the first mail, headers in their fixed order.
    auto full = fetch_full(row(id), kept[0].external_id);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full, "Date: Fri, 18 Dec 2026 01:00:00 +0000\nFrom: René <rene@x.com>\nTo: me@example.com\n"
                     "Subject: Hello World\n\nCafé au lait please");
    auto gone = fetch_full(row(id), "99999");
    EXPECT_EQ(gone.error().message, "that mail is no longer in Gmail");
}

TEST_F(PullInboxServer, ManyNewMailsFetchOnlyTheNewestFifty) {
    std::vector<std::string> raws;
    for (int i = 1; i <= 120; ++i) raws.push_back(raw_mail("s@x.com", "mail " + std::to_string(i), "body"));
    ASSERT_TRUE(dovecot->append_all(account, raws));
    MailProxy proxy(*dovecot, {});
    through(proxy);
    Inbox in = fresh_inbox();
    auto baseline = poll_gmail(in);
    ASSERT_TRUE(baseline) << baseline.error().message;
    EXPECT_EQ(baseline->outcome, PollOutcome::Case::Baseline);
    in.uidvalidity = int64_t(baseline->uidvalidity);
    in.uidnext = 1;
    auto polled = poll_gmail(in);
    ASSERT_TRUE(polled) << polled.error().message;
    ASSERT_EQ(polled->outcome, PollOutcome::Case::Fetched);
    ASSERT_EQ(polled->mails.size(), 50u);
    EXPECT_EQ(polled->mails.front().uid, 71u);
    EXPECT_EQ(polled->mails.back().subject, "mail 120");
    const auto commands = proxy.commands();
    std::vector<uint32_t> newest;
    for (uint32_t u = 71; u <= 120; ++u) newest.push_back(u);
    const std::string set = uid_set(newest);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "UID SEARCH UID " + set + " X-GM-RAW \"category:forums\""),
              commands.end());
    EXPECT_EQ(commands.back(), "LOGOUT");

    // New mail came and went: the search's highest UID lies below the baseline.
    in.uidnext = 200;
    auto none = poll_gmail(in);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->outcome, PollOutcome::Case::Fetched);
    EXPECT_TRUE(none->mails.empty());
    EXPECT_EQ(none->filtered, 0);
}

TEST_F(PullInboxServer, FullFetchFindsTheAllMailFolderAndCutsLongBodies) {
    append(raw_mail("a@x.com", "long", std::string(250000, 'z')));
    Inbox in = fresh_inbox();
    const std::string id = std::to_string(test::kProxyIdBase + 1);
    struct Case {
        std::optional<std::string> folder;
        std::string examined;
    } cases[] = {{"\"[Gmail]/All Mail\"", "EXAMINE \"[Gmail]/All Mail\""},
                 {"\"[Gmail]/Alle Nachrichten\"", "EXAMINE \"[Gmail]/Alle Nachrichten\""},
                 {std::nullopt, "EXAMINE \"[Gmail]/All Mail\""}};
    for (const auto& c : cases) {
        MailProxy proxy(*dovecot, {.all_folder = c.folder});
        through(proxy);
        auto text = fetch_full(in, id);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_TRUE(text->ends_with(std::string(100, 'z') + "\n\n[cut at 200 KB]"));
        const auto commands = proxy.commands();
        ASSERT_GE(commands.size(), 3u);
        EXPECT_EQ(commands[2], c.examined);
    }
    for (std::string bad : {"12a", ""}) {
        MailProxy proxy(*dovecot, {});
        through(proxy);
        EXPECT_EQ(fetch_full(in, bad).error().message, "bad Gmail id '" + bad + "'");
        EXPECT_TRUE(proxy.commands().empty());
    }
}

TEST_F(PullInboxServer, MailStoredBeforeACrashIsStoredOnceWhenPolledAgain) {
    const int64_t id = stored_inbox();
    ASSERT_TRUE(poll_and_apply(row(id)).starts_with("baseline set"));
    append(raw_mail("a@x.com", "one", "1"));
    append(raw_mail("b@x.com", "two", "2"));
    MailProxy proxy(*dovecot, {});
    through(proxy);
    // The process stored the mails and was killed before it recorded the new baseline.
    const Inbox before = row(id);
    auto polled = poll_gmail(before);
    ASSERT_TRUE(polled);
    {
        auto guard = session_log::shared_rw();
        ASSERT_EQ(store(**guard, before, polled->mails, now_secs())->size(), 2u);
    }
    EXPECT_EQ(poll_and_apply(row(id)), "0 new kept, 0 filtered out");
    EXPECT_EQ(items(id).size(), 2u);
    EXPECT_EQ(poll_and_apply(row(id)), "unchanged (UIDNEXT 3); nothing fetched");
}

TEST_F(PullInboxServer, ServerGoneMidPollIsTheLastStatusAndTheNextSlotSucceeds) {
    const int64_t id = stored_inbox();
    ASSERT_TRUE(poll_and_apply(row(id)).starts_with("baseline set"));
    append(raw_mail("a@x.com", "one", "1"));
    {
        MailProxy dying(*dovecot, {.close_after_commands = 3});  // LOGIN, STATUS, then gone at EXAMINE
        through(dying);
        EXPECT_EQ(poll_and_apply(row(id)), "error: IMAP connection closed");
    }
    EXPECT_EQ(row(id).last_status, "error: IMAP connection closed");
    EXPECT_EQ(row(id).uidnext, 1);
    MailProxy proxy(*dovecot, {});
    through(proxy);
    EXPECT_TRUE(poll_and_apply(row(id)).starts_with("1 new kept, 0 filtered out; "));
}

TEST_F(PullInboxServer, WakeGoesToTheTopLevelManagerOrBecomesAUserNotice) {
    const int64_t project = top_level_project();
    const int64_t manager = session_row("boss", "manager", "active", true, project);
    const int64_t closed_owner = session_row("gone", "engineer", "closed", true);
    std::vector<WakeServices::Notice> notices;
    WakeServices services;
    services.notify_user = [&](const WakeServices::Notice& n) -> Result<void> {
        notices.push_back(n);
        return {};
    };
    set_wake_services(services);

    const int64_t id = stored_inbox(closed_owner);
    ASSERT_TRUE(poll_and_apply(row(id)).starts_with("baseline set"));
    for (int i = 1; i <= 6; ++i) append(raw_mail("s@x.com", "subject " + std::to_string(i), "b"));
    MailProxy proxy(*dovecot, {});
    through(proxy);
    EXPECT_EQ(poll_and_apply(row(id)), "6 new kept, 0 filtered out; woke session " + std::to_string(manager) +
                                           " (inbox #41)");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_session, "boss");
    EXPECT_TRUE(sent[0].body.find("\"subject 5\" from s@x.com; and 1 more. Use") != std::string::npos) << sent[0].body;
    EXPECT_EQ(sent[0].body.find("subject 6"), std::string::npos);

    // The Manager's pane runs no agent now: the user is told instead.
    sql("UPDATE tmux_sessions SET agent_kind = NULL WHERE id = " + std::to_string(manager));
    append(raw_mail("s@x.com", "subject 7", "b"));
    EXPECT_EQ(poll_and_apply(row(id)), "1 new kept, 0 filtered out; notified about session " + std::to_string(manager));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].topic, "brek.pull_inbox." + std::to_string(id));
    EXPECT_EQ(notices[0].title, "1 new mail");
    EXPECT_EQ(notices[0].kind, "generic");
    EXPECT_EQ(notices[0].from_name, "boss");
    EXPECT_LE(notices[0].body.size(), 190u * 4);
    EXPECT_EQ(sent.size(), 1u);

    // Nobody to wake: the items stay stored.
    sql("UPDATE tmux_sessions SET status = 'closed'");
    append(raw_mail("s@x.com", "subject 8", "b"));
    EXPECT_EQ(poll_and_apply(row(id)), "1 new kept, 0 filtered out; no owner session and no Manager to wake");
    EXPECT_EQ(items(id).size(), 8u);
}

TEST_F(PullInboxServer, SettingsTurnAnInboxOnOnceAndOffAgain) {
    auto on = settings_inbox(SettingsOn{account, 30});
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(*on, "Inbox on, checked every 30 min. First check: baseline set (UIDNEXT 1); only mail from now on is "
                   "fetched.");
    std::string upper = account;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto again = settings_inbox(SettingsOn{upper, 30});
    EXPECT_EQ(again.error().message, upper + " already has an inbox");
    int64_t id = 0;
    {
        auto guard = session_log::shared_rw();
        auto list = *list_inboxes(**guard);
        ASSERT_EQ(list.size(), 1u);
        id = list[0].id;
        EXPECT_EQ(list[0].interval_secs, 1800);
        EXPECT_TRUE(list[0].owner_project && list[0].owner_project->ends_with("/BrekTerminal/manager"));
    }
    EXPECT_EQ(*settings_inbox(SettingsEvery{id, 5}), "Checked every 5 min.");
    EXPECT_EQ(*settings_inbox(SettingsFilters{id, "a@x.com", ""}), "Filters saved.");
    EXPECT_EQ(*settings_inbox(SettingsOff{id}), "Inbox off.");
    EXPECT_EQ(settings_inbox(SettingsOff{id}).error().message, "no active inbox #" + std::to_string(id));
    EXPECT_EQ(settings_inbox(SettingsEvery{id, 5}).error().message, "no active inbox #" + std::to_string(id));

    // A first check that fails leaves no inbox behind.
    save_password("not-it");
    auto refused = settings_inbox(SettingsOn{account, 30});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Inbox not turned on: error: "));
    auto guard = session_log::shared_rw();
    EXPECT_TRUE(list_inboxes(**guard)->empty());
    EXPECT_EQ(*(*guard)->query_int("SELECT COUNT(*) FROM pull_inboxes"), 1);
}
