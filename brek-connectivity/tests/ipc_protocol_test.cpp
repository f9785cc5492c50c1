#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace brek;
using json = nlohmann::json;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

process::Deadline soon() { return process::Deadline::after(std::chrono::seconds(5)); }

std::string request_text(std::string_view operation) {
    return R"({"version":1,"id":"r1","deadline_ms":99,"operation":)" + std::string(operation) + "}";
}

}  // namespace

TEST(IpcFrames, LargestBodyPassesAndOneMoreByteIsRefusedOnBothSides) {
    Pair p;
    const std::string largest(ipc::kMaxFrameBytes, 'x');
    std::thread writer([&] { EXPECT_TRUE(ipc::send_frame(p.a, largest, soon())); });
    auto got = ipc::receive_frame(p.b, soon());
    writer.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), ipc::kMaxFrameBytes);

    EXPECT_EQ(ipc::send_frame(p.a, std::string(ipc::kMaxFrameBytes + 1, 'x'), soon()).error().message,
              "IPC frame exceeds size limit");

    // A reader refuses a prefix above the limit, or of zero, before reading a body.
    for (uint32_t len : {uint32_t(ipc::kMaxFrameBytes + 1), 0u}) {
        const unsigned char prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        ASSERT_EQ(::write(p.a, prefix, 4), 4);
        EXPECT_EQ(ipc::receive_frame(p.b, soon()).error().message, "invalid IPC frame size");
    }
}

TEST(IpcFrames, ClosedMidPrefixAndSilentPeer) {
    {
        Pair p;
        ASSERT_EQ(::write(p.a, "\0\0", 2), 2);
        ::close(p.a);
        p.a = -1;
        EXPECT_EQ(ipc::receive_frame(p.b, soon()).error().message, "IPC connection closed");
    }
    Pair p;
    auto quiet = ipc::receive_frame(p.b, process::Deadline::after(std::chrono::milliseconds(50)));
    ASSERT_FALSE(quiet);
    EXPECT_NE(quiet.error().message.find("deadline"), std::string::npos);
}

TEST(IpcRecords, ExecuteDefaultsAndCanonicalForm) {
    auto req = ipc::decode_request(request_text(R"({"argv":["ls"],"machine_id":"m","type":"execute"})"));
    ASSERT_TRUE(req) << req.error().message;
    const auto& ex = std::get<ipc::op::Execute>(req->operation);
    EXPECT_EQ(ex.stdin_base64, "");
    EXPECT_FALSE(ex.cwd);
    EXPECT_FALSE(ex.expected_revision);
    EXPECT_FALSE(ex.read_only);
    EXPECT_EQ(ipc::encode_operation(req->operation).value(),
              R"({"type":"execute","machine_id":"m","argv":["ls"],"stdin":"","cwd":null,"expected_revision":null})");
    EXPECT_EQ(ipc::encode_request(*req).value(),
              R"({"version":1,"id":"r1","deadline_ms":99,"operation":{"type":"execute","machine_id":"m","argv":["ls"],)"
              R"("stdin":"","cwd":null,"expected_revision":null}})");

    ipc::op::Execute ro = ex;
    ro.read_only = true;
    ro.argv = {"printf", "a/\xc3\xa9\"\n"};
    EXPECT_EQ(ipc::encode_operation(ro).value(),
              R"({"type":"execute","machine_id":"m","argv":["printf","a/)"
              "\xc3\xa9"
              R"(\"\n"],"stdin":"","cwd":null,"expected_revision":null,"read_only":true})");
    ro.argv = {"bad\xff"};
    EXPECT_FALSE(ipc::encode_operation(ro));

    // Every operation written reads back to the same canonical text.
    const std::vector<std::string> samples = {
        R"({"type":"health"})",
        R"({"type":"probe_tmux","service_epoch":"e","machine_id":"m","expected_revision":"r","spec":{"executable":null,"socket_name":"brek"}})",
        R"({"type":"acquire_lease","service_epoch":"e","lease_id":"l","machine_id":"m","expected_revision":"r","ttl_ms":30000})",
        R"({"type":"forward","machine_id":"m","local_port":80,"remote_port":65535})",
        R"({"type":"cancel","request_id":"x"})",
        R"({"type":"receipt","job_id":18446744073709551615})",
    };
    for (const auto& text : samples) {
        auto op = ipc::decode_operation(json::parse(text));
        ASSERT_TRUE(op) << text << ": " << op.error().message;
        EXPECT_EQ(ipc::encode_operation(*op).value(), text);
    }
}

TEST(IpcRecords, UndecodableRequests) {
    struct Case {
        std::string text;
        std::string why;
    };
    const std::vector<Case> cases = {
        {request_text(R"({"type":"execute_local","machine_id":"local","argv":[],"context":{"cwd_base64":"Lw==","environment_base64":[]}})"),
         "execute_local without stdin"},
        {request_text(R"({"type":"forward","machine_id":"m","local_port":65536,"remote_port":1})"), "port out of range"},
        {request_text(R"({"type":"renew_lease","service_epoch":"e","lease_id":"l","ttl_ms":-1})"), "negative ttl"},
        {request_text(R"({"type":"teleport"})"), "unknown operation"},
        {request_text(R"({"machine_id":"m"})"), "no type"},
        {request_text(R"({"type":"probe","machine_id":7})"), "wrong member type"},
        {R"({"version":1,"version":1,"id":"r","deadline_ms":1,"operation":{"type":"health"}})", "duplicate member"},
        {R"({"version":1,"id":"r","deadline_ms":1,"operation":{"type":"health","type":"health"}})", "nested duplicate"},
        {R"({"version":1,"id":"r","operation":{"type":"health"}})", "no deadline"},
        {R"({"version":1.5,"id":"r","deadline_ms":1,"operation":{"type":"health"}})", "fractional version"},
        {"not json", "not JSON"},
        {"[1,2]", "not an object"},
    };
    for (const auto& c : cases) EXPECT_FALSE(ipc::decode_request(c.text)) << c.why;

    // A frame nested without end is refused by its depth, before any tree is built.
    std::string deep = R"({"version":1,"id":"r","deadline_ms":1,"operation":{"type":"health","x":)";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
    auto refused = ipc::decode_request(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "JSON nesting exceeds depth limit of 256");

    auto extra = ipc::decode_request(request_text(R"({"type":"probe_tmux","service_epoch":"e","machine_id":"m","expected_revision":"r"})"));
    ASSERT_TRUE(extra) << extra.error().message;
    EXPECT_EQ(std::get<ipc::op::ProbeTmux>(extra->operation).spec.socket_name, "brek");
    EXPECT_TRUE(ipc::decode_request(R"({"future":true,"version":1,"id":"r","deadline_ms":1,"operation":{"type":"health"}})"));
}

TEST(IpcRecords, ResponsesTurnIntoResults) {
    auto both_null = ipc::decode_response(R"({"version":1,"id":"a","result":null,"error":null})");
    ASSERT_TRUE(both_null);
    EXPECT_EQ(std::move(*both_null).into_result().error().message, "empty service response");
    auto err = ipc::decode_response(R"({"version":1,"id":"a","result":{"x":1},"error":"nope"})");
    ASSERT_TRUE(err);
    EXPECT_EQ(std::move(*err).into_result().error().message, "nope [request a]");
    EXPECT_EQ(ipc::encode_response(ipc::Response::ok("a", json{{"z", 1}, {"a", 2}})).value(),
              R"({"version":1,"id":"a","result":{"a":2,"z":1},"error":null})");
    EXPECT_FALSE(ipc::decode_response(R"({"id":"a"})"));
}

TEST(IpcRecords, TimeIdsAndOutput) {
    EXPECT_EQ(ipc::remaining(ipc::now_ms() + 7200000).value(), std::chrono::milliseconds(3600000));
    EXPECT_EQ(ipc::remaining(ipc::now_ms()).error().message, "request deadline exceeded");

    const auto a = ipc::fresh_id();
    const auto b = ipc::fresh_id();
    const auto last = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1), nullptr, 16); };
    EXPECT_EQ(last(b), last(a) + 1);
    EXPECT_TRUE(a.starts_with(std::to_string(::getpid()) + "-"));
    const auto op = ipc::operation_id();
    EXPECT_TRUE(op.starts_with("op1:"));

    process::Output exited{"", "", 3 << 8};
    EXPECT_EQ(ipc::output_json(exited).dump(), R"({"code":3,"status_raw":768,"stderr":"","stdout":""})");
    process::Output killed{"hi", "", 9};
    EXPECT_EQ(ipc::output_json(killed).dump(), R"({"code":-1,"status_raw":9,"stderr":"","stdout":"aGk="})");
}
