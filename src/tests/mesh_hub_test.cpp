// The mesh hub over real loopback TCP: line clients speaking the hub's JSON,
// the real inbox's storing path behind the fan-out, a private tmux server.

#include "mesh_hub/mesh_hub.h"

#include "mesh_fixture.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "world/world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brek::mesh {
namespace {

using nlohmann::json;

TEST_F(MeshHubTest, AnswersPingHealthAndListsRegisteredNodes) {
    auto pong = client_request(m_port, req("ping"));
    ASSERT_TRUE(pong) << pong.error().message;
    EXPECT_EQ((*pong)["type"], "pong");

    auto health = client_request(m_port, req("health", {{"nonce", std::string(128, 'n')}}));
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["service"], "brek-mesh");
    EXPECT_EQ((*health)["protocol_version"], 1);
    EXPECT_EQ((*health)["epoch"], world::epoch());
    auto too_long = client_request(m_port, req("health", {{"nonce", std::string(129, 'n')}}));
    ASSERT_TRUE(too_long);
    EXPECT_EQ((*too_long)["message"], "health nonce exceeds 128 bytes");

    auto reg = client_request(m_port, req("register", {{"session", "worker"}, {"machine", "local"}, {"project", ""},
                                                       {"role", "manager"}}));
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["type"], "registered");
    auto nodes = client_request(m_port, req("list_nodes"));
    ASSERT_TRUE(nodes);
    ASSERT_EQ((*nodes)["nodes"].size(), 1u);
    EXPECT_EQ((*nodes)["nodes"][0]["session"], "worker");
    EXPECT_EQ((*nodes)["nodes"][0]["role"], "manager");
    EXPECT_EQ((*nodes)["nodes"][0]["project"], "");

    auto unreg = client_request(m_port, req("unregister", {{"session", "never-registered"}}));
    ASSERT_TRUE(unreg);
    EXPECT_EQ((*unreg)["session"], "never-registered");

    auto hello = client_request(m_port, req("hello", {{"last_seq", 99}}));
    ASSERT_TRUE(hello) << hello.error().message;
    EXPECT_EQ((*hello)["type"], "world_snapshot");
    EXPECT_EQ((*hello)["hands"], Json::array());
}

// A process outside every pane that names a session in its environment is
// refused, as the tool server refuses it; the same process without the claim
// is served.
TEST_F(MeshHubTest, ProcessClaimingASessionItsPaneDoesNotBackIsRefused) {
    auto ping_from_child = [&](std::vector<std::string> env) {
        const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(m_port) +
                                   " || exit 2; printf '{\"type\":\"ping\"}\\n' >&3; read -t 5 -r line <&3 || exit 1;"
                                   " case \"$line\" in *pong*) exit 0;; esac; exit 3";
        env.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            ::execle("/bin/bash", "bash", "-c", script.c_str(), nullptr, envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(ping_from_child({}), 0);
    EXPECT_EQ(ping_from_child({"BREK_SESSION_ID=424242"}), 1);
}

TEST_F(MeshHubTest, ConnectionLayerRequestsReachingTheDispatcherGetFixedAnswers) {
    auto sub = process_request(req("subscribe", {{"session", "a"}, {"machine", "b"}}));
    EXPECT_EQ(sub["message"], "internal: subscribe handled by connection layer");
    EXPECT_EQ(detail::subscriber_count(), 0u);
    auto term = process_request(req("terminal_subscribe", {{"session_id", "t1"}}));
    EXPECT_EQ(term["type"], "terminal_error");
    EXPECT_EQ(term["session_id"], "t1");
    EXPECT_EQ(process_request(req("receipt", {{"key", "k"}, {"state", "s"}}))["message"],
              "receipt is taken only on the hub's WebSocket");
}

TEST_F(MeshHubTest, BadLinesAreAnsweredOrCloseTheConnection) {
    LineClient c(m_port);
    ASSERT_TRUE(c.connected());
    for (const char* bad : {"{", R"({"type":"launch"})", R"({"type":"ping","type":"ping"})",
                            R"({"type":"terminal_resize","session_id":"t","cols":70000,"rows":1})"}) {
        ASSERT_TRUE(c.send(bad));
        auto r = c.reply();
        EXPECT_EQ(r["type"], "error") << bad;
        EXPECT_EQ(r["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << bad;
    }
    ASSERT_TRUE(c.send("   "));
    ASSERT_TRUE(c.send(R"({"type":"ping"})"));
    EXPECT_EQ(c.reply()["type"], "pong");

    // A line of exactly 8 MiB with its line feed is served; one byte more is not.
    const size_t limit = 8 * 1024 * 1024;
    std::string fits = R"({"type":"ping","pad":")" + std::string(limit - 25, 'x') + "\"}";
    ASSERT_EQ(fits.size() + 1, limit);
    ASSERT_TRUE(c.send(fits));
    EXPECT_EQ(c.reply()["type"], "pong");
    std::string over = R"({"type":"ping","pad":")" + std::string(limit - 24, 'x') + "\"}";
    (void)c.send(over);
    EXPECT_FALSE(c.line(2000));
    EXPECT_TRUE(c.closed());

    LineClient utf(m_port);
    ASSERT_TRUE(utf.send("{\"type\":\"health\",\"nonce\":\"\xff\"}"));
    EXPECT_TRUE(utf.closed());
}

TEST_F(MeshHubTest, SubscribeCatchesUpThenStreamsEachRowOnce) {
    int64_t first = insert("alpha", "one");
    insert("beta", "not for alpha");
    insert("alpha", "two", "system");

    LineClient c(m_port);
    ASSERT_TRUE(c.send(R"({"type":"subscribe","session":"alpha","machine":"local","since_id":-7})"));
    auto subscribed = c.reply();
    ASSERT_EQ(subscribed["type"], "subscribed");
    std::string id = subscribed["stream_id"];
    EXPECT_EQ(id.rfind("s_1_", 0), 0u);
    EXPECT_EQ(id.size(), 4u + 8u);
    auto r1 = c.reply();
    EXPECT_EQ(r1["type"], "inbox_row");
    EXPECT_EQ(r1["row"]["id"], first);
    EXPECT_EQ(c.reply()["row"]["body"], "two");

    int64_t live = insert("alpha", "three");
    auto r3 = c.reply();
    EXPECT_EQ(r3["row"]["id"], live);
    EXPECT_EQ(r3["stream_id"], id);
    EXPECT_FALSE(c.line(300));  // nothing twice

    // A since_id beyond the head: a gap, then everything from the start.
    LineClient again(m_port);
    ASSERT_TRUE(again.send(R"({"type":"subscribe","session":"alpha","machine":"local","since_id":1000,"kinds":["message"]})"));
    EXPECT_EQ(again.reply()["type"], "subscribed");
    auto gap = again.reply();
    EXPECT_EQ(gap["type"], "gap");
    EXPECT_EQ(gap["since_id"], 0);
    EXPECT_EQ(again.reply()["row"]["body"], "one");
    EXPECT_EQ(again.reply()["row"]["body"], "three");  // the system row is filtered by kind
    ASSERT_TRUE(again.send(R"({"type":"unsubscribe","stream_id":"nobody"})"));
    EXPECT_EQ(again.reply()["type"], "ok");
    ASSERT_TRUE(again.send(R"({"type":"subscribe","session":"*","machine":"local"})"));
    auto second = again.reply();
    EXPECT_EQ(second["stream_id"].get<std::string>().rfind("s_2_", 0), 0u);
    ASSERT_TRUE(again.send(R"({"type":"transcript_subscribe","tmux_name":"alpha"})"));
    // Requests on one connection are served in order: the pong says the
    // transcript subscription is in place.
    ASSERT_TRUE(again.send(R"({"type":"ping"})"));
    for (int i = 0; i < 10 && again.reply().value("type", "") != "pong"; ++i) {
    }
    fanout_transcript_delta("alpha", "local", "event", "hello", 1.5);
    json delta;
    delta = again.reply();
    EXPECT_EQ(delta["seq"], 1);
    EXPECT_EQ(delta["entry"]["content"], "hello");
}

TEST_F(MeshHubTest, RowInsertedDuringReplayArrivesExactlyOnce) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(insert("busy", "row " + std::to_string(i)));
    LineClient c(m_port);
    ASSERT_TRUE(c.send(R"({"type":"subscribe","session":"busy","machine":"local"})"));
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) ids.push_back(insert("busy", "live " + std::to_string(i)));
    });
    EXPECT_EQ(c.reply()["type"], "subscribed");
    writer.join();
    std::vector<int64_t> seen;
    while (auto l = c.line(500)) seen.push_back(json::parse(*l)["row"]["id"]);
    EXPECT_EQ(seen, ids);
}

TEST_F(MeshHubTest, ClientThatNeverReadsIsDroppedAndOthersKeepTheirRows) {
    LineClient slow(m_port, 4096);  // subscribes and then never reads
    ASSERT_TRUE(slow.send(R"({"type":"subscribe","session":"flood","machine":"local"})"));
    LineClient reader(m_port);
    ASSERT_TRUE(reader.send(R"({"type":"subscribe","session":"flood","machine":"local"})"));
    ASSERT_EQ(reader.reply()["type"], "subscribed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Rows straight into the fan-out, as the inbox's insert hook hands them:
    // enough bytes to fill the slow client's socket and then its 256 places.
    agent_inbox::InboxEntry row;
    row.to_session = "flood";
    row.to_machine = "local";
    row.kind = "message";
    row.status = "unread";
    row.body = std::string(20000, 'b');
    // However much the kernel buffers for the slow socket, its outbox overflows
    // at last; the reader gets every row all the same.
    int sent = 0, got = 0;
    for (int i = 1; i <= 5000 && (i <= 1000 || detail::subscriber_count() > 1); ++i) {
        row.id = i;
        fanout_inbox_row(row);
        ++sent;
        if (reader.line()) ++got;
    }
    EXPECT_EQ(got, sent);
    // The slow client's subscription is gone once its outbox overflowed.
    for (int i = 0; i < 100 && detail::subscriber_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(detail::subscriber_count(), 1u);
}

TEST_F(MeshHubTest, ConnectionsBeyondTheCapAreClosedUnread) {
    std::vector<std::unique_ptr<LineClient>> open;
    for (size_t i = 0; i < kMaxConnections; ++i) {
        open.push_back(std::make_unique<LineClient>(m_port));
        ASSERT_TRUE(open.back()->connected());
    }
    // The last one admitted answers: all of them are being served.
    ASSERT_TRUE(open.back()->send(R"({"type":"ping"})"));
    EXPECT_EQ(open.back()->reply()["type"], "pong");
    LineClient refused(m_port);
    (void)refused.send(R"({"type":"ping"})");
    EXPECT_TRUE(refused.closed());
    open.clear();
    // Closed connections free their places.
    std::optional<Result<MeshResponse>> pong;
    for (int i = 0; i < 50; ++i) {
        pong = client_request(m_port, req("ping"));
        if (*pong) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(*pong);
}

TEST_F(MeshHubTest, WatchdogRebindsTheSamePortAfterStop) {
    stop();
    EXPECT_FALSE(client_request(m_port, req("ping")));
    watchdog_round();
    auto pong = client_request(m_port, req("ping"));
    ASSERT_TRUE(pong) << pong.error().message;
    EXPECT_EQ((*pong)["type"], "pong");
    EXPECT_EQ(port(), m_port);
}

TEST_F(MeshHubTest, WatchdogThreadRebindsOnItsOwn) {
    stop();
    detail::set_watchdog_period(std::chrono::milliseconds(200));
    std::optional<Result<MeshResponse>> pong;
    for (int i = 0; i < 50; ++i) {
        pong = client_request(m_port, req("ping"));
        if (*pong) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    detail::set_watchdog_period(std::chrono::hours(1));
    ASSERT_TRUE(*pong);
    EXPECT_EQ((**pong)["type"], "pong");
    EXPECT_TRUE(logged("mesh: watchdog restarted hub successfully"));
}

TEST_F(MeshHubTest, ClientReportsUnreadableAnswers) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t fake = ntohs(addr.sin_port);
    std::thread server([&] {
        for (const char* answer : {"not json\n", "{\"type\":\"pong\"}"}) {
            int c = ::accept(fd, nullptr, nullptr);
            char buf[256];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, answer, strlen(answer), 0);
            ::close(c);
        }
    });
    auto bad = client_request(fake, req("ping"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("mesh: parse response: ", 0), 0u);
    auto unterminated = client_request(fake, req("ping"));
    ASSERT_TRUE(unterminated) << unterminated.error().message;
    EXPECT_EQ((*unterminated)["type"], "pong");
    server.join();
    ::close(fd);
    auto refused = client_request(fake, req("ping"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("mesh: connect to 127.0.0.1:", 0), 0u);
}

agent_inbox::InboxEntry row_to(const std::string& session, int64_t id, const std::string& kind = "message",
                               std::optional<int64_t> session_id = std::nullopt) {
    agent_inbox::InboxEntry row;
    row.id = id;
    row.to_session = session;
    row.to_machine = "local";
    row.kind = kind;
    row.status = "unread";
    row.to_session_id = session_id;
    row.topic = "inbox." + session;
    return row;
}

std::vector<int64_t> drain(outbox::Receiver<MeshResponse>& rx) {
    std::vector<int64_t> ids;
    std::optional<MeshResponse> item;
    while (rx.try_recv(item) == outbox::RecvStatus::Item) {
        ids.push_back((*item)["row"]["id"]);
        item.reset();
    }
    return ids;
}

TEST(MeshFanout, EachSubscriberGetsOneCopyFilteredByKind) {
    auto both = register_inproc_subscriber("both", 7, "a", "local", std::nullopt);
    auto [dual_tx, dual_rx] = outbox::channel<MeshResponse>(256, false);
    auto dual = std::make_shared<Subscriber>(dual_tx);
    dual->stream_id = "dual";
    dual->session_id = 7;
    dual->session = "a";
    dual->machine = "local";
    register_subscriber_dual(dual);
    auto only_messages = register_inproc_subscriber("msgs", std::nullopt, "a", "local", std::vector<std::string>{"message"});
    auto topic = register_inproc_subscriber("topic", std::nullopt, "", "", std::vector<std::string>{"message"}, "inbox.*");
    auto everyone = register_inproc_subscriber("wild", std::nullopt, "*", "local", std::nullopt);

    fanout_inbox_row(row_to("a", 1, "message", 7));
    fanout_inbox_row(row_to("a", 2, "system"));  // no recipient id: follows the highest id whose subscriber has the name
    fanout_inbox_row(row_to("b", 3, "system"));

    EXPECT_EQ(drain(both), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(drain(dual_rx), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(drain(only_messages), (std::vector<int64_t>{1}));
    EXPECT_EQ(drain(topic), (std::vector<int64_t>{1, 2, 3}));  // topic subscribers are not filtered by kind
    EXPECT_EQ(drain(everyone), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(dual->last_inbox_id.load(), 2u);

    deregister_subscriber("dual");
    deregister_subscriber("both");
    fanout_inbox_row(row_to("a", 4, "message", 7));
    EXPECT_TRUE(drain(dual_rx).empty());
    EXPECT_EQ(detail::subscriber_count(), 3u);
}

TEST(MeshFanout, FullHoldBufferInvalidatesTheOutbox) {
    auto [tx, rx] = outbox::channel<MeshResponse>(256, true);
    auto s = std::make_shared<Subscriber>(tx);
    s->stream_id = "held";
    s->session = "h";
    s->machine = "local";
    s->hold.emplace();
    register_subscriber_dual(s);
    for (int i = 1; i <= 256; ++i) fanout_inbox_row(row_to("h", i));
    EXPECT_FALSE(tx.invalidation().is_invalid());
    fanout_inbox_row(row_to("h", 257));
    EXPECT_TRUE(tx.invalidation().is_invalid());
    EXPECT_EQ(s->hold->size(), 256u);
}

TEST(MeshFanout, TranscriptSequencesAndFocus) {
    fanout_transcript_delta("s", "m1", "event", "  \n ", 1);
    EXPECT_EQ(transcript_seq_head("s", std::nullopt), 0u);
    fanout_transcript_delta("s", "m1", "event", "a", 1);
    fanout_transcript_delta("s", "m1", "event", "b", 2);
    fanout_transcript_delta("s", "m2", "event", "c", 3);
    EXPECT_EQ(transcript_seq_head("s", std::string("m2")), 1u);
    EXPECT_EQ(transcript_seq_head("s", std::nullopt), 2u);

    set_local_transcript_focus("s", "m1", true);
    set_local_transcript_focus("t", "m1", true);
    set_local_transcript_focus("s", "m1", true);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(focused_transcript_sessions(), (Pairs{{"t", "m1"}, {"s", "m1"}}));
    set_local_transcript_focus("t", "m1", false);
    EXPECT_EQ(focused_transcript_sessions(), (Pairs{{"s", "m1"}}));
}

}  // namespace
}  // namespace brek::mesh
