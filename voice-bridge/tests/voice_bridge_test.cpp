#include "bridge/bridge.h"
#include "floor/floor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace brek::voice_bridge {
namespace {

using json = nlohmann::json;

TEST(FloorOwner, ReadsIdsGateAndNames) {
    struct Case {
        const char* text;
        floor::FloorOwner::Kind kind;
        int64_t id;
        const char* as_string;
    };
    using K = floor::FloorOwner::Kind;
    const Case cases[] = {
        {" id:42 ", K::Id, 42, "id:42"},   {"id:-3", K::Id, -3, "id:-3"},     {"id:+7", K::Id, 7, "id:7"},
        {"id:42x", K::Name, 0, "id:42x"},  {"id:", K::Name, 0, "id:"},        {"id: 42", K::Name, 0, "id: 42"},
        {"id:+", K::Name, 0, "id:+"},      {"id:99999999999999999999", K::Name, 0, "id:99999999999999999999"},
        {"brek-gate@studio", K::GateListener, 0, "brek-gate"}, {"brek-gateway", K::Name, 0, "brek-gateway"},
    };
    for (const auto& c : cases) {
        const auto owner = floor::FloorOwner::parse(c.text);
        EXPECT_EQ(owner.kind, c.kind) << c.text;
        EXPECT_EQ(owner.id, c.id) << c.text;
        EXPECT_EQ(owner.as_string(), c.as_string) << c.text;
    }
    EXPECT_TRUE(floor::same_owner("id:007", "id:7"));
    EXPECT_TRUE(floor::same_owner("brek-gate", "brek-gate@mini"));
    EXPECT_FALSE(floor::same_owner("Studio", "studio"));
    EXPECT_FALSE(floor::same_owner("id:7", "7"));
}

TEST(FloorOwner, OwnerReferencesAndQualifiedIds) {
    EXPECT_TRUE(floor::is_owner_ref("studio/$3@1700000000"));
    EXPECT_FALSE(floor::is_owner_ref("/x@y"));
    EXPECT_FALSE(floor::is_owner_ref("id:3/a@b"));
    EXPECT_FALSE(floor::is_owner_ref("studio@x/y"));
    EXPECT_EQ(floor::ref_machine("studio/$3@1"), "studio");
    auto q = floor::parse_qualified_id(" mini/id:12 ");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first, "mini");
    EXPECT_EQ(q->second, 12);
    EXPECT_FALSE(floor::parse_qualified_id("/id:12"));
    EXPECT_FALSE(floor::parse_qualified_id("mini/id:x"));
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Options options;
        options.machine_name = "studio";
        options.host.voice_open = [this](const std::string& owner) {
            opened.push_back(owner);
            if (bridge) bridge->open_session(owner, "Mac", false);
            return true;
        };
        options.host.owner_to_ref = [](const std::string& owner) -> std::optional<std::string> {
            if (owner == "id:5") return "studio/$5@1700000000";
            return std::nullopt;
        };
        auto started = Bridge::start(std::move(options));
        ASSERT_TRUE(started) << started.error().message;
        bridge = std::move(*started);
    }

    std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
        http_server::Request r;
        r.method = method;
        r.target = path;
        if (!body.is_null()) r.body = body.dump();
        auto out = bridge->handle(r);
        return {out.status, json::parse(out.body, nullptr, false)};
    }

    std::unique_ptr<Bridge> bridge;
    std::vector<std::string> opened;
};

TEST_F(BridgeTest, StartOpensThroughTheHostAndEndReleasesTheCallersFloor) {
    auto [st, idle] = call("GET", "/session");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(idle, (json{{"active", false}, {"target", "operator"}}));

    auto [s1, opening] = call("POST", "/session/start", {{"owner", " id:5 "}});
    EXPECT_EQ(s1, 200);
    EXPECT_EQ(opening["status"], "opening");
    EXPECT_EQ(opening["owner"], "id:5");
    EXPECT_TRUE(opening["handed_off_from"].is_null());
    EXPECT_EQ(opened, std::vector<std::string>{"id:5"});

    auto [s2, live] = call("GET", "/session");
    EXPECT_EQ(live["active"], true);
    EXPECT_EQ(live["owner"], "id:5");
    EXPECT_EQ(live["peer"], "connecting");

    // Someone else's start hands the session without live media off.
    auto [s3, handed] = call("POST", "/session/start", {{"owner", "id:6"}});
    EXPECT_EQ(handed["handed_off_from"], "id:5");

    bridge->set_mode(true);
    bridge->grant("id:6");
    auto [s4, refused] = call("POST", "/session/end", {{"owner", "id:9"}});
    EXPECT_EQ(s4, 403);
    EXPECT_EQ(refused["status"], "not_owner");
    EXPECT_EQ(refused["owner"], "id:6");

    auto [s5, ended] = call("POST", "/session/end", {{"owner", "id:006"}});
    EXPECT_EQ(s5, 200);
    EXPECT_EQ(ended, (json{{"status", "ended"}, {"owner", "id:6"}, {"forced", false}, {"by_floor_holder", false},
                           {"floor_next", nullptr}}));
    auto [s6, floor] = call("GET", "/floor");
    EXPECT_TRUE(floor["owner"].is_null());
    auto [s7, none] = call("POST", "/session/end", {{"owner", "id:6"}});
    EXPECT_EQ(none, (json{{"status", "no_session"}}));
}

TEST_F(BridgeTest, ForcedEndOfAnotherOwnersChannel) {
    bridge->open_session("id:5");
    auto [st, out] = call("POST", "/session/end", {{"owner", "id:8"}, {"force", true}});
    EXPECT_EQ(st, 200);
    EXPECT_EQ(out["forced"], true);
    EXPECT_EQ(call("GET", "/session").second["active"], false);
}

TEST_F(BridgeTest, StartAnswersRemoteAndAlreadyOpenWithoutTouchingTheSession) {
    bridge->set_voice_machine("mini");
    auto [s1, remote] = call("POST", "/session/start", {{"owner", "id:5"}});
    EXPECT_EQ(remote, (json{{"status", "remote"}, {"voice_machine", "mini"}}));
    EXPECT_TRUE(opened.empty());
    // This Mac's own name (any case) is not another Mac.
    bridge->set_voice_machine("Studio");
    const std::string id = bridge->open_session("id:5", "Mac", true);
    auto [s2, open] = call("POST", "/session/start", {{"owner", "id:5"}});
    EXPECT_EQ(open, (json{{"status", "already_open"}, {"owner", "id:5"}, {"session_id", id}}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(BridgeTest, SpeakPlaysOnlyForTheHolder) {
    auto [s0, off] = call("POST", "/speak", {{"owner", "id:5"}, {"text", "hi"}, {"origin", nullptr}});
    EXPECT_EQ(s0, 409);
    EXPECT_EQ(off["status"], "voice_mode_off");

    bridge->set_mode(true);
    bridge->grant("id:5");
    auto [s1, other] = call("POST", "/speak", {{"owner", "id:6"}, {"text", "hi"}, {"origin", nullptr}});
    EXPECT_EQ(s1, 409);
    EXPECT_EQ(other["status"], "no_floor");
    EXPECT_TRUE(other["hint"].is_string());

    auto [s2, ok] = call("POST", "/speak", {{"owner", "id:5"}, {"text", "hello"}, {"origin", "mini/id:3"}});
    EXPECT_EQ(s2, 200);
    EXPECT_EQ(ok, (json{{"status", "speaking"}}));
    auto spoken = bridge->spoken();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].text, "hello");
    EXPECT_EQ(spoken[0].origin, "mini/id:3");

    auto [s3, floor] = call("GET", "/floor");
    EXPECT_EQ(floor["mode"], true);
    EXPECT_EQ(floor["owner"], "id:5");
    EXPECT_EQ(floor["owner_ref"], "studio/$5@1700000000");
}

TEST_F(BridgeTest, FloorReleaseOnlyByTheHolder) {
    bridge->set_mode(true);
    bridge->grant("id:5");
    EXPECT_EQ(call("POST", "/floor/release", {{"owner", "id:6"}}).second["status"], "not_owner");
    auto [st, out] = call("POST", "/floor/release", {{"owner", "id:5"}});
    EXPECT_EQ(out, (json{{"status", "released"}, {"next", nullptr}, {"floor_owner", nullptr}, {"queue_len", 0}}));
}

TEST_F(BridgeTest, BadBodiesAreRefusedWholeAndChangeNothing) {
    bridge->set_mode(true);
    bridge->grant("id:5");
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"/speak", R"({"owner":"id:5","text":42})", 422},
        {"/speak", R"({"text":"x"})", 422},
        {"/speak", "not json", 400},
        {"/floor/release", R"(["id:5"])", 422},
        {"/session/end", R"({"owner":"id:5","force":"yes"})", 422},
        {"/session/start", R"({"owner":null})", 422},
    };
    for (const auto& c : cases) {
        http_server::Request r;
        r.method = "POST";
        r.target = c.path;
        r.body = c.body;
        EXPECT_EQ(bridge->handle(r).status, c.status) << c.path << " " << c.body;
    }
    EXPECT_TRUE(bridge->spoken().empty());
    EXPECT_EQ(call("GET", "/floor").second["owner"], "id:5");
    EXPECT_EQ(call("GET", "/nowhere").first, 404);
}

TEST_F(BridgeTest, ServesThisUserOverLoopback) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bridge->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find(R"({"active":false,"target":"operator"})"), std::string::npos) << reply;
}

}  // namespace
}  // namespace brek::voice_bridge
