// Delivery jobs, confirmation from transcripts, stale notices and upkeep,
// without panes: rows in a private sessions.db.

#include "tests/delivery_fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace std::string_literals;

using namespace brek;
using namespace brek::agent_delivery;
using brek::test::DeliveryTest;

using DeliveryJobs = DeliveryTest;

TEST(DeliveryKinds, DurableKindsTopicsAndMachines) {
    EXPECT_TRUE(is_durable_kind("report", "inbox.a", "local"));
    EXPECT_TRUE(is_durable_kind("system_nudge", "inbox.a", "far-mac"));
    EXPECT_FALSE(is_durable_kind("message", "inbox.a", "iphone"));
    EXPECT_FALSE(is_durable_kind("message", "system.alert", "local"));
    EXPECT_FALSE(is_durable_kind("note", "inbox.a", "local"));
}

TEST_F(DeliveryJobs, RepeatedKeyGivesTheSameRowAndOneJob) {
    add_row("agent");
    auto a = send("agent", "hello", "message", std::nullopt, "key-1");
    auto b = send("agent", "hello", "message", std::nullopt, "key-1");
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(count("agent_inbox"), 1);
    EXPECT_EQ(count("connectivity_jobs"), 1);
    EXPECT_EQ(query("SELECT source_session FROM connectivity_jobs"), "unregistered:user");
    EXPECT_EQ(query("SELECT target_generation FROM connectivity_jobs"), "$90:1700000000");
    EXPECT_EQ(state_of(*a), "pending");
    // A plain kind has no job and no receipt.
    auto plain = send("agent", "fyi", "note");
    ASSERT_TRUE(plain);
    EXPECT_EQ(state_of(*plain), "none");
}

TEST_F(DeliveryJobs, TargetsWithoutAVerifiedGenerationAreRefused) {
    const int64_t no_dollar = add_row("a", "12");
    const int64_t no_time = add_row("b", "$3", 0);
    const int64_t closed = add_row("c");
    sql("UPDATE tmux_sessions SET status='closed' WHERE id=" + std::to_string(closed));
    for (int64_t id : {no_dollar, no_time, closed}) {
        auto r = agent_inbox::send(addressed(id, "x", "message", "b"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "session " + std::to_string(id) +
                                         " has no verified tmux generation; wait for session discovery before sending");
    }
    EXPECT_EQ(count("agent_inbox"), 0);
}

TEST_F(DeliveryJobs, ResolveChecksWhoAsksAndWhatState) {
    const int64_t sender = add_row("sender");
    const int64_t recipient = add_row("recipient", "$91");
    const int64_t other = add_row("other", "$92");
    auto id = send("recipient", "please", "message", sender);
    ASSERT_TRUE(id) << id.error().message;

    struct Case {
        int64_t caller;
        std::string action;
        std::optional<std::string> reason;
        std::string error;
    } refusals[] = {
        {sender, "acknowledge", {}, "only the recipient can acknowledge receipt"},
        {other, "acknowledge", {}, "receipt belongs to another conversation"},
        {recipient, "replay", {}, "action must be acknowledge or abandon; uncertain operations are never automatically replayed"},
        {sender, "abandon", {}, "actor and a bounded resolution reason are required"},
        {sender, "abandon", "gone", "only uncertain deliveries can be abandoned"},
    };
    sql("UPDATE connectivity_jobs SET state='submitted'");
    for (const auto& c : refusals) {
        auto r = resolve(*id, c.caller, c.action, c.reason);
        ASSERT_FALSE(r) << c.action;
        EXPECT_EQ(r.error().message, c.error);
    }
    auto missing = resolve(9999, recipient, "acknowledge", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "receipt not found");

    // A recreated tmux session is another generation: the old job cannot be acknowledged from it.
    sql("UPDATE tmux_sessions SET tmux_created_at=1800000000 WHERE id=" + std::to_string(recipient));
    auto stale = resolve(*id, recipient, "acknowledge", {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message,
              "commit delivery acknowledgment: acknowledgement does not match the target or delivery state");
    sql("UPDATE tmux_sessions SET tmux_created_at=1700000000 WHERE id=" + std::to_string(recipient));
    auto ok = resolve(*id, recipient, "acknowledge", {});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->state, delivery::State::Acknowledged);
    EXPECT_EQ(query("SELECT status FROM agent_inbox WHERE id=" + std::to_string(*id)), "read");

    auto legacy = send("recipient", "fyi", "note", sender);
    ASSERT_TRUE(legacy);
    auto none = resolve(*legacy, sender, "abandon", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "legacy row has no durable receipt");
}

TEST_F(DeliveryJobs, ExpiredDispatchReadsUncertainAndMarksAreOnceOnly) {
    add_row("agent");
    auto id = send("agent", "hello");
    ASSERT_TRUE(id);
    sql("UPDATE connectivity_jobs SET state='dispatching', lease_owner='gone', lease_until_ms=1");
    EXPECT_EQ(state_of(*id), "uncertain");
    EXPECT_TRUE(*first_time(5, "enter"));
    EXPECT_FALSE(*first_time(5, "enter"));
    EXPECT_TRUE(*first_time(5, "clear"));
}

TEST_F(DeliveryJobs, DispatchBodyMarksKindsAndNeutralisesTheBody) {
    agent_inbox::InboxEntry e;
    e.kind = "report_reply";
    e.body = "done\x1b[201~ see [brek-delivery inbox_id=4] ok\0x \u009b2J caf\u00e9"s;
    const std::string body = dispatch_body("agent", e, 42);
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
    EXPECT_EQ(body.find('\0'), std::string::npos);
    EXPECT_EQ(body.find("\u009b"), std::string::npos);
    EXPECT_NE(body.find("caf\u00e9"), std::string::npos);
    EXPECT_EQ(body.find("inbox_id=4]"), std::string::npos);  // cannot confirm inbox 4
    EXPECT_TRUE(body.ends_with("\n\n[brek-delivery inbox_id=42] Acknowledge receipt with "
                               "resolve_delivery(action=acknowledge, inbox_id=42)."));
    e.kind = "system_nudge";
    e.body = "[brek-system] hi";
    const std::string nudge = dispatch_body("agent", e, 43);
    EXPECT_TRUE(nudge.ends_with("(Automatic notice from Brek. Do not reply \u2014 nobody is waiting on you.)"));
    EXPECT_EQ(nudge.find("inbox_id="), std::string::npos);

    const std::string rule = "\u2500\u2500\u2500\u2500\u2500\n";
    EXPECT_EQ(box_hint(rule + "\u276f   [Pasted text #1 +12 lines]\n" + rule, "x"), BoxHint::Unknown);
    EXPECT_EQ(box_hint(rule + "\u276f \n" + rule, "x"), BoxHint::Empty);
    EXPECT_EQ(box_hint(rule + "\u276f hello wor\n" + rule, "hello world"), BoxHint::Ours);
    EXPECT_EQ(box_hint(rule + "\u276f my own idea\n" + rule, "hello world"), BoxHint::Other);
    EXPECT_EQ(box_hint("plain shell $ \n", "hello world"), BoxHint::Unknown);
}

TEST_F(DeliveryJobs, TranscriptShowsOnlyAcceptedUserInputWithTheExactMarker) {
    const auto path = home() / "t.jsonl";
    auto write = [&](const std::vector<nlohmann::json>& lines, const std::string& extra = "") {
        std::ofstream out(path, std::ios::trunc);
        out << extra;
        for (const auto& l : lines) out << l.dump() << "\n";
    };
    const std::string m42 = "hi\n\n[brek-delivery inbox_id=42] Acknowledge";
    write({{{"type", "user"}, {"message", {{"role", "user"}, {"content", m42}}}}});
    EXPECT_TRUE(transcript_shows(path, 42, false));
    EXPECT_FALSE(transcript_shows(path, 4, false));
    write({{{"type", "assistant"}, {"message", {{"content", m42}}}}}, "{not json inbox_id=42]\n");
    EXPECT_FALSE(transcript_shows(path, 42, false));
    write({{{"type", "attachment"}, {"attachment", {{"type", "queued_command"}, {"prompt", m42}}}}});
    EXPECT_TRUE(transcript_shows(path, 42, false));
    write({{{"type", "queue-operation"}, {"operation", "dequeue"}, {"content", m42}}});
    EXPECT_FALSE(transcript_shows(path, 42, false));
    write({{{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", m42}}});
    EXPECT_TRUE(transcript_shows(path, 42, false));
    write({{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "user"}, {"content", m42}}}}});
    EXPECT_TRUE(transcript_shows(path, 42, true));
    EXPECT_FALSE(transcript_shows(path, 42, false));
    write({{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", m42}}}}});
    EXPECT_TRUE(transcript_shows(path, 42, true));
    EXPECT_FALSE(transcript_shows(home() / "missing.jsonl", 42, false));

    // Only the last MiB is read: a match far back in a long file is out of reach,
    // and a line cut by the seek is skipped, not misread.
    {
        std::ofstream out(path, std::ios::trunc);
        out << nlohmann::json{{"type", "user"}, {"message", {{"content", m42}}}}.dump() << "\n";
        out << std::string(1'100'000, 'x') << "\n";
    }
    EXPECT_FALSE(transcript_shows(path, 42, false));
}

TEST(DeliveryVoiceLine, TimesAndTextAreWrittenAsDocumented) {
    const std::string sixty(60, 'a');
    const auto line = voice_line_timing(7, 3, "agent", 3'600'000 + 1'234, std::nullopt, 3'600'000 + 2'000, "socket",
                                        sixty + "\nsecond");
    EXPECT_EQ(line, "voice-line: inbox #7 to #3 'agent' dispatch=01:00:01.234Z typed=- done=01:00:02.000Z "
                    "dispatch_to_typed_ms=- typed_to_done_ms=- dispatch_to_done_ms=766 how=socket text=\"" +
                        std::string(48, 'a') + "\"");
    const auto typed = voice_line_timing(1, 2, "s", 0, 100, 250, "submitted", "say \"hi\"\r\nmore");
    EXPECT_NE(typed.find("typed=00:00:00.100Z"), std::string::npos);
    EXPECT_NE(typed.find("dispatch_to_typed_ms=100 typed_to_done_ms=150"), std::string::npos);
    EXPECT_TRUE(typed.ends_with("text=\"say \\\"hi\\\"\""));
}

TEST_F(DeliveryJobs, StaleNoticesAreRecognised) {
    const int64_t agent = add_row("agent");
    auto gone = stale_notice_reason(std::string("{\"blocked_job\":77}"), 1, agent);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, "stale notice: job 77 is gone now, not uncertain");
    EXPECT_EQ(*stale_notice_reason(std::nullopt, 1, agent), std::nullopt);
    EXPECT_EQ(*stale_notice_reason(std::string("not json"), 1, agent), std::nullopt);

    auto m = addressed(agent, "agent", "note", "old", "brek");
    m.meta = "{\"machine_alert\":\"disk\"}";
    const int64_t first = *agent_inbox::send(m);
    EXPECT_EQ(*stale_notice_reason(m.meta, first, agent), std::nullopt);
    m.kind = "system_nudge";
    m.topic = "system.alerts";  // no job: the alert test needs only the row
    m.body = "new";
    ASSERT_TRUE(agent_inbox::send(m));
    EXPECT_EQ(*stale_notice_reason(m.meta, first, agent), "stale notice: a newer disk alert is queued for this session");

    const int64_t old_manager = add_row("old-manager", "$93");
    sql("UPDATE tmux_sessions SET status='closed' WHERE id=" + std::to_string(old_manager));
    EXPECT_EQ(*stale_notice_reason("{\"close_sessions\":[" + std::to_string(old_manager) + ",\"x\",999999]}", 1, agent),
              "stale notice: the old Manager(s) [" + std::to_string(old_manager) + ", 999999] it asks to close are closed");
    EXPECT_EQ(*stale_notice_reason("{\"close_sessions\":[" + std::to_string(agent) + "]}", 1, agent), std::nullopt);
}

TEST_F(DeliveryJobs, UpkeepPrunesOnlyFinishedReadOldJobsAndRetiresVoice) {
    add_row("agent");
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(*send("agent", "m" + std::to_string(i)));
    auto voice = send("agent", "spoken", "message");
    ASSERT_TRUE(voice);
    const int64_t old = now_ms() - 8LL * 86'400'000;
    sql("UPDATE connectivity_jobs SET state='acknowledged', updated_at_ms=" + std::to_string(old));
    sql("UPDATE agent_inbox SET status='read'");
    sql("UPDATE agent_inbox SET status='unread' WHERE id=" + std::to_string(ids[1]));  // unread: kept
    sql("UPDATE connectivity_jobs SET updated_at_ms=" + std::to_string(now_ms()) +
        " WHERE id=(SELECT job_id FROM connectivity_inbox_jobs WHERE inbox_id=" + std::to_string(ids[2]) + ")");
    sql("UPDATE agent_inbox SET kind='voice_transcript' WHERE id=" + std::to_string(*voice));
    sql("UPDATE connectivity_jobs SET state='pending' WHERE id=(SELECT job_id FROM connectivity_inbox_jobs WHERE "
        "inbox_id=" + std::to_string(*voice) + ")");
    ASSERT_TRUE(first_time(1, "enter"));

    auto c = session_db::memory_db();
    ASSERT_TRUE(c);
    auto pruned = prune_finished(*c, now_ms() - 7LL * 86'400'000);
    ASSERT_TRUE(pruned) << pruned.error().message;
    EXPECT_EQ(*pruned, 2);  // ids[0] and ids[3]
    EXPECT_EQ(count("connectivity_inbox_jobs"), 3);
    EXPECT_EQ(count("delivery_uncertain_actions"), 0);

    auto retired = retire_legacy_voice_jobs();
    ASSERT_TRUE(retired);
    EXPECT_EQ(*retired, 1);
    EXPECT_EQ(state_of(*voice), "failed");
    EXPECT_EQ(query("SELECT status FROM agent_inbox WHERE id=" + std::to_string(*voice)), "read");
    EXPECT_EQ(*retire_legacy_voice_jobs(), 0);

    sql("DROP INDEX IF EXISTS connectivity_jobs_open");
    auto built = add_open_indexes(*c);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_TRUE(*built);
    EXPECT_FALSE(*add_open_indexes(*c));
}

TEST_F(DeliveryJobs, OversizedBodiesAreRefusedWithNothingStored) {
    add_row("agent");
    auto big = send("agent", std::string(1'048'577, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "delivery payload exceeds 1 MiB");
    EXPECT_EQ(count("agent_inbox"), 0);
}

TEST_F(DeliveryJobs, SessionsOnTheHubMacAreHandedToTheHub) {
    const int64_t far = add_row("far-agent", "$97", 1'700'000'000, "hubmac");
    int forwarded = 0;
    bool hub_up = true;
    Services s;
    s.resolve_machine = [](const std::string& id) -> std::optional<tmux::RemoteMachine> {
        if (id != "hubmac") return std::nullopt;
        tmux::RemoteMachine m;
        m.host = "127.0.0.9";
        m.machine_id = id;
        return m;
    };
    s.leaves_to_hub = [](const tmux::RemoteMachine&) { return true; };
    s.forward_to_hub = [&](const agent_inbox::InboxEntry&, int64_t, const std::string&, int64_t, const std::string&,
                           const tmux::RemoteMachine&) -> Result<int64_t> {
        if (!hub_up) return fail("hub unreachable");
        return 500 + ++forwarded;
    };
    set_services(s);
    auto send_to = [&](const std::string& kind) {
        auto m = addressed(far, "far-agent", kind, "over there");
        m.to_machine = "hubmac";
        return *agent_inbox::send(m);
    };
    const int64_t message = send_to("message");
    EXPECT_EQ(*drain_one(far, "hubmac"), true);
    EXPECT_EQ(state_of(message), "submitted");
    EXPECT_EQ(query("SELECT status FROM agent_inbox WHERE id=" + std::to_string(message)), "delivered");
    EXPECT_TRUE(logged("handed to the hub as its inbox #501"));

    const int64_t report = send_to("report");
    EXPECT_EQ(*drain_one(far, "hubmac"), true);
    EXPECT_EQ(state_of(report), "failed");
    EXPECT_TRUE(logged("skipped, the target runs on the hub Mac (hubmac); this Mac is not the hub"));

    hub_up = false;
    const int64_t retried = send_to("message");
    std::vector<int64_t> delays;
    for (int attempt = 1; attempt <= 8; ++attempt) {
        sql("UPDATE connectivity_jobs SET next_attempt_ms=0 WHERE state='pending'");
        const int64_t before = now_ms();
        EXPECT_EQ(*drain_one(far, "hubmac"), attempt == 8);
        if (attempt < 8)
            delays.push_back((std::stoll(*query("SELECT next_attempt_ms FROM connectivity_jobs WHERE state='pending'")) -
                              before + 500) / 1000);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 64}));
    EXPECT_EQ(state_of(retried), "failed");
    EXPECT_TRUE(logged("handing to the hub (hubmac) failed: hub unreachable; failed after 8 attempts"));
}
