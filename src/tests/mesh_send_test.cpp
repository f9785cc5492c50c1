// The hub's message handlers: "send" with its target resolution, self-guard
// and proven senders; the inbox requests; notices to the user; registration's
// follow-up steps; the application's own deliveries and voice owners.

#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"

#include "agent_inbox/agent_inbox.h"
#include "mesh_fixture.h"
#include "session_log/records.h"

#include <cstdlib>

namespace brek::mesh {
namespace {

using nlohmann::json;

class MeshSendTest : public MeshHubTest {
protected:
    void TearDown() override {
        services_hook().clear();
        ::unsetenv("BREK_MESH_DELIVERY_CONFIRM_SECS");
        MeshHubTest::TearDown();
    }
    MeshResponse call(const char* type, const Json& members, const Caller& caller = Caller::in_process()) {
        return process_request(req(type, members), caller);
    }
    std::optional<agent_inbox::InboxEntry> newest() {
        auto id = query("SELECT MAX(id) FROM agent_inbox");
        if (!id || id->empty()) return std::nullopt;
        auto e = agent_inbox::get(std::stoll(*id));
        return e && *e ? std::optional(**e) : std::nullopt;
    }
    int64_t inbox_rows() { return count("agent_inbox"); }
    // A registered session with a generation of its own.
    int64_t row(const std::string& name, const std::string& machine = "local") {
        return add_row(name, "$" + std::to_string(500 + ++m_generation), 1'700'000'000, machine);
    }
    int m_generation = 0;
};

TEST_F(MeshSendTest, SendFindsItsTargetOrSaysWhyNot) {
    int64_t alice = row("alice");
    int64_t bob_old = row("bob");
    sql("UPDATE tmux_sessions SET status='closed' WHERE id=" + std::to_string(bob_old));
    int64_t bob = row("bob");
    row("twin", "local");
    row("twin", "studio");
    row("phone-app", "iphone");

    // A closed to_id falls back to the name: the live session of that name gets it.
    auto r = call("send", {{"from", "alice"}, {"from_id", alice}, {"to", "bob"}, {"to_id", bob_old}, {"text", "hi"}});
    ASSERT_EQ(r["type"], "delivery_receipt") << r.dump();
    EXPECT_EQ(r["to"], "bob");
    EXPECT_TRUE(r["job_id"].is_number());
    EXPECT_EQ(r["state"], "pending");
    auto row = newest();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->to_session_id, bob);
    EXPECT_EQ(row->from_session, "alice");
    EXPECT_EQ(row->topic, "inbox.bob");

    // A session without a pane is answered at once: stored, queued, no job.
    r = call("send", {{"from", "alice"}, {"to", "phone-app"}, {"text", "for the phone"}});
    EXPECT_EQ(r["state"], "queued");
    EXPECT_TRUE(r["job_id"].is_null());

    const int64_t before = inbox_rows();
    struct Case {
        Json members;
        std::string message;
    } refusals[] = {
        {{{"from", "alice"}, {"to", "bob"}, {"to_id", 99999}, {"text", "x"}}, "node 'bob' not found"},
        {{{"from", "alice"}, {"to", "nobody"}, {"text", "x"}}, "node 'nobody' not found"},
        {{{"from", "alice"}, {"to", "twin"}, {"text", "x"}},
         "session 'twin' is ambiguous across machines: studio, local. Specify the machine."},
        {{{"from", "someone"}, {"from_id", bob}, {"to", "bob"}, {"text", "x"}},
         "target resolves to your OWN session ('bob') — not delivering. The session_id you used is stale (the session was "
         "recreated); you're not messaging a peer, you're messaging yourself."},
        {{{"from", "bob"}, {"to", "bob"}, {"text", "x"}},
         "target resolves to your OWN session ('bob') — not delivering. The session_id you used is stale (the session was "
         "recreated); you're not messaging a peer, you're messaging yourself."},
    };
    for (const auto& c : refusals) {
        auto answer = call("send", c.members);
        EXPECT_EQ(answer["type"], "error") << c.members.dump();
        EXPECT_EQ(answer["message"], c.message) << c.members.dump();
    }
    EXPECT_EQ(inbox_rows(), before);  // nothing stored by any refusal
    EXPECT_TRUE(logged("SELF-GUARD fired by NAME only"));

    // With a machine the twin is one session.
    r = call("send", {{"from", "alice"}, {"to", "twin"}, {"to_machine", "studio"}, {"text", "x"}});
    EXPECT_EQ(r["to"], "twin");

    // from_id wins over a different "from": stored as that session's message.
    r = call("send", {{"from", "mallory"}, {"from_id", alice}, {"to", "bob"}, {"text", "signed"}});
    EXPECT_EQ(r["type"], "delivery_receipt");
    EXPECT_EQ(newest()->from_session, "alice");
    EXPECT_TRUE(logged("focused-pane mis-stamp corrected"));
}

TEST_F(MeshSendTest, RestingTargetThatCannotBeWokenGetsNothing) {
    int64_t sleeper = row("sleeper");
    sql("UPDATE tmux_sessions SET status='resting' WHERE id=" + std::to_string(sleeper));
    std::vector<int64_t> woken, workers;
    services_hook().update([&](Services& s) {
        s.wake_if_resting = [&](int64_t id) -> std::optional<std::string> {
            woken.push_back(id);
            return "no pane to wake";
        };
        s.ensure_pane_worker = [&](int64_t id, const std::string&, const std::string&) { workers.push_back(id); };
    });
    const int64_t before = inbox_rows();
    // A resting session is not active: it is reached by its id.
    auto r = call("send", {{"from", "x"}, {"to", "sleeper"}, {"to_id", sleeper}, {"text", "wake up"}});
    EXPECT_EQ(r["message"], "'sleeper' is resting and could not be woken (no pane to wake). Nothing was sent.");
    EXPECT_EQ(woken, std::vector<int64_t>{sleeper});
    EXPECT_TRUE(workers.empty());
    EXPECT_EQ(inbox_rows(), before);

    sql("UPDATE tmux_sessions SET status='active' WHERE id=" + std::to_string(sleeper));
    EXPECT_EQ(call("send", {{"from", "x"}, {"to", "sleeper"}, {"to_id", sleeper}, {"text", "hi"}})["type"], "delivery_receipt");
    EXPECT_EQ(workers, std::vector<int64_t>{sleeper});
}

// Claimed senders are checked against the proven caller before anything is stored.
TEST_F(MeshSendTest, ClaimsTheConnectionDoesNotProveAreRefused) {
    int64_t alice = row("alice");
    int64_t bob = row("bob");
    row("carol");
    int64_t remote = row("far", "studio");
    Caller as_alice{Caller::Kind::LocalSession, 1, alice, ""};
    Caller plain{Caller::Kind::LocalProcess, 1, std::nullopt, ""};
    Caller ssh{Caller::Kind::SshForward, 1, std::nullopt, ""};
    Caller device{Caller::Kind::WebSocket, std::nullopt, std::nullopt, "phone.tailnet"};
    struct Case {
        const char* what;
        Caller caller;
        Json members;
        std::optional<std::string> refusal;  // nothing: the claim stands
    } cases[] = {
        {"own id", as_alice, {{"from", "alice"}, {"from_id", alice}}, std::nullopt},
        {"own name", as_alice, {{"from", "alice"}}, std::nullopt},
        {"another's id", as_alice, {{"from", "alice"}, {"from_id", bob}},
         "from_id " + std::to_string(bob) + " is not the session this request comes from"},
        {"another's name", as_alice, {{"from", "bob"}}, "from 'bob' is not the session this request comes from"},
        {"id from outside any session", plain, {{"from", "x"}, {"from_id", alice}},
         "from_id " + std::to_string(alice) + " is not the session this request comes from"},
        {"free name from outside any session", plain, {{"from", "script"}}, std::nullopt},
        {"device from a plain process", plain, {{"from", "p"}, {"from_machine", "iphone"}},
         "from_machine 'iphone' is taken only from a paired device or another machine's link"},
        {"device from a paired device", device, {{"from", "p"}, {"from_machine", "iphone"}}, std::nullopt},
        {"other machine over ssh", ssh, {{"from", "far"}, {"from_machine", "studio"}, {"from_id", remote}}, std::nullopt},
        {"local session over ssh", ssh, {{"from", "carol"}}, "from 'carol' is not the session this request comes from"},
        {"in-process", Caller::in_process(), {{"from", "bob"}, {"from_id", bob}}, std::nullopt},
    };
    for (auto& c : cases) {
        Json m = c.members;
        m["to"] = "carol";
        m["text"] = "x";
        auto r = call("send", m, c.caller);
        if (c.refusal)
            EXPECT_EQ(r["message"], *c.refusal) << c.what;
        else
            EXPECT_EQ(r["type"], "delivery_receipt") << c.what << ": " << r.dump();
    }

    // Over a real connection: this test's process runs in no session, so it
    // cannot speak as one.
    LineClient client(m_port);
    ASSERT_TRUE(client.send(json{{"type", "send"}, {"from", "alice"}, {"from_id", alice}, {"to", "carol"}, {"text", "x"}}.dump()));
    EXPECT_EQ(client.reply()["message"], "from_id " + std::to_string(alice) + " is not the session this request comes from");
    ASSERT_TRUE(client.send(json{{"type", "notify"}, {"from", "bob"}, {"title", "t"}}.dump()));
    EXPECT_EQ(client.reply()["message"], "from 'bob' is not the session this request comes from");
}

TEST_F(MeshSendTest, InterruptGoesToTheSessionToolsAsThePhoneByDefault) {
    int64_t w = row("w");
    EXPECT_EQ(call("interrupt", {{"session_id", w}})["message"], "interrupt is not available: session tools are not running");
    std::vector<std::string> seen;
    services_hook().update([&](Services& s) {
        s.interrupt_and_inject = [&](int64_t id, const std::optional<std::string>& machine, const std::string& from,
                                     const std::optional<std::string>& message) -> Result<std::string> {
            seen.push_back(std::to_string(id) + "|" + machine.value_or("-") + "|" + from + "|" + message.value_or("-"));
            if (message == "fail") return fail("no pane");
            return std::string("stopped");
        };
    });
    auto r = call("interrupt", {{"session_id", w}, {"from", "   "}, {"message", "stop"}});
    EXPECT_EQ(r.dump(), R"({"type":"interrupted","session_id":)" + std::to_string(w) + R"(,"detail":"stopped"})");
    EXPECT_EQ(call("interrupt", {{"session_id", w}, {"from", "ops"}, {"message", "fail"}})["message"], "no pane");
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(w) + "|-|phone|stop", std::to_string(w) + "|-|ops|fail"}));
}

TEST(MeshSendPieces, ConfirmTimeoutBrekAddressAndVirtualMachines) {
    struct {
        const char* value;
        int seconds;
    } confirm[] = {{"9", 9}, {"+3", 3}, {"10", 6}, {"0", 6}, {"-1", 6}, {"", 6}, {"abc", 6}, {"3s", 6}, {"1", 1}};
    for (auto c : confirm) {
        ::setenv("BREK_MESH_DELIVERY_CONFIRM_SECS", c.value, 1);
        EXPECT_EQ(delivery_confirm_timeout(), c.seconds) << c.value;
    }
    ::unsetenv("BREK_MESH_DELIVERY_CONFIRM_SECS");
    EXPECT_EQ(delivery_confirm_timeout(), 6);
    for (const char* yes : {"@brek", "  @BREK  ", "@Brek"}) EXPECT_TRUE(is_brek_address(yes)) << yes;
    for (const char* no : {"@brekx", "brek", "@ brek", ""}) EXPECT_FALSE(is_brek_address(no)) << no;
    for (const char* v : {"android", "iphone", "web", "ios"}) EXPECT_TRUE(is_virtual_machine(v));
    EXPECT_FALSE(is_virtual_machine("iPhone"));
    EXPECT_EQ(report_display_name("  Ada  ", "w1"), "Ada");
    EXPECT_EQ(report_display_name(" ", "w1"), "w1");
    EXPECT_EQ(voice_owner_for_id(42), "id:42");
}

TEST_F(MeshSendTest, InboxFetchMarkStatusAndPublish) {
    int64_t w = row("w");
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(insert("w", "m" + std::to_string(i)));
    auto fetch = [&](Json m) {
        if (m.is_null()) m = Json::object();
        m["session"] = m.value("session", "w");
        m["machine"] = "local";
        auto r = call("inbox_fetch", m);
        EXPECT_EQ(r["type"], "inbox_rows") << r.dump();
        std::vector<int64_t> got;
        for (const auto& row : r["rows"]) got.push_back(row["id"]);
        return got;
    };
    EXPECT_EQ(fetch({}), ids);
    EXPECT_EQ(fetch({{"limit", 0}}), std::vector<int64_t>{ids[0]});
    EXPECT_EQ(fetch({{"limit", 2}, {"since_id", ids[0]}}), std::vector<int64_t>{ids[1]});
    EXPECT_TRUE(fetch({{"since_id", ids.back()}}).empty());
    // An unknown session_id falls back to the name; a known one wins over it.
    EXPECT_EQ(fetch({{"session_id", 99999}}).size(), 5u);
    EXPECT_EQ(fetch({{"session", "nobody"}, {"session_id", w}}).size(), 5u);

    EXPECT_EQ(call("inbox_mark_delivered", {{"id", ids[0]}})["type"], "ok");
    EXPECT_EQ(fetch({}).size(), 4u);

    auto status = call("delivery_status", {{"inbox_id", ids[1]}});
    EXPECT_EQ(status["type"], "delivery_receipt");
    EXPECT_TRUE(status["job_id"].is_number());
    EXPECT_EQ(status["state"], "pending");
    // A row that never went through the queue reports its own status.
    auto note = agent_inbox::send_with_topic_key("system.note", "brek", "local", "w", "local", "note", "system");
    ASSERT_TRUE(note);
    status = call("delivery_status", {{"inbox_id", *note}});
    EXPECT_TRUE(status["job_id"].is_null());
    EXPECT_EQ(status["state"], "unread");
    EXPECT_EQ(call("delivery_status", {{"inbox_id", 99999}})["message"], "inbox receipt not found");

    auto published = call("publish", {{"topic", "build.done"}, {"payload", {{"ok", true}}}});
    EXPECT_EQ(published["type"], "delivered");
    EXPECT_EQ(published["to"].get<std::string>().rfind("event:", 0), 0u);
}

TEST_F(MeshSendTest, NotifyReachesDesktopSubscribersAndReports) {
    auto notify = [&](const std::string& kind, Json extra = Json::object()) {
        Json m = {{"from", "w"}, {"session", "w"}, {"kind", kind}, {"title", "T"}, {"body", "B"}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return call("notify", m);
    };
    auto r = notify("idle");
    EXPECT_EQ(r.dump(), R"({"type":"notify_delivered","desktop":false,"subscribers":0})");
    EXPECT_TRUE(logged("mesh: notify dropped — no callback registered (from='w' kind='idle' title='T')"));

    std::vector<std::string> desktop;
    set_notify_callback([&](const std::string& from, const std::string&, const std::string&, const std::string& kind,
                            const std::string&, const std::string&, const std::string&, const std::string&) {
        desktop.push_back(from + ":" + kind);
    });
    bool questions = true;
    services_hook().update([&](Services& s) {
        s.phone_prefs = [&] { return std::pair(true, questions); };
        s.world_report = [](std::optional<int64_t>, const std::string& display, const std::string&,
                            const std::optional<std::string>&, const std::string&, const std::string&) {
            return "report:7:" + display;
        };
    });
    auto only_idle = register_inproc_subscriber("s_idle", std::nullopt, "*", "*", std::vector<std::string>{"idle"});
    auto every = register_inproc_subscriber("s_all", std::nullopt, "w", "local", std::vector<std::string>{});

    r = notify("build");
    EXPECT_EQ(r["desktop"], true);
    EXPECT_EQ(r["subscribers"], 1);
    std::string key = r["receipt"];
    EXPECT_EQ(key.rfind("notify:", 0), 0u);
    std::optional<MeshResponse> got;
    EXPECT_NE(only_idle.try_recv(got), outbox::RecvStatus::Item);
    ASSERT_EQ(every.try_recv(got), outbox::RecvStatus::Item);
    EXPECT_EQ((*got)["type"], "notify_event");
    EXPECT_EQ((*got)["receipt"], key);
    EXPECT_EQ((*got)["machine"], "local");
    EXPECT_EQ(notify("build")["receipt"].get<std::string>() == key, false);  // a new key each time

    questions = false;
    EXPECT_EQ(notify("human-gate")["subscribers"], 0);
    EXPECT_TRUE(logged("not sent to the phone: turned off in Settings → Phone"));
    EXPECT_EQ(notify("claude-stop")["subscribers"], 0);
    r = notify("report");
    EXPECT_EQ(r["subscribers"], 1);
    EXPECT_EQ(r["receipt"], "report:7:w");
    // Neither the stop nor the report went to subscribers.
    while (every.try_recv(got) == outbox::RecvStatus::Item) EXPECT_NE((*got)["kind"], "report");
    EXPECT_EQ(desktop.size(), 5u);  // every notice after the callback was installed
}

TEST_F(MeshSendTest, RegistrationStartsWorkerBriefsEngineersOnceAndTellsTheManager) {
    std::vector<std::string> calls;
    services_hook().update([&](Services& s) {
        s.ensure_pane_worker = [&](int64_t, const std::string& name, const std::string& m) {
            calls.push_back("worker " + name + "@" + m);
        };
        s.stop_pane_workers = [&](const std::string& name) { calls.push_back("stop " + name); };
        s.tell_manager = [&](const session_log::TmuxSessionRecord& r) { calls.push_back("manager " + r.tmux_name); };
        s.engineer_role_file = [] { return std::optional<std::string>("/roles/engineer.md"); };
    });
    auto reg = [&](const char* session, const char* machine, const char* role, const char* project = "") {
        auto r = call("register", {{"session", session}, {"machine", machine}, {"role", role}, {"project", project}});
        EXPECT_EQ(r["type"], "registered");
    };
    reg("eng", "local", "engineer", "");
    reg("eng", "local", "engineer", "");
    reg("eng", "studio", "engineer", "Apollo");
    reg("boss", "local", "manager");
    EXPECT_EQ(calls, (std::vector<std::string>{"worker eng@local", "manager eng", "worker eng@local", "manager eng",
                                               "worker eng@studio", "manager eng", "worker boss@local"}));
    auto briefings = query("SELECT group_concat(to_machine || '|' || body, '##') FROM agent_inbox WHERE kind='system' "
                           "AND from_session='brek-system'");
    ASSERT_TRUE(briefings);
    // Once per machine; the local one names the session and the role document.
    EXPECT_NE(briefings->find("local|[brek-system] 🔧 You're an Engineer on project \"eng\"."), std::string::npos);
    EXPECT_NE(briefings->find("Full toolkit doc (editable): /roles/engineer.md."), std::string::npos);
    EXPECT_NE(briefings->find("studio|[brek-system] 🔧 You're an Engineer on project \"Apollo\"."), std::string::npos);
    EXPECT_EQ(count("agent_inbox WHERE from_session='brek-system'"), 2);
    EXPECT_EQ(count("agent_inbox WHERE from_session='brek-system' AND to_machine='studio' AND body LIKE '%toolkit%'"), 0);

    calls.clear();
    call("unregister", {{"session", "never"}});
    EXPECT_EQ(calls, std::vector<std::string>{"stop never"});
}

TEST_F(MeshSendTest, ApplicationDeliveriesAndVoiceOwners) {
    row("twin", "local");
    row("twin", "studio");
    int64_t solo = row("solo");
    int64_t gone = row("gone");
    sql("UPDATE tmux_sessions SET status='closed' WHERE id=" + std::to_string(gone));
    row("gone");

    auto ambiguous = send_to_session("twin", "hello");
    ASSERT_FALSE(ambiguous);
    EXPECT_NE(ambiguous.error().message.find("ambiguous"), std::string::npos);
    ASSERT_TRUE(send_to_session_with_machine("twin", "studio", "hello"));
    auto row = newest();
    EXPECT_EQ(row->from_session, "manager");
    EXPECT_EQ(row->kind, "report_reply");
    EXPECT_EQ(row->to_machine, "studio");
    EXPECT_EQ(send_to_session_with_machine("twin", "mini", "x").error().message, "node 'twin@mini' not found");
    EXPECT_EQ(send_to_session("nobody", "x").error().message, "node 'nobody' not found");

    struct {
        std::string owner;
        std::optional<int64_t> id;
        std::string error;
    } owners[] = {
        {"id:" + std::to_string(solo), solo, ""},
        {"id:" + std::to_string(gone), std::nullopt, "voice session is closed or unknown"},
        {"id:0", std::nullopt, "voice session is closed or unknown"},
        {"id:abc", std::nullopt, "voice session 'id:abc' not found"},
        {"solo", solo, ""},
        {"solo@host", solo, ""},
        {"solo@local", solo, ""},
        {"solo@ ", solo, ""},
        {"solo@", std::nullopt, "voice session 'solo@' not found"},
        {"twin", std::nullopt, "voice session 'twin' is ambiguous; use id:<session_id>"},
        {"name@", std::nullopt, "voice session 'name@' not found"},
    };
    for (const auto& o : owners) {
        auto r = resolve_voice_owner(o.owner);
        if (o.id) {
            ASSERT_TRUE(r) << o.owner << ": " << r.error().message;
            EXPECT_EQ(r->id, *o.id) << o.owner;
        } else {
            ASSERT_FALSE(r) << o.owner;
            EXPECT_EQ(r.error().message, o.error) << o.owner;
        }
    }
    // The open "gone" wins over the closed one without ambiguity.
    EXPECT_TRUE(resolve_voice_owner("gone"));
    EXPECT_TRUE(resolve_voice_owner("twin@studio"));

    // A spoken line is stored as spoken, tags and all, with the device it came from.
    ASSERT_TRUE(send_voice_to_session("id:" + std::to_string(solo), "ship it <b>now</b>"));
    row = newest();
    EXPECT_EQ(row->kind, "voice_transcript");
    EXPECT_EQ(row->from_session, "voice");
    EXPECT_EQ(row->body, "ship it <b>now</b>");
    EXPECT_EQ(row->to_session_id, solo);
    ASSERT_TRUE(row->meta);
    EXPECT_NE(row->meta->find("user_device"), std::string::npos);
    EXPECT_EQ(send_voice_to_session("nobody", "x").error().message, "voice session 'nobody' not found");

    // Enter goes to the exact session when the row knows no pane.
    ASSERT_TRUE(tmux::create_session("solo", home().string(), tmux::Machine::local()));
    EXPECT_TRUE(send_enter_to_session("id:" + std::to_string(solo)));
    EXPECT_FALSE(send_enter_to_session("id:" + std::to_string(gone)));
}

TEST_F(MeshSendTest, ClipboardGoesToTheApplicationInKeyOrder) {
    Json formats = Json::array({{{"uti", "public.text"}, {"data_b64", "aGk="}}, {{"uti", "x"}, {"data_b64", "aGVsbG8h"}}});
    auto r = call("clipboard_set", {{"from_machine", "studio"}, {"ts_ms", 5}, {"hash", "h"}, {"formats", formats}});
    EXPECT_EQ(r["message"], "no clipboard handler registered");
    std::string seen;
    set_clipboard_callback([&](const std::string& text) { seen = text; });
    r = call("clipboard_set", {{"from_machine", "studio"}, {"ts_ms", 5}, {"hash", "h"}, {"formats", formats}});
    EXPECT_EQ(r["type"], "ok");
    EXPECT_EQ(seen, R"({"formats":[{"data_b64":"aGk=","uti":"public.text"},{"data_b64":"aGVsbG8h","uti":"x"}],)"
                    R"("from_machine":"studio","hash":"h","ts_ms":5})");
}

}  // namespace
}  // namespace brek::mesh
