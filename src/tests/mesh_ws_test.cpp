// The hub's WebSocket front door with real clients (the Python websockets
// library, and raw sockets where a client library would refuse to misbehave):
// admission and Origin checks, requests over text frames, the world feed's
// resume or snapshot, the inbox catch-up, and a stalled client closed alone.

#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"
#include "mesh_hub/ws.h"
#include "mesh_hub/ws_bytes.h"

#include "mesh_fixture.h"
#include "world/world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace brek::mesh {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A client following a plan of steps, printing each frame it receives on a
// line of its own ("STATUS n" for a refused upgrade, "CLOSED code reason"
// when the hub closes, "END" after the last step).
constexpr const char* kClient = R"PY(
import asyncio, json, os, sys, websockets

async def main():
    uri, plan = sys.argv[1], json.loads(sys.argv[2])
    try:
        async with websockets.connect(uri, max_size=None, max_queue=plan.get("max_queue", 32),
                                      origin=plan.get("origin"), ping_interval=None, compression=None,
                                      read_limit=plan.get("read_limit", 2**16)) as ws:
            for step in plan["steps"]:
                if "send" in step:
                    s = step["send"]
                    await ws.send(s if isinstance(s, str) else json.dumps(s))
                elif "binary" in step:
                    await ws.send(step["binary"].encode())
                elif "recv" in step:
                    for _ in range(step["recv"]):
                        print(await asyncio.wait_for(ws.recv(), step.get("timeout", 10)), flush=True)
                elif "quiet" in step:
                    try:
                        print("UNEXPECTED " + await asyncio.wait_for(ws.recv(), step["quiet"]), flush=True)
                    except asyncio.TimeoutError:
                        pass
                elif "ping" in step:
                    await asyncio.wait_for(await ws.ping(), 5)
                    print("PONG", flush=True)
                elif "mark" in step:
                    print("MARK " + step["mark"], flush=True)
                elif "wait_file" in step:
                    while not os.path.exists(step["wait_file"]):
                        await asyncio.sleep(0.02)
                elif "sleep" in step:
                    await asyncio.sleep(step["sleep"])
                elif "close" in step:
                    await ws.close(step["close"][0], step["close"][1])
                elif "recv_all" in step:
                    while True:
                        print(await asyncio.wait_for(ws.recv(), step["recv_all"]), flush=True)
            print("END", flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("STATUS %d" % e.status_code, flush=True)
    except websockets.exceptions.ConnectionClosed as e:
        print("CLOSED %s %s" % (e.code, e.reason), flush=True)
    except asyncio.TimeoutError:
        print("TIMEOUT", flush=True)

asyncio.run(main())
)PY";

// One client process; its lines are read as they come.
class PyClient {
public:
    PyClient(const std::string& script, std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                                    const_cast<char*>(script.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_fd = out[0];
    }
    ~PyClient() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_fd);
    }
    // The next line, or nothing at the end or after `ms`.
    std::optional<std::string> line(int ms = 15000) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_buffer.append(buf, size_t(n));
        }
    }
    json frame(int ms = 15000) {
        auto l = line(ms);
        if (!l || l->empty() || (*l)[0] != '{') return json{{"line", l.value_or("(none)")}};
        return json::parse(*l);
    }
    // Every line up to "END" (or the end of output).
    std::vector<std::string> rest(int ms = 15000) {
        std::vector<std::string> out;
        while (auto l = line(ms)) {
            out.push_back(*l);
            if (*l == "END" || l->starts_with("CLOSED") || l->starts_with("STATUS")) break;
        }
        return out;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

class MeshWsTest : public MeshHubTest {
protected:
    void SetUp() override {
        MeshHubTest::SetUp();
        auto ws = start_ws_listener(0);
        ASSERT_TRUE(ws) << ws.error().message;
        m_ws = ws_port();
        m_uri = "ws://127.0.0.1:" + std::to_string(m_ws) + "/";
    }
    std::unique_ptr<PyClient> client(json plan) {
        return std::make_unique<PyClient>(kClient, std::vector<std::string>{m_uri, plan.dump()});
    }
    std::string flag(const std::string& name) { return (home() / name).string(); }
    void raise(const std::string& path) { std::ofstream(path) << "1"; }
    // True once one of the parts was logged.
    bool wait_logged(std::initializer_list<std::string> parts, int ms = 15000) {
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
            for (const auto& part : parts)
                if (logged(part)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    uint16_t m_ws = 0;
    std::string m_uri;
};

TEST_F(MeshWsTest, RequestsOverTextFramesAndTheirOddities) {
    auto c = client({{"steps",
                      {{{"send", {{"type", "ping"}}}},
                       {{"recv", 1}},
                       {{"send", "{}"}},
                       {{"recv", 1}},
                       {{"send", "not json"}},
                       {{"recv", 1}},
                       {{"binary", "bytes"}},
                       {{"ping", true}},
                       {{"send", {{"type", "unsubscribe"}, {"stream_id", "nobody"}}}},
                       {{"recv", 1}},
                       {{"send", {{"type", "transcript_subscribe"}, {"tmux_name", "alpha"}}}},
                       {{"send", {{"type", "transcript_subscribe"}, {"tmux_name", "beta"}}}},
                       {{"recv", 2}},
                       {{"send", {{"type", "receipt"}, {"key", "k1"}, {"state", "seen"}}}},
                       {{"send", {{"type", "voice_set"}, {"id", "v"}}}},
                       {{"send", {{"type", "decision_answer"}, {"id", "d1"}, {"answer", "yes"}}}},
                       {{"recv", 3}},
                       {{"close", {1000, "bye"}}}}}});
    EXPECT_EQ(c->frame()["type"], "pong");
    auto empty = c->frame();
    EXPECT_EQ(empty["type"], "error");
    EXPECT_EQ(empty["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
    EXPECT_EQ(c->frame()["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
    EXPECT_EQ(c->line(), "PONG");  // the binary frame got no answer; a ping gets its pong
    EXPECT_EQ(c->frame()["type"], "ok");
    auto first = c->frame(), second = c->frame();
    EXPECT_EQ(first["type"], "transcript_subscribed");
    EXPECT_EQ(second["session"], "beta");
    EXPECT_EQ(c->frame(), (json{{"type", "receipt_ack"}, {"key", "k1"}, {"status", "failed"}}));
    EXPECT_EQ(c->frame(), (json{{"type", "voice_set_ack"}, {"id", "v"}, {"status", "unknown"}}));
    EXPECT_EQ(c->frame()["type"], "error");
    EXPECT_EQ(c->line(), "END");
    EXPECT_TRUE(wait_logged({"(peer sent close 1000 bye)"}));
    // Closing removed every subscription the connection made.
    EXPECT_EQ(detail::subscriber_count(), 0u);
}

TEST_F(MeshWsTest, OriginMustNameThisMachineAtThisPort) {
    const std::string port = std::to_string(m_ws);
    struct {
        std::string origin;
        std::string outcome;
    } cases[] = {
        {"http://LOCALHOST:" + port, "END"},
        {"http://127.0.0.1:" + port, "END"},
        {"http://localhost:1234", "STATUS 403"},
        {"https://evil.example:" + port, "STATUS 403"},
    };
    for (const auto& c : cases) {
        auto cl = client({{"origin", c.origin}, {"steps", json::array()}});
        EXPECT_EQ(cl->line(), c.outcome) << c.origin;
    }
    EXPECT_TRUE(logged("origin not allowed"));

    // Raw upgrades: a non-ASCII Origin, then frames no client library sends.
    const std::string raw = R"PY(
import base64, os, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
origin = os.fsencode(sys.argv[2])
req = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       b"Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)) + b"\r\nSec-WebSocket-Version: 13\r\n")
if origin:
    req += b"Origin: " + origin + b"\r\n"
s.sendall(req + b"\r\n")
head = b""
while b"\r\n\r\n" not in head:
    chunk = s.recv(4096)
    if not chunk: break
    head += chunk
print(head.split(b"\r\n")[0].decode(), head.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"), flush=True)
mode = sys.argv[3]
def frame(payload, masked=True):
    n = len(payload)
    hdr = bytes([0x81])
    mbit = 0x80 if masked else 0
    if n < 126: hdr += bytes([mbit | n])
    elif n < 65536: hdr += bytes([mbit | 126]) + struct.pack(">H", n)
    else: hdr += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not masked: return hdr + payload
    key = os.urandom(4)
    return hdr + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
try:
    if mode == "unmasked":
        s.sendall(frame(b'{"type":"ping"}', masked=False))
    elif mode == "huge":
        n = 9 * 1024 * 1024
        s.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n) + b"\0\0\0\0" + b"x" * 65536)
    elif mode == "split":
        f = frame(b'{"type":"ping"}') + frame(b'{"type":"ping"}')
        for i in range(0, len(f), 3):
            s.sendall(f[i:i+3])
    s.settimeout(10)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        got += chunk
        if mode == "split" and got.count(b"pong") == 2: break
    print("PONGS %d" % got.count(b"pong"), flush=True)
except Exception as e:
    print("ERR", e, flush=True)
)PY";
    auto run_raw = [&](const std::string& origin, const std::string& mode) {
        PyClient p(raw, {port, origin, mode});
        std::vector<std::string> out;
        while (auto l = p.line()) out.push_back(*l);
        return out;
    };
    auto refused = run_raw("http://local\xe9host:" + port, "none");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], "HTTP/1.1 403 Forbidden invalid origin");
    auto split = run_raw("", "split");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_EQ(split[1], "PONGS 2");  // frames dribbled in three bytes at a time are each answered
    auto unmasked = run_raw("", "unmasked");
    EXPECT_EQ(unmasked.back(), "PONGS 0");
    auto huge = run_raw("", "huge");
    EXPECT_EQ(huge.back(), "PONGS 0");
    EXPECT_TRUE(wait_logged({"(read error: "}));
}

TEST_F(MeshWsTest, HelloResumesWithTheMissedEventsOrASnapshot) {
    for (int i = 0; i < 5; ++i) world::emit("test_event", {{"i", i}});
    const uint64_t now = world::current_seq();
    const std::string epoch = world::epoch();
    auto hello = [&](const std::string& e, uint64_t seq) { return json{{"type", "hello"}, {"client_id", "t"}, {"epoch", e}, {"last_seq", seq}}; };

    // Up to date: one resume, then live events only, each once even after a second hello.
    const std::string go = flag("go");
    auto c = client({{"steps",
                      {{{"send", hello(epoch, now)}},
                       {{"recv", 1}},
                       {{"send", hello(epoch, now)}},
                       {{"recv", 1}},
                       {{"mark", "ready"}},
                       {{"wait_file", go}},
                       {{"recv", 2}},
                       {{"quiet", 0.3}}}}});
    auto r1 = c->frame();
    EXPECT_EQ(r1["type"], "world_resume");
    EXPECT_EQ(r1["seq"], now);
    EXPECT_TRUE(r1["hub"].is_null());
    EXPECT_EQ(c->frame()["type"], "world_resume");
    EXPECT_EQ(c->line(), "MARK ready");
    world::emit("live", {{"n", 1}});
    world::emit("live", {{"n", 2}});
    raise(go);
    auto e1 = c->frame(), e2 = c->frame();
    EXPECT_EQ(e1["type"], "world_event");
    EXPECT_EQ(e1["seq"], now + 1);
    EXPECT_EQ(e2["seq"], now + 2);
    EXPECT_EQ(e1["epoch"], epoch);
    EXPECT_EQ(c->line(), "END");

    // 128 missed events are replayed one by one; 129 make a snapshot; so do another epoch and a future number.
    for (int i = 0; i < 130; ++i) world::emit("burst", {{"i", i}});
    const uint64_t head = world::current_seq();
    struct {
        json request;
        std::string first;
        size_t events;
    } cases[] = {
        {hello(epoch, head - 128), "world_resume", 128},
        {hello(epoch, head - 129), "world_snapshot", 0},
        {hello("other-epoch", head), "world_snapshot", 0},
        {hello(epoch, head + 1), "world_snapshot", 0},
    };
    for (const auto& cs : cases) {
        auto cl = client({{"steps", {{{"send", cs.request}}, {{"recv", 1 + cs.events}}, {{"quiet", 0.3}}}}});
        auto first = cl->frame();
        EXPECT_EQ(first["type"], cs.first) << cs.request.dump();
        uint64_t seq = first["seq"];
        for (size_t i = 0; i < cs.events; ++i) {
            auto e = cl->frame();
            EXPECT_EQ(e["seq"], ++seq);
        }
        if (cs.first == "world_snapshot") {
            EXPECT_EQ(first["seq"], head);
            EXPECT_EQ(first["hands"], json::array());
            EXPECT_FALSE(first.contains("artifacts_url"));
        }
        EXPECT_EQ(cl->line(), "END") << cs.request.dump();
    }
}

TEST_F(MeshWsTest, SubscribeCatchesUpAroundTheOutboxAndThenStreams) {
    int64_t one = insert("alpha", "one");
    insert("alpha", "sys", "system");
    int64_t two = insert("alpha", "two");
    const std::string go = flag("go");
    auto c = client({{"steps",
                      {{{"send", {{"type", "subscribe"}, {"session", "alpha"}, {"machine", "local"}, {"since_id", 9999},
                                  {"kinds", {"message"}}}}},
                       {{"recv", 4}},
                       {{"mark", "ready"}},
                       {{"wait_file", go}},
                       {{"recv", 1}},
                       {{"quiet", 0.3}}}}});
    auto sub = c->frame();
    ASSERT_EQ(sub["type"], "subscribed");
    EXPECT_EQ(sub["stream_id"].get<std::string>().rfind("w_1_", 0), 0u);
    EXPECT_EQ(c->frame(), (json{{"type", "gap"}, {"stream_id", sub["stream_id"]}, {"since_id", 0}}));
    EXPECT_EQ(c->frame()["row"]["id"], one);
    EXPECT_EQ(c->frame()["row"]["id"], two);
    EXPECT_EQ(c->line(), "MARK ready");
    int64_t three = insert("alpha", "three");
    raise(go);
    EXPECT_EQ(c->frame()["row"]["id"], three);
    EXPECT_EQ(c->line(), "END");
}

TEST_F(MeshWsTest, StalledClientIsClosedAloneWhileOthersKeepUp) {
    const std::string go = flag("go");
    // A client that says hello and then stops reading; its socket buffers are small.
    auto stalled = client({{"max_queue", 1},
                           {"read_limit", 1024},
                           {"steps", {{{"send", {{"type", "hello"}, {"epoch", "x"}}}}, {{"recv", 1}}, {{"mark", "ready"}}, {{"sleep", 60}}}}});
    EXPECT_EQ(stalled->frame()["type"], "world_snapshot");
    EXPECT_EQ(stalled->line(), "MARK ready");
    // The flood goes on until the stalled client's queue overflows, however much
    // the kernel's socket buffers hold on this machine (capped well above any).
    constexpr int kMost = 4000;
    auto reader = client({{"steps",
                           {{{"send", {{"type", "hello"}, {"epoch", world::epoch()}, {"last_seq", world::current_seq()}}}},
                            {{"recv", 1}},
                            {{"mark", "ready"}},
                            {{"wait_file", go}},
                            {{"recv", kMost}}}}});
    EXPECT_EQ(reader->frame()["type"], "world_resume");
    EXPECT_EQ(reader->line(), "MARK ready");
    ASSERT_EQ(::brek::mesh::detail::world_sub_count(), 2u);
    raise(go);
    const std::string big(16 * 1024, 'z');
    std::atomic<int> got{0}, sent{0};
    std::atomic<bool> done{false};
    std::thread emitter([&] {
        // Never more than 128 ahead of the reader, however loaded the machine: only the stalled one falls behind.
        // It stops once the stalled one's queue overflowed and the world feed let it go.
        for (int i = 0; i < kMost && ::brek::mesh::detail::world_sub_count() > 1; ++i) {
            while (i - got.load() > 128) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            world::emit("flood", {{"i", i}, {"pad", big}});
            ++sent;
        }
        done = true;
    });
    for (;;) {
        const bool finished = done.load();  // read before `sent`: nothing is emitted after it turns true
        if (got.load() >= sent.load()) {
            if (finished) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto f = reader->frame();
        if (f["type"] != "world_event") {
            ADD_FAILURE() << "the reader fell out: " << f.dump().substr(0, 200);
            break;
        }
        ++got;
    }
    emitter.join();
    EXPECT_EQ(got, sent);
    EXPECT_LT(sent, kMost);
    EXPECT_TRUE(wait_logged({"(send queue over 256 frames)"}));
}

TEST(MeshWsBytes, FrameTypesAndTheMinuteReport) {
    using ws_bytes::frame_type;
    EXPECT_EQ(frame_type(R"({"type":"pong"})"), "pong");
    EXPECT_EQ(frame_type(R"( {"type":"pong"})"), "?");
    EXPECT_EQ(frame_type(R"({"kind":"pong"})"), "?");
    EXPECT_EQ(frame_type(R"({"type":")" + std::string(40, 'a') + "\"}"), std::string(40, 'a'));
    EXPECT_EQ(frame_type(R"({"type":")" + std::string(41, 'a') + "\"}"), "?");
    EXPECT_EQ(frame_type(R"({"type":"")"), "");

    auto t0 = Clock::now();
    ws_bytes::TypeBytes bytes(t0);
    for (char c = 'a'; c <= 'i'; ++c) bytes.add(std::string(R"({"type":")") + c + "\"}");  // nine types of 12 bytes
    bytes.add(R"({"type":"b"})");
    EXPECT_FALSE(bytes.report(t0 + std::chrono::milliseconds(59'900), "p", 8));
    auto line = bytes.report(t0 + std::chrono::seconds(60), "p", 8);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "mesh-ws bytes p 60s: total=120 (0.0 kbps) b=24/2 a=12/1 c=12/1 d=12/1 e=12/1 f=12/1 g=12/1 h=12/1");
    EXPECT_EQ(*bytes.report(t0 + std::chrono::seconds(120), "p", 8), "mesh-ws bytes p 60s: total=0 (0.0 kbps) ");
}

}  // namespace
}  // namespace brek::mesh
