// The terminal mirror against a fake subscriber (an outbox whose receiving end
// the test reads), real panes on pseudo-terminals and a real sessions.db.

#include "mirror/hub_requests.h"
#include "mirror/mirror.h"
#include "pty/pty.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "session_snapshot/phone_submit.h"
#include "terminal/terminal.h"

#include <poll.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brek::mirror {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One mesh connection as the mirror sees it: a connection number and the
// receiving end of its outbox.
class FakeSubscriber {
public:
    explicit FakeSubscriber(ConnectionId id, size_t capacity = 256, bool invalidate_when_full = false)
        : m_id(id), m_channel(outbox::channel<MeshResponse>(capacity, invalidate_when_full)) {}

    ConnectionId id() const { return m_id; }
    Subscriber sender() const { return m_channel.first.clone(); }
    Result<MeshResponse> subscribe(const std::string& session_id) { return mirror::subscribe(session_id, m_id, sender()); }

    std::vector<json> drain() {
        std::vector<json> out;
        std::optional<MeshResponse> item;
        while (m_channel.second.try_recv(item) == outbox::RecvStatus::Item) {
            out.push_back(std::move(*item));
            item.reset();
        }
        return out;
    }
    // Ends the connection: every later send reports disconnected.
    void close() { m_channel = outbox::channel<MeshResponse>(1, false); }

private:
    ConnectionId m_id;
    std::pair<Subscriber, outbox::Receiver<MeshResponse>> m_channel;
};

std::string decode_b64(const std::string& text) {
    auto bytes = decode_base64(text);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? *bytes : std::string();
}

std::vector<std::string> types(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["type"].get<std::string>());
    return out;
}

// Records what the mirror tells the pane through its C slots.
struct PaneEvents {
    std::mutex mutex;
    std::vector<std::string> log;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
};

void on_grid(void* ctx, uint16_t c, uint16_t r) { static_cast<PaneEvents*>(ctx)->add(fmt::format("grid {}x{}", c, r)); }
void on_attached(void* ctx, bool v) { static_cast<PaneEvents*>(ctx)->add(fmt::format("attached {}", v)); }
void on_connected(void* ctx, bool v) { static_cast<PaneEvents*>(ctx)->add(fmt::format("connected {}", v)); }

class MirrorTest : public testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        session_snapshot::set_phone_submit_handler([this](const std::string& name, const std::string& machine) {
            std::lock_guard lock(m_submit_mutex);
            m_submits.push_back(machine + "/" + name);
        });
    }
    void TearDown() override {
        session_snapshot::set_phone_submit_handler({});
        RegistryTest::TearDown();
    }

    // A terminal with the pane's C slots recorded and resizes logged.
    void register_logged(const std::string& id, uint16_t cols = 100, uint16_t rows = 30) {
        register_session(id, "local", "proj", cols, rows);
        set_resize_callback(id, [this](uint16_t c, uint16_t r) { m_pane.add(fmt::format("resize {}x{}", c, r)); });
        set_grid_changed_callback(id, on_grid, &m_pane);
        set_phone_attached_callback(id, on_attached, &m_pane);
        set_phone_connected_callback(id, on_connected, &m_pane);
    }

    json listed(const std::string& id) {
        for (const auto& t : list_terminals())
            if (t.session_id == id) return to_json(t);
        return nullptr;
    }

    std::vector<std::string> submits() {
        std::lock_guard lock(m_submit_mutex);
        return m_submits;
    }

    std::vector<world::WorldEventRec> events_of(const std::string& kind) {
        std::vector<world::WorldEventRec> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    PaneEvents m_pane;
    std::mutex m_submit_mutex;
    std::vector<std::string> m_submits;
};

// ---- Listing ----

TEST_F(MirrorTest, ListsRegisteredThenDetachedTerminals) {
    register_session("pane-1", "local", "web", 120, 40);
    const json fresh = listed("pane-1");
    EXPECT_EQ(fresh["state"], "attached");
    EXPECT_EQ(fresh["project_group"], "web");
    EXPECT_EQ(fresh["machine_color"], "");
    for (const char* absent : {"display_name", "machine_label", "prior_session_id", "tmux_name", "role", "db_session_id"})
        EXPECT_FALSE(fresh.contains(absent)) << absent;
    // Members go out in the record's order.
    std::vector<std::string> keys;
    const nlohmann::ordered_json ordered = to_json(list_terminals().front());
    for (const auto& [k, _] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"session_id", "machine", "project", "cols", "rows", "state"}));

    set_tmux_name("pane-1", "web-1");
    EXPECT_EQ(listed("pane-1")["tmux_name"], "web-1");
    set_tmux_name("pane-1", "");
    EXPECT_FALSE(listed("pane-1").contains("tmux_name"));

    auto detached = terminal_infos_from_json(json::parse(R"([
        {"session_id": "pane-1", "machine": "local", "project": "web", "cols": 80, "rows": 24},
        {"session_id": "db-900", "machine": "mini", "project": "api", "cols": 80, "rows": 24, "state": "", "extra": 1},
        {"session_id": "db-900", "machine": "mini", "project": "api", "cols": 80, "rows": 24, "state": "gone"}])"));
    ASSERT_TRUE(detached) << detached.error().message;
    set_detached_sessions(*detached);
    const auto list = list_terminals();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].session_id, "pane-1");
    EXPECT_EQ(list[0].state, "attached");
    EXPECT_EQ(list[1].state, "detached");
    EXPECT_EQ(list[2].state, "gone");

    EXPECT_FALSE(terminal_infos_from_json(json::parse(R"([{"session_id": "x", "machine": "m", "cols": 1, "rows": 1}])")));
    EXPECT_FALSE(terminal_infos_from_json(json::parse(R"({"session_id": "x"})")));
}

TEST_F(MirrorTest, MirrorKeysBringTheirStoredRowAndRole) {
    auto id = session_log::insert_tmux_session("api-7", "mini", std::string("api"), std::string("/srv/api"));
    ASSERT_TRUE(id) << id.error().message;
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id = {}", *id));
    const std::string key = fmt::format("db-{}", *id);
    register_session(key, "", "api", 80, 24);
    for (const char* odd : {"db-", "db-+", "db-abc"}) register_session(odd, "", "", 80, 24);

    const json t = listed(key);
    EXPECT_EQ(t["tmux_name"], "api-7");
    EXPECT_EQ(t["db_session_id"], *id);
    EXPECT_EQ(t["machine"], "mini");
    EXPECT_EQ(t["role"], "manager");
    for (const char* odd : {"db-", "db-+", "db-abc"}) {
        const json o = listed(odd);
        EXPECT_FALSE(o.contains("db_session_id")) << odd;
        EXPECT_FALSE(o.contains("tmux_name")) << odd;
    }

    // A terminal without a mirror key finds its active row by machine and tmux name.
    register_session("pane-x", "mini", "api", 80, 24);
    set_tmux_name("pane-x", "api-7");
    EXPECT_EQ(listed("pane-x")["db_session_id"], *id);
    EXPECT_EQ(listed("pane-x")["role"], "manager");
}

TEST_F(MirrorTest, ActivityAndLivenessWords) {
    auto active = session_log::insert_tmux_session("web-1", "local", std::string("web"), std::string("/w"));
    auto closed = session_log::insert_tmux_session("web-2", "local", std::string("web"), std::string("/w"));
    auto quiet = session_log::insert_tmux_session("web-3", "local", std::string("web"), std::string("/w"));
    ASSERT_TRUE(active && closed && quiet);
    ASSERT_TRUE(session_log::update_tmux_status(*closed, "closed"));
    for (int64_t id : {*active, *closed, *quiet}) register_session(fmt::format("db-{}", id), "local", "web", 80, 24);
    register_session("loose", "local", "web", 80, 24);

    const double now = session_log::unix_timestamp();
    set_activity_by_id({{*active, now - 29}, {*closed, now}});
    json a = listed(fmt::format("db-{}", *active));
    EXPECT_EQ(a["activity"], "working");
    EXPECT_EQ(a["liveness"], "working");
    EXPECT_DOUBLE_EQ(a["last_activity_at"].get<double>(), now - 29);
    json c = listed(fmt::format("db-{}", *closed));
    EXPECT_EQ(c["activity"], "detached");
    EXPECT_EQ(c["liveness"], "stale");
    json q = listed(fmt::format("db-{}", *quiet));
    EXPECT_EQ(q["activity"], "idle");
    EXPECT_FALSE(q.contains("last_activity_at"));
    json loose = listed("loose");
    EXPECT_EQ(loose["activity"], "detached");
    EXPECT_EQ(loose["liveness"], "stale");

    set_activity_by_id({{*active, now - 31}});
    EXPECT_EQ(listed(fmt::format("db-{}", *active))["activity"], "idle");

    // A conversation event later than the push is the latest activity (after the 5 s cache).
    sql(fmt::format("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, timestamp) VALUES "
                    "('web-3', 'local', 'turn', 'agent', {})",
                    now - 100));
    q = listed(fmt::format("db-{}", *quiet));
    EXPECT_FALSE(q.contains("last_activity_at"));  // still the cached answer
}

TEST_F(MirrorTest, ConversationTimesAreCachedForFiveSecondsAndRetriedAfterAFailure) {
    auto id = session_log::insert_tmux_session("web-1", "local", std::string("web"), std::string("/w"));
    ASSERT_TRUE(id);
    const std::string key = fmt::format("db-{}", *id);
    register_session(key, "local", "web", 80, 24);
    const double now = session_log::unix_timestamp();
    sql(fmt::format("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, timestamp) VALUES "
                    "('web-1', 'local', 'turn', 'agent', {})",
                    now - 60));
    EXPECT_EQ(listed(key)["activity"], "working");  // an event within 180 s
    EXPECT_DOUBLE_EQ(listed(key)["last_activity_at"].get<double>(), now - 60);

    sql("ALTER TABLE conversation_events RENAME TO conversation_events_away");
    std::this_thread::sleep_for(5100ms);
    EXPECT_DOUBLE_EQ(listed(key)["last_activity_at"].get<double>(), now - 60);  // the stale cache serves
    EXPECT_TRUE(logged_containing("mirror: last_activity_by_tmux failed"));
    sql("ALTER TABLE conversation_events_away RENAME TO conversation_events");
    sql(fmt::format("UPDATE conversation_events SET timestamp = {}", now - 10));
    EXPECT_DOUBLE_EQ(listed(key)["last_activity_at"].get<double>(), now - 10);  // retried at once
}

TEST_F(MirrorTest, MetadataMissesAreLoggedOncePerChange) {
    register_session("b", "local", "p", 80, 24);
    register_session("a", "local", "p", 80, 24);
    const std::string warning =
        "mirror: set_active_metadata matched nothing for 2 registered mirror(s); keeping their current values. "
        "unmatched=[a, b] offered=[]";
    set_active_metadata({});
    EXPECT_TRUE(logged(log::Level::Warn, warning));
    log::set_observer([](log::Level, std::string_view, std::string_view message) {
        EXPECT_EQ(message.find("set_active_metadata"), std::string_view::npos) << message;
    });
    set_active_metadata({});
    log::set_observer({});

    auto metas = active_metas_from_json(json::parse(
        R"([{"session_id": "a", "machine": "", "display_name": "Alpha", "machine_color": "#f00", "x": 1},
            {"session_id": "b", "machine": "mini", "project_group": "G"}])"));
    ASSERT_TRUE(metas) << metas.error().message;
    set_active_metadata(*metas);
    const json a = listed("a");
    EXPECT_EQ(a["machine"], "local");
    EXPECT_EQ(a["display_name"], "Alpha");
    EXPECT_EQ(a["machine_color"], "#f00");
    EXPECT_EQ(a["project_group"], "p");
    const json b = listed("b");
    EXPECT_EQ(b["machine"], "mini");
    EXPECT_EQ(b["project_group"], "G");
    EXPECT_FALSE(b.contains("display_name"));
}

TEST_F(MirrorTest, PriorIdAnnouncesWhichTerminalContinuesASession) {
    register_session("db-7", "local", "p", 80, 24);
    set_prior_id("db-7", "db-3");
    auto attached = events_of("attach_completed");
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].payload, (json{{"id", 7}, {"mirror_id", "db-7"}, {"prior_session_id", "db-3"}, {"tmux_name", nullptr}}));
    EXPECT_EQ(listed("db-7")["prior_session_id"], "db-3");

    auto row = session_log::insert_tmux_session("web-5", "local", std::string("web"), std::string("/w"));
    ASSERT_TRUE(row);
    register_session("pane-9", "  host ", "web", 80, 24);
    set_tmux_name("pane-9", "web-5");
    set_prior_id("pane-9", fmt::format("db-{}", *row));
    attached = events_of("attach_completed");
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[1].payload["id"], *row);
    EXPECT_EQ(attached[1].payload["tmux_name"], "web-5");

    set_prior_id("nobody", "db-1");
    EXPECT_EQ(events_of("attach_completed").size(), 2u);
}

// ---- Subscription, input and hand-over on a live pane ----

// A pane over a real pseudo-terminal running cat, bound to the mirror the way
// the application binds its panes.
class LivePane {
public:
    explicit LivePane(const std::string& id) : m_id(id), m_terminal(80, 24) {
        const std::vector<std::string> args = {"/bin/cat"};
        auto pty = pty::Pty::spawn_cmd("/bin/cat", args, std::nullopt, 80, 24);
        EXPECT_TRUE(pty) << pty.error().message();
        m_pty.emplace(std::move(*pty));
        register_session(id, "local", "proj", 80, 24);
        set_input_callback(id, [this](std::string_view bytes) {
            (void)m_pty->write_all(bytes);
            m_written += bytes;
        });
        set_resize_callback(id, [this](uint16_t c, uint16_t r) {
            (void)m_pty->resize(c, r);
            m_terminal.resize(c, r);
        });
    }

    // Reads the pane's output into the mirror until it contains `text`.
    std::string pump_until(const std::string& text) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + 30s;  // a loaded machine starts the shell slowly
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_pty->master_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = m_pty->read(buf);
            if (!n || *n == 0) continue;
            const std::string_view chunk(buf, *n);
            m_terminal.process(chunk);
            feed_pty_bytes(m_id, chunk);
            seen += chunk;
        }
        return seen;
    }

    const std::string& written() const { return m_written; }

private:
    std::string m_id;
    std::optional<pty::Pty> m_pty;
    terminal::Terminal m_terminal;
    std::string m_written;
};

TEST_F(MirrorTest, OnlyTheSubscribedConnectionTypesIntoThePane) {
    auto row = session_log::insert_tmux_session("web-1", "local", std::string("web"), std::string("/w"));
    ASSERT_TRUE(row);
    const std::string id = fmt::format("db-{}", *row);
    LivePane pane(id);
    set_tmux_name(id, "web-1");
    set_phone_connected_callback(id, on_connected, &m_pane);

    FakeSubscriber phone(1), intruder(2);
    auto refused = handle_input(id, intruder.id(), "rm -rf ~\r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("not subscribed to terminal session: {}", id));
    EXPECT_FALSE(is_phone_attached(id));  // a refused connection takes nothing over

    auto answer = phone.subscribe(id);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["type"], "ok");
    EXPECT_EQ(types(phone.drain()), (std::vector<std::string>{"terminal_pty_init"}));
    EXPECT_TRUE(is_phone_attached(id));

    ASSERT_TRUE(handle_input(id, phone.id(), "hello phone\r"));
    EXPECT_FALSE(handle_input(id, intruder.id(), "intruder\r"));
    EXPECT_FALSE(handle_resize(id, intruder.id(), 100, 40));
    EXPECT_EQ(pane.written(), "hello phone\r");
    pane.pump_until("hello phone");
    std::string echoed;
    for (const auto& m : phone.drain()) {
        EXPECT_EQ(m["type"], "terminal_pty_bytes");
        echoed += decode_b64(m["bytes_b64"]);
    }
    EXPECT_NE(echoed.find("hello phone"), std::string::npos);
    EXPECT_EQ(submits(), (std::vector<std::string>{"local/web-1"}));

    // Input without a carriage return is not a submission.
    ASSERT_TRUE(handle_input(id, phone.id(), "partial\n"));
    EXPECT_EQ(submits().size(), 1u);

    // The intruder's unsubscribe does not cut the phone off.
    unsubscribe(id, intruder.id());
    ASSERT_TRUE(handle_input(id, phone.id(), "x"));

    // A newer subscriber displaces the phone, whose input is refused from then on.
    FakeSubscriber laptop(3);
    ASSERT_TRUE(laptop.subscribe(id));
    EXPECT_EQ(types(phone.drain()), (std::vector<std::string>{"terminal_displaced"}));
    EXPECT_FALSE(handle_input(id, phone.id(), "late\r"));
    unsubscribe(id, phone.id());
    EXPECT_TRUE(handle_input(id, laptop.id(), "y"));
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"connected true", "connected true"}));

    unsubscribe(id, laptop.id());
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"connected false"}));
    EXPECT_FALSE(is_phone_attached(id));
    EXPECT_FALSE(handle_input(id, laptop.id(), "z"));
}

TEST_F(MirrorTest, ClientOperationErrors) {
    FakeSubscriber phone(1);
    auto r = phone.subscribe("nobody");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown terminal session: nobody");
    EXPECT_EQ(handle_input("nobody", 1, "x").error().message, "unknown terminal session: nobody");
    EXPECT_EQ(handle_resize("nobody", 1, 80, 24).error().message, "unknown terminal session: nobody");

    register_session("bare", "local", "p", 80, 24);
    ASSERT_TRUE(phone.subscribe("bare"));
    EXPECT_EQ(handle_input("bare", 1, "x").error().message, "no input callback for session: bare");
    EXPECT_TRUE(is_phone_attached("bare"));  // the attempt still handed the terminal to the phone
}

TEST_F(MirrorTest, ReplayRingAndSnapshotsRecoverTheScreen) {
    register_session("t", "local", "p", 80, 24);
    feed_pty_bytes("t", "abc");
    feed_pty_bytes("t", "");
    FakeSubscriber first(1);
    ASSERT_TRUE(first.subscribe("t"));
    auto messages = first.drain();
    ASSERT_EQ(types(messages), (std::vector<std::string>{"terminal_pty_init", "terminal_pty_bytes"}));
    EXPECT_EQ(decode_b64(messages[1]["bytes_b64"]), "abc");

    std::string big(70000, 'x');
    big[0] = 'A';
    big[70000 - 65536] = 'B';
    feed_pty_bytes("t", big);
    first.drain();
    FakeSubscriber second(2);
    auto refused = second.subscribe("t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "terminal recovery requires a full snapshot; the replay history was truncated");
    EXPECT_TRUE(second.drain().empty());
    EXPECT_TRUE(first.drain().empty());  // the old subscriber stays in place

    set_snapshot_callback("t", [] { return std::string(); });
    refused = second.subscribe("t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "terminal snapshot is not ready");
    feed_pty_bytes("t", "still here");
    EXPECT_EQ(types(first.drain()), (std::vector<std::string>{"terminal_pty_bytes"}));

    set_snapshot_callback("t", [] { return std::string("\x1b[2J\x1b[Hscreen"); });
    ASSERT_TRUE(second.subscribe("t"));
    messages = second.drain();
    ASSERT_EQ(types(messages), (std::vector<std::string>{"terminal_pty_init", "terminal_pty_bytes"}));
    EXPECT_EQ(decode_b64(messages[1]["bytes_b64"]), "\x1b[2J\x1b[Hscreen");

    // Without a snapshot slot a fresh terminal's ring keeps exactly the newest 65536 bytes.
    register_session("u", "local", "p", 80, 24);
    feed_pty_bytes("u", std::string(65536, 'y'));
    FakeSubscriber third(3);
    ASSERT_TRUE(third.subscribe("u"));
    messages = third.drain();
    EXPECT_EQ(decode_b64(messages[1]["bytes_b64"]).size(), 65536u);
}

TEST_F(MirrorTest, AnnouncedSizes) {
    struct Case {
        uint16_t cols, rows, want_cols, want_rows;
    };
    const Case cases[] = {{7, 30, 80, 24}, {100, 3, 80, 24}, {501, 40, 80, 24}, {500, 500, 500, 500}, {8, 4, 8, 4}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = fmt::format("size-{}", n++);
        register_session(id, "local", "p", c.cols, c.rows);
        FakeSubscriber s(static_cast<ConnectionId>(n));
        ASSERT_TRUE(s.subscribe(id));
        const auto init = s.drain().at(0);
        EXPECT_EQ(init, (json{{"type", "terminal_pty_init"}, {"session_id", id}, {"cols", c.want_cols}, {"rows", c.want_rows}}))
            << c.cols << "x" << c.rows;
    }
}

TEST_F(MirrorTest, SizeHandOverBetweenMacAndPhone) {
    register_logged("t", 100, 30);
    FakeSubscriber phone(1);
    ASSERT_TRUE(phone.subscribe("t"));
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"attached true", "connected true"}));

    mark_mac_active("t", 100, 30);
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"attached false", "resize 100x30", "grid 100x30"}));

    // While the Mac holds the terminal the phone's size is only remembered (clamped).
    phone.drain();
    ASSERT_TRUE(handle_resize("t", 1, 10, 2));
    EXPECT_TRUE(m_pane.take().empty());
    EXPECT_TRUE(phone.drain().empty());

    // Typing on the phone takes the terminal and applies the remembered size.
    register_session("t2", "local", "p", 80, 24);  // unrelated terminal, untouched
    ASSERT_FALSE(handle_input("t", 1, "k"));       // no input slot: refused, but the phone took over first
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"attached true", "resize 20x8", "grid 20x8"}));

    // While the phone holds it a resize applies at once and is announced.
    ASSERT_TRUE(handle_resize("t", 1, 600, 600));
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"resize 500x500", "grid 500x500"}));
    EXPECT_EQ(phone.drain(), (std::vector<json>{{{"type", "terminal_pty_init"}, {"session_id", "t"}, {"cols", 500}, {"rows", 500}}}));

    // Letting go gives the Mac its own size back.
    unsubscribe("t", 1);
    EXPECT_EQ(m_pane.take(),
              (std::vector<std::string>{"connected false", "attached false", "resize 100x30", "grid 100x30"}));

    // The next subscription hands over to the remembered phone size and announces it.
    FakeSubscriber again(2);
    ASSERT_TRUE(again.subscribe("t"));
    EXPECT_EQ(again.drain().at(0)["cols"], 500);
    ASSERT_TRUE(handle_resize("t", 2, 10, 2));
    unsubscribe("t", 2);
    m_pane.take();
    FakeSubscriber third(3);
    ASSERT_TRUE(third.subscribe("t"));
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"attached true", "resize 20x8", "grid 20x8", "connected true"}));
    EXPECT_EQ(third.drain().at(0), (json{{"type", "terminal_pty_init"}, {"session_id", "t"}, {"cols", 20}, {"rows", 8}}));
}

TEST_F(MirrorTest, FramesAreThrottledAndTheLastAnswersASubscription) {
    register_session("t", "local", "p", 80, 24);
    FakeSubscriber phone(1);
    ASSERT_TRUE(phone.subscribe("t"));
    phone.drain();
    emit_image("t", "frame-1", 640, 480);
    std::this_thread::sleep_for(10ms);
    emit_image("t", "frame-2", 640, 480);
    emit_image("t", "", 1, 1);
    auto messages = phone.drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(decode_b64(messages[0]["image_b64"]), "frame-1");
    EXPECT_EQ(messages[0]["width"], 640);

    FakeSubscriber next(2);
    auto answer = next.subscribe("t");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "terminal_image");
    EXPECT_EQ(decode_b64((*answer)["image_b64"]), "frame-2");

    std::this_thread::sleep_for(40ms);
    emit_image("t", "wide", 70000, 300);
    EXPECT_EQ(types(next.drain()), (std::vector<std::string>{"terminal_pty_init", "terminal_image"}));
    const auto t = list_terminals();
    EXPECT_EQ(t.at(0).cols, 65535);
    EXPECT_EQ(t.at(0).rows, 300);
    FakeSubscriber third(3);
    ASSERT_TRUE(third.subscribe("t"));
    EXPECT_EQ(third.drain().at(0)["cols"], 80);
}

TEST_F(MirrorTest, AGoneOrOverflowingSubscriberIsDropped) {
    register_logged("t");
    FakeSubscriber phone(1);
    ASSERT_TRUE(phone.subscribe("t"));
    m_pane.take();
    phone.close();
    feed_pty_bytes("t", "lost");
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"connected false"}));
    EXPECT_TRUE(is_phone_attached("t"));  // the phone keeps the size until the Mac pane is used

    // An outbox that invalidates itself when full: one message lost, then dropped.
    FakeSubscriber slow(2, 2, true);
    ASSERT_TRUE(slow.subscribe("t"));  // init and the replay fill it
    m_pane.take();
    feed_pty_bytes("t", "one");
    EXPECT_TRUE(m_pane.take().empty());
    feed_pty_bytes("t", "two");
    EXPECT_EQ(m_pane.take(), (std::vector<std::string>{"connected false"}));
    EXPECT_FALSE(handle_input("t", 2, "x"));
}

TEST_F(MirrorTest, AttachRequestsForDetachedSessions) {
    register_session("live", "local", "p", 80, 24);
    auto detached = terminal_infos_from_json(json::parse(
        R"([{"session_id": "db-12", "machine": "local", "project": "p", "cols": 80, "rows": 24}])"));
    ASSERT_TRUE(detached);
    set_detached_sessions(*detached);
    EXPECT_EQ(handle_terminal_attach("live"), "no_match");
    EXPECT_EQ(handle_terminal_attach("db-12"), "error");

    static std::vector<std::string> s_asked;
    set_attach_callback([](const char* id) {
        s_asked.emplace_back(id);
        set_prior_id("live", id);  // the attach callback runs outside the mirror's lock
    });
    EXPECT_EQ(handle_terminal_attach("db-12"), "pending");
    EXPECT_EQ(s_asked, (std::vector<std::string>{"db-12"}));
    EXPECT_EQ(listed("live")["prior_session_id"], "db-12");
    set_attach_callback(nullptr);
    EXPECT_EQ(handle_terminal_attach("db-12"), "error");
}

// ---- Callbacks run under the mirror's lock ----

// Runs body on a thread and fails (ending the process) when it does not finish:
// a deadlock must fail the test, not hang the suite.
template <typename F>
void finishes_within(std::chrono::seconds limit, F body) {
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "deadlocked";
        std::_Exit(1);
    }
    done.get();
}

TEST_F(MirrorTest, CallsBackIntoTheMirrorFromACallbackAreRefusedNotDeadlocked) {
    register_session("t", "local", "p", 80, 24);
    std::vector<std::string> inside;
    set_input_callback("t", [&](std::string_view) {
        inside.push_back(list_terminals().empty() ? "list refused" : "list ran");
        feed_pty_bytes("t", "echo");
        auto nested = handle_input("t", 1, "again");
        inside.push_back(nested ? "input ran" : nested.error().message);
        auto sub = subscribe("t", 9, outbox::channel<MeshResponse>(4, false).first);
        inside.push_back(sub ? "subscribe ran" : sub.error().message);
        set_tmux_name("t", "renamed");
        inside.push_back(is_phone_attached("t") ? "attached read" : "attached refused");
    });
    set_snapshot_callback("t", [] {
        unregister_session("t");
        return std::string("snap");
    });
    FakeSubscriber phone(1);
    finishes_within(10s, [&] {
        ASSERT_TRUE(phone.subscribe("t"));
        ASSERT_TRUE(handle_input("t", 1, "x"));
    });
    EXPECT_EQ(inside, (std::vector<std::string>{"list refused", std::string(kReentrantCall), std::string(kReentrantCall),
                                                "attached refused"}));
    // Nothing the callbacks tried took effect, and the mirror still works.
    EXPECT_EQ(types(phone.drain()), (std::vector<std::string>{"terminal_pty_init", "terminal_pty_bytes"}));
    const json t = listed("t");
    EXPECT_EQ(t["session_id"], "t");
    EXPECT_FALSE(t.contains("tmux_name"));
    EXPECT_TRUE(logged_containing("called from inside a terminal callback"));
}

TEST_F(MirrorTest, ACallbackThatThrowsLeavesTheRegistryUnusable) {
    register_session("t", "local", "p", 80, 24);
    set_input_callback("t", [](std::string_view) { throw std::runtime_error("pane gone"); });
    FakeSubscriber phone(1);
    ASSERT_TRUE(phone.subscribe("t"));
    auto r = handle_input("t", 1, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "mirror registry poisoned");
    EXPECT_EQ(phone.subscribe("t").error().message, "mirror registry poisoned");
    register_session("u", "local", "p", 80, 24);
    EXPECT_TRUE(list_terminals().empty());
    EXPECT_FALSE(is_phone_attached("t"));
}

// ---- Activity edges ----

TEST_F(MirrorTest, ActivityEdgesByIdAndByName) {
    EXPECT_EQ(activity_word(100.0 - 29.9, 100.0), "working");
    EXPECT_EQ(activity_word(70.0, 100.0), "idle");
    EXPECT_EQ(activity_word(200.0, 100.0), "working");

    register_session("db-5", "local", "p", 80, 24);
    set_tmux_name("db-5", "web-5");
    const double now = session_log::unix_timestamp();
    clear_events();
    set_activity_by_id({{5, now}, {6, now}});
    auto edges = events_of("activity");
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].payload, (json{{"id", 5}, {"tmux_name", "web-5"}, {"activity", "working"}}));
    EXPECT_EQ(edges[1].payload, (json{{"id", 6}, {"tmux_name", ""}, {"activity", "working"}}));

    clear_events();
    set_activity_by_id({{5, now}, {6, now}});
    EXPECT_TRUE(events_of("activity").empty());

    set_activity_by_id({{5, now - 40}, {6, now}});
    edges = events_of("activity");
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].payload["activity"], "idle");

    // Dropping out and coming back gives a fresh edge.
    clear_events();
    set_activity_by_id({{5, now - 40}});
    EXPECT_TRUE(events_of("activity").empty());
    set_activity_by_id({{5, now - 40}, {6, now}});
    ASSERT_EQ(events_of("activity").size(), 1u);
    EXPECT_EQ(events_of("activity")[0].payload["id"], 6);

    clear_events();
    set_activity_by_id({});
    EXPECT_TRUE(events_of("activity").empty());
    set_activity_by_id({{5, now - 40}});
    EXPECT_EQ(events_of("activity").size(), 1u);  // the empty push forgot what was announced
}

TEST_F(MirrorTest, ActivityByNameResolvesThroughPanesThenTheRegistry) {
    auto one = session_log::insert_tmux_session("solo", "local", std::string("w"), std::string("/w"));
    auto a = session_log::insert_tmux_session("twin", "local", std::string("w"), std::string("/w"));
    auto b = session_log::insert_tmux_session("twin", "mini", std::string("w"), std::string("/w"));
    auto shared = session_log::insert_tmux_session("shared", "local", std::string("w"), std::string("/w"));
    ASSERT_TRUE(one && a && b && shared);
    register_session("db-900", "local", "w", 80, 24);  // a pane of its own under a mirror key
    set_tmux_name("db-900", "pane-only");
    register_session("x1", "local", "w", 80, 24);  // two panes share a name: the registry decides
    register_session("x2", "local", "w", 80, 24);
    set_tmux_name("x1", "shared");
    set_tmux_name("x2", "shared");

    EXPECT_EQ(resolve_attached_pane("pane-only"), 900);
    EXPECT_EQ(resolve_attached_pane("shared"), *shared);
    EXPECT_EQ(resolve_attached_pane("solo"), *one);
    EXPECT_FALSE(resolve_attached_pane("twin"));
    EXPECT_FALSE(resolve_attached_pane("nobody"));

    const double now = session_log::unix_timestamp();
    clear_events();
    set_activity({{"shared", now}, {"twin", now}, {"pane-only", now}});
    auto edges = events_of("activity");
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].payload["id"], *shared);
    EXPECT_EQ(edges[1].payload, (json{{"id", 900}, {"tmux_name", "pane-only"}, {"activity", "working"}}));
    EXPECT_TRUE(logged(log::Level::Debug, "mirror: activity push for 'twin' resolves to no unique session — dropped"));
}

// ---- The hub's terminal requests ----

TEST(MirrorBase64, StrictStandardAlphabetWithPadding) {
    EXPECT_EQ(*decode_base64(""), "");
    EXPECT_EQ(*decode_base64("aGk="), "hi");
    EXPECT_EQ(*decode_base64("aGk/"), std::string("hi?"));
    EXPECT_EQ(*decode_base64("YQ=="), "a");
    for (const char* bad : {"YQ", "Y===", "YQ=a", "aG-k", "YQ==YQ==", "a\nb="}) EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST_F(MirrorTest, HubRequestsCarryTheirConnection) {
    LivePane pane("pane");
    FakeSubscriber phone(11);
    const auto answer = handle_subscribe_request(phone.id(), phone.sender(), json{{"session_id", "pane"}});
    EXPECT_EQ(answer.dump(), R"({"type":"ok"})");
    phone.drain();

    auto r = dispatch(11, json{{"type", "terminal_input"}, {"session_id", "pane"}, {"bytes_b64", "bHMNCg=="}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"type":"ok"})");
    EXPECT_EQ(pane.written(), "ls\r\n");

    r = dispatch(12, json{{"type", "terminal_input"}, {"session_id", "pane"}, {"bytes_b64", "eA=="}});
    EXPECT_EQ(r->dump(), R"({"type":"terminal_error","session_id":"pane","message":"not subscribed to terminal session: pane"})");
    r = dispatch(11, json{{"type", "terminal_input"}, {"session_id", "pane"}, {"bytes_b64", "not base64"}});
    EXPECT_EQ((*r)["type"], "terminal_error");
    EXPECT_TRUE((*r)["message"].get<std::string>().starts_with("invalid base64: ")) << r->dump();
    EXPECT_EQ(pane.written(), "ls\r\n");

    r = dispatch(11, json{{"type", "terminal_resize"}, {"session_id", "pane"}, {"cols", 90}, {"rows", 30}});
    EXPECT_EQ(r->dump(), R"({"type":"ok"})");
    r = dispatch(11, json{{"type", "terminal_resize"}, {"session_id", "pane"}, {"cols", -1}, {"rows", 30}});
    EXPECT_EQ((*r)["type"], "terminal_error");

    r = dispatch(11, json{{"type", "list_terminals"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["type"], "terminal_list");
    ASSERT_EQ((*r)["terminals"].size(), 1u);
    EXPECT_EQ((*r)["terminals"][0].begin().key(), "session_id");
    EXPECT_EQ((*r)["terminals"][0]["cols"], 90);

    r = dispatch(11, json{{"type", "terminal_subscribe"}, {"session_id", "pane"}});
    EXPECT_EQ((*r)["message"], "internal: terminal_subscribe handled by connection layer");
    r = dispatch(11, json{{"type", "terminal_attach"}, {"session_id", "pane"}});
    EXPECT_EQ(r->dump(), R"({"type":"terminal_attach_started","session_id":"pane","status":"no_match"})");
    EXPECT_FALSE(dispatch(11, json{{"type", "hello"}}));
    r = dispatch(11, json{{"type", "terminal_input"}});
    EXPECT_EQ((*r)["type"], "terminal_error");

    r = dispatch(12, json{{"type", "terminal_unsubscribe"}, {"session_id", "pane"}});
    EXPECT_EQ(r->dump(), R"({"type":"ok"})");
    EXPECT_TRUE(is_phone_attached("pane"));  // another connection's unsubscribe changed nothing
    dispatch(11, json{{"type", "terminal_unsubscribe"}, {"session_id", "pane"}});
    EXPECT_FALSE(is_phone_attached("pane"));

    const auto refused = handle_subscribe_request(13, phone.sender(), json{{"session_id", "gone"}});
    EXPECT_EQ(refused.dump(), R"({"type":"terminal_error","session_id":"gone","message":"unknown terminal session: gone"})");
}

}  // namespace
}  // namespace brek::mirror
