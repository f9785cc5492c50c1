#include "agent_inbox/agent_inbox.h"
#include "hub_relay/hub_relay.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "mesh_hub/mesh_hub.h"
#include "output_tap/output_tap.h"
#include "tests/delivery_fixture.h"
#include "tmux/panes.h"

#include <nlohmann/json.hpp>

using namespace brek;
using brek::test::DeliveryTest;
using inbox_to_pane::InboxEntry;

namespace {

InboxEntry entry(const std::string& kind, const std::string& body, const std::string& from = "api-tests") {
    InboxEntry e;
    e.id = 1;
    e.kind = kind;
    e.body = body;
    e.from_session = from;
    e.from_machine = "local";
    e.to_session = "target";
    e.to_machine = "local";
    return e;
}

class PaneDelivery : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        agent_inbox::set_insert_callback([](const agent_inbox::InboxEntry& row) { mesh::fanout_inbox_row(row); });
        inbox_to_pane::detail::set_pass_wait(std::chrono::milliseconds(200));
        inbox_to_pane::install();
    }
    void TearDown() override {
        inbox_to_pane::detail::reset_for_tests();
        DeliveryTest::TearDown();
    }
    std::string status_of(int64_t id) {
        auto e = agent_inbox::get(id);
        return e && *e ? (*e)->status : "?";
    }
    bool eventually(const std::function<bool()>& done, int ms = 8000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }
    Result<int64_t> post(const std::string& to, int64_t to_id, const std::string& kind, const std::string& body,
                         const std::string& topic = "") {
        auto m = addressed(to_id, to, kind, body);
        if (to_id <= 0) m.to_session_id.reset();
        m.from_machine = "local";
        m.to_machine = "local";
        m.topic = topic;
        return agent_inbox::send(m);
    }
};

}  // namespace

TEST_F(PaneDelivery, EachKindGetsItsHeaderAndReplyInstruction) {
    const int64_t sender = add_row("api-tests");
    auto with_id = entry("message", "Build is green");
    with_id.from_session_id = sender;
    auto relayed = entry("message", "hi");
    relayed.meta = "{\"relay\":1}";
    inbox_to_pane::Services s;
    s.reply_address = [](const std::optional<std::string>& meta) {
        return meta ? std::optional<std::string>("studio/api") : std::nullopt;
    };
    inbox_to_pane::set_services(s);
    struct Case {
        InboxEntry e;
        std::string text;
    } cases[] = {
        {with_id, "[mesh:local/api-tests] Build is green\n\n(Reply via converse to_session_id=" + std::to_string(sender) +
                      " when done.)"},
        {relayed, "[mesh:local/api-tests] hi\n\n(Reply via converse session=\"studio/api\" when done.)"},
        {entry("message", "hi"), "[mesh:local/api-tests] hi\n\n(Find 'api-tests' on 'local' with search_sessions before replying.)"},
        {entry("message", "[no reply needed]"),
         "[mesh:local/api-tests] [no reply needed]\n\n(No reply needed: do not answer this message.)"},
        {entry("message", "[No reply needed] x"),
         "[mesh:local/api-tests] [No reply needed] x\n\n(Find 'api-tests' on 'local' with search_sessions before replying.)"},
        {entry("message", " [no reply needed] x"),
         "[mesh:local/api-tests]  [no reply needed] x\n\n(Find 'api-tests' on 'local' with search_sessions before replying.)"},
        {entry("report", "done"), "[from:api-tests] done"},
        {entry("report_reply", "thanks"), "[mesh:api-tests] thanks"},
        {entry("user_typed", "as typed"), "as typed"},
        {entry("note", "as written"), "as written"},
    };
    for (const auto& c : cases) EXPECT_EQ(inbox_to_pane::format_for_kind(c.e), c.text) << c.e.body;
    EXPECT_TRUE(inbox_to_pane::should_paste(entry("system_nudge", "")));
    EXPECT_FALSE(inbox_to_pane::should_paste(entry("gate", "")));
    EXPECT_FALSE(inbox_to_pane::should_paste(entry("Message", "")));
}

TEST_F(PaneDelivery, ARelayedMessageIsAnsweredAtItsSendersRelayAddress) {
    // As the relay stores it: no sender id of this registry, the reply address in the meta.
    auto relayed = entry("message", "hi");
    relayed.from_machine = "desk";
    const std::string search = "(Find 'api-tests' on 'desk' with search_sessions before replying.)";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {hub_relay::meta_for(hub_relay::Address{"desk", 7}), "(Reply via converse session=\"relay:desk/7\" when done.)"},
        {std::string(R"({"relay":{"home":"desk","id":"7"}})"), search},
        {std::nullopt, search},
    };
    for (const auto& [meta, line] : cases) {
        relayed.meta = meta;
        EXPECT_EQ(inbox_to_pane::format_for_kind(relayed), "[mesh:desk/api-tests] hi\n\n" + line) << meta.value_or("-");
    }
}

TEST_F(PaneDelivery, SystemEventsAreOneLineNoticesAndAmbientMessagesCarryNothingMore) {
    auto warn = entry("system_event", "{\"free_mb\": 512}");
    warn.topic = "system.memory.warning";
    EXPECT_EQ(inbox_to_pane::format_system_event_on(warn, "studio"),
              "[brek-system] \u26A0\uFE0F studio: memory warning, 512 MB free. Consider pausing heavy work (builds, ML, "
              "image gen) on studio until pressure clears.");
    for (const char* body : {"{}", "{\"free_mb\": 1.5}", "{\"free_mb\": 1e3}", "{\"free_mb\": 99999999999999999999}", "x"}) {
        warn.body = body;
        EXPECT_NE(inbox_to_pane::format_system_event_on(warn, "m").find(", -1 MB free"), std::string::npos) << body;
    }
    auto crit = entry("system_event", "{\"free_mb\": -4}");
    crit.topic = "system.memory.critical";
    EXPECT_EQ(inbox_to_pane::format_system_event_on(crit, "m"),
              "[brek-system] \U0001F6A8 m: memory critical, -4 MB free. Pause heavy work on m now \u2014 it is about to swap.");
    auto other = entry("system_event", "{\"free_mb\": 5}");
    other.topic = "system.disk";
    EXPECT_EQ(inbox_to_pane::format_system_event_on(other, "m"), "[brek-system] m: system.disk: {\"free_mb\": 5}");
    EXPECT_FALSE(inbox_to_pane::pastes_system_event("system.memory"));
    EXPECT_TRUE(inbox_to_pane::pastes_system_event("system.memor"));
    EXPECT_EQ(inbox_to_pane::system_topic_for(" host "), "system.*");
    EXPECT_FALSE(inbox_to_pane::system_topic_for("studio"));

    inbox_to_pane::Services s;
    s.house_rules_nudge = [](const std::string&, const std::string&, const std::string&) {
        return std::optional<std::string>("\n\n[house-rules] run the tests");
    };
    inbox_to_pane::set_services(s);
    EXPECT_EQ(inbox_to_pane::decorated_body("target", entry("report", "x")), "[from:api-tests] x\n\n[house-rules] run the tests");
    EXPECT_EQ(inbox_to_pane::decorated_body("target", entry("report", "x", "brek-ambient")), "[from:brek-ambient] x");
}

TEST_F(PaneDelivery, TheDeviceLineIsDecidedOncePerRowAndRememberedInThePane) {
    ASSERT_TRUE(tmux::create_session("target", home().string(), tmux::Machine::local()));
    inbox_to_pane::Services s;
    s.device_of = [](const std::string& kind, const std::string&, const std::string&, const std::string&,
                     const std::optional<std::string>&) -> std::optional<inbox_to_pane::Device> {
        if (kind != "user_typed") return std::nullopt;
        return inbox_to_pane::Device{"iPhone", inbox_to_pane::Way::PhoneChat};
    };
    // A stand-in for the user-device rules: a line whenever the pane names another device.
    s.decide = [](const std::string& previous, const inbox_to_pane::Device& d, const std::optional<std::string>& kind,
                  double now) {
        EXPECT_TRUE(kind.has_value());
        EXPECT_GT(now, 1e9);
        const std::string value = d.place + "|" + std::string(inbox_to_pane::way_word(d.way));
        if (previous.starts_with(value)) return inbox_to_pane::Decision{};
        return inbox_to_pane::Decision{"[brek] The user is now on the iPhone (phone chat).", value + "|1"};
    };
    inbox_to_pane::set_services(s);

    auto none = entry("report", "x");
    EXPECT_EQ(inbox_to_pane::with_device_line(none, "x"), "x");
    EXPECT_FALSE(query("SELECT name FROM sqlite_master WHERE name='user_device_lines'"));

    auto first = entry("user_typed", "hello");
    first.id = 10;
    EXPECT_EQ(inbox_to_pane::with_device_line(first, "hello"), "[brek] The user is now on the iPhone (phone chat).\nhello");
    EXPECT_EQ(tmux::pane_option("target", "@brek_user_device", tmux::Machine::local()).value_or(""), "iPhone|phone chat|1");
    // Same device again: no line, stored empty; a second delivery of either row repeats its own line.
    auto second = first;
    second.id = 11;
    EXPECT_EQ(inbox_to_pane::with_device_line(second, "again"), "again");
    ASSERT_TRUE(tmux::set_pane_option("target", "@brek_user_device", "Mac|typing|1", tmux::Machine::local()));
    EXPECT_EQ(inbox_to_pane::with_device_line(first, "hello"), "[brek] The user is now on the iPhone (phone chat).\nhello");
    EXPECT_EQ(inbox_to_pane::with_device_line(second, "again"), "again");
    EXPECT_EQ(tmux::pane_option("target", "@brek_user_device", tmux::Machine::local()).value_or(""), "Mac|typing|1");

    auto far = entry("user_typed", "x");
    far.id = 12;
    far.to_machine = "nowhere";
    EXPECT_EQ(inbox_to_pane::with_device_line(far, "x"), "x");
    EXPECT_TRUE(logged("user device: inbox #12 for 'target': no line (machine 'nowhere' is not configured)"));
    EXPECT_EQ(inbox_to_pane::user_device_meta({"iPhone", inbox_to_pane::Way::PhoneChat}),
              "{\"user_device\":\"iPhone|phone chat\"}");
}

TEST_F(PaneDelivery, AWorkerPastesPlainRowsAndDrivesDurableOnes) {
    const int64_t id = add_agent("w1");
    EXPECT_FALSE(inbox_to_pane::is_running(id));
    inbox_to_pane::ensure_for(id, "w1", "local");
    inbox_to_pane::ensure_for(id, "w1", "local");  // one worker only
    ASSERT_TRUE(inbox_to_pane::is_running(id));
    EXPECT_TRUE(output_tap::is_tapped(id));
    ASSERT_TRUE(eventually([&] { return inbox_to_pane::detail::passes(id) > 0; }));

    // A plain row with an escape sequence in it: pasted without the escape, then delivered.
    auto typed = post("w1", id, "user_typed", "typed \x1b[2Jhere");
    ASSERT_TRUE(typed) << typed.error().message;
    ASSERT_TRUE(wait_for_screen("w1", "typed [2Jhere"));
    ASSERT_TRUE(eventually([&] { return status_of(*typed) == "delivered"; }));

    // The same row handed over again is not pasted twice.
    auto again = agent_inbox::get(*typed);
    mesh::fanout_inbox_row(**again);
    ASSERT_TRUE(eventually([&] { return logged("skip #" + std::to_string(*typed) + " for 'w1'"); }));

    // A durable message goes through the durable delivery, with the pane format's header.
    auto durable = post("w1", id, "message", "please rebase");
    ASSERT_TRUE(durable);
    ASSERT_TRUE(eventually([&] { return turns_with(id, *durable) == 1; }, 15000)) << transcript(id);
    EXPECT_NE(transcript(id).find("[mesh:local/user] please rebase"), std::string::npos);

    // A system event of this computer is a notice and reads as read; a memory event is left alone.
    auto event = post("elsewhere", 0, "system_event", "disk low", "system.disk");
    ASSERT_TRUE(event);
    ASSERT_TRUE(wait_for_screen("w1", "system.disk: disk low"));
    ASSERT_TRUE(eventually([&] { return status_of(*event) == "read"; }));
    auto memory = post("elsewhere", 0, "system_event", "{}", "system.memory.warning");
    ASSERT_TRUE(memory);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(status_of(*memory), "unread");
    EXPECT_EQ(screen("w1").find("memory warning"), std::string::npos);
    EXPECT_EQ(turns_with(id, *durable), 1);

    inbox_to_pane::stop_for(id);
    EXPECT_FALSE(inbox_to_pane::is_running(id));
    EXPECT_FALSE(output_tap::is_tapped(id));
    ASSERT_TRUE(eventually([&] { return logged("subscriber exited for session #" + std::to_string(id)); }));
}

TEST_F(PaneDelivery, APaneWithoutItsAgentGetsNothingAndTheRowStaysUnread) {
    ASSERT_TRUE(tmux::create_session("bare", home().string(), tmux::Machine::local()));
    const int64_t id = insert_row("bare");
    inbox_to_pane::ensure_for(id, "bare", "local");
    auto row = post("bare", id, "user_typed", "anyone there");
    ASSERT_TRUE(row);
    ASSERT_TRUE(eventually([&] { return logged("failed for inbox #" + std::to_string(*row) + ": agent not running (the pane runs \""); }));
    EXPECT_EQ(status_of(*row), "unread");
    // A kind the worker does not paste is left unread without a word.
    auto gate = post("bare", id, "gate", "q");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(status_of(*gate), "unread");

    // A codex session whose pane runs some other program gets nothing either.
    ASSERT_TRUE(tmux::create_session("busy", home().string(), tmux::Machine::local()));
    ASSERT_TRUE(tmux::run_on_before({"respawn-pane", "-k", "-t", "=busy:", "sleep", "600"}, tmux::Machine::local(),
                                    process::Deadline::after(std::chrono::seconds(10))));
    const int64_t busy = insert_row("busy");
    sql("UPDATE tmux_sessions SET agent_kind='codex' WHERE id=" + std::to_string(busy));
    inbox_to_pane::ensure_for(busy, "busy", "local");
    auto other = post("busy", busy, "user_typed", "still there?");
    ASSERT_TRUE(other);
    ASSERT_TRUE(eventually([&] { return logged("failed for inbox #" + std::to_string(*other) +
                                              ": agent not running (the pane runs \"sleep\"); not pasted"); }));
    EXPECT_EQ(status_of(*other), "unread");
}

TEST_F(PaneDelivery, OnlyRealSessionsGetWorkers) {
    inbox_to_pane::ensure_for(0, "x", "local");
    inbox_to_pane::ensure_for(5, "", "local");
    inbox_to_pane::ensure_for(5, "x", "");
    EXPECT_FALSE(inbox_to_pane::is_running(0));
    EXPECT_FALSE(inbox_to_pane::is_running(5));
    EXPECT_FALSE(output_tap::is_tapped(5));
    // A machine missing from the configuration: the worker ends at once.
    inbox_to_pane::ensure_for(7, "far", "studio");
    ASSERT_TRUE(eventually([&] { return !inbox_to_pane::is_running(7); }));
    EXPECT_TRUE(logged("inbox_to_pane: machine 'studio' not resolvable from config; subscriber for session #7 ('far') exiting"));
}

TEST_F(PaneDelivery, APasteCutOffByAKillLeavesItsRowUnreadAndIsNotPastedAgain) {
    const int64_t id = insert_row("gone");
    auto cut = post("gone", id, "user_typed", "half way");
    auto done = post("gone", id, "user_typed", "all the way");
    ASSERT_TRUE(cut && done);
    ASSERT_TRUE(agent_inbox::claim_for_delivery(*cut).value_or(false));
    ASSERT_TRUE(agent_inbox::claim_for_delivery(*done).value_or(false));
    // What a worker killed inside its paste leaves behind: the row claimed, its mark still there.
    sql("CREATE TABLE IF NOT EXISTS inbox_pane_pastes (inbox_id INTEGER PRIMARY KEY, started_at REAL NOT NULL)");
    sql("INSERT INTO inbox_pane_pastes VALUES (" + std::to_string(*cut) + ", 1)");
    inbox_to_pane::detail::settle_interrupted_pastes();
    EXPECT_EQ(status_of(*cut), "unread");
    EXPECT_EQ(status_of(*done), "delivered");
    EXPECT_EQ(count("inbox_pane_pastes"), 0);
    // The next claim of it wins once: a repeat hand-over is still refused.
    EXPECT_TRUE(agent_inbox::claim_for_delivery(*cut).value_or(false));
    EXPECT_FALSE(agent_inbox::claim_for_delivery(*cut).value_or(true));
}

TEST_F(PaneDelivery, TheUserDeviceRulesDecideTheLineWhenNothingStandsIn) {
    ASSERT_TRUE(tmux::create_session("target", home().string(), tmux::Machine::local()));
    const auto option = [] { return tmux::pane_option("target", "@brek_user_device", tmux::Machine::local()).value_or("?"); };
    // Typing on this computer into a pane told nothing yet: no line, but the pane now knows.
    auto typed = entry("user_typed", "hello");
    typed.id = 20;
    typed.meta = inbox_to_pane::user_device_meta({inbox_to_pane::this_mac(), inbox_to_pane::Way::Typing});
    EXPECT_EQ(inbox_to_pane::with_device_line(typed, "hello"), "hello");
    EXPECT_TRUE(option().starts_with(inbox_to_pane::this_mac() + "|typing|"));
    // A minute and more later the user writes from the phone chat: told once.
    ASSERT_TRUE(tmux::set_pane_option("target", "@brek_user_device", inbox_to_pane::this_mac() + "|typing|1",
                                      tmux::Machine::local()));
    auto phone = entry("message", "from the phone", "user-phone");
    phone.id = 21;
    phone.from_machine = "ios";
    EXPECT_EQ(inbox_to_pane::with_device_line(phone, "x"), "[brek] The user is now on the iPhone (phone chat).\nx");
    EXPECT_TRUE(option().starts_with("iPhone|phone chat|"));
    // A slash command has no device.
    auto slash = entry("user_typed", "/clear");
    slash.id = 22;
    slash.meta = typed.meta;
    EXPECT_EQ(inbox_to_pane::with_device_line(slash, "/clear"), "/clear");
}
