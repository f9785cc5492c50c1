// The hub's wire format: requests and responses decoded and encoded exactly,
// with their presences, defaults and refusals.

#include "agent_inbox/agent_inbox.h"
#include "mesh_wire/mesh_wire.h"

#include <gtest/gtest.h>

namespace brek::mesh {
namespace {

struct DecodeCase {
    const char* text;
    const char* error_part;  // nullptr: decodes
};

TEST(MeshWire, RequestsDecodeOrFailWithTheFirstProblem) {
    const DecodeCase cases[] = {
        {R"({"type":"ping"})", nullptr},
        {R"({"type":"ping","x":1})", nullptr},
        {R"({"session":"a","machine":"b","type":"register"})", nullptr},
        {R"({"type":"register","session":"a","machine":"b","role":"manager"})", nullptr},
        {R"({"type":"register","session":"a","machine":"b","role":"boss"})", "`engineer` or `manager`"},
        {R"({"type":"register","session":"a","machine":"b","role":1})", "invalid type"},
        {R"({"type":"register","session":"a","machine":"b","project":null})", "invalid type: null"},
        {R"({"type":"register","session":"a","session":"b","machine":"b"})", "duplicate"},
        {R"({"type":"send","from":"a","to":"b","to_id":null,"text":"hi"})", nullptr},
        {R"({"type":"send","from":"a","to":"b"})", "missing field `text`"},
        {R"({"type":"terminal_resize","session_id":"t","cols":70000,"rows":24})", "invalid value"},
        {R"({"type":"terminal_resize","session_id":"t","cols":80,"rows":24})", nullptr},
        {R"({"type":"hub_set","host":"h","set_at_ms":1700000000000})", nullptr},
        {R"({"type":"hub_set","host":"h","set_at_ms":"1700000000000"})", "invalid type"},
        {R"({"type":"interrupt","session_id":"12"})", "invalid type"},
        {R"({"type":"terminal_attach","session_id":12})", "invalid type"},
        {R"({"type":"preview_fetch","preview_id":"p","offset":-1})", "invalid value"},
        {R"({"type":"send","from":"a","to":"b","text":"x","from_id":1.5})", "invalid type"},
        {R"({"type":"send","from":"a","to":"b","text":"x","from_id":9223372036854775808})", "invalid value"},
        {R"({"type":"clipboard_set","formats":[{"uti":"t","data_b64":"AA=="}]})", nullptr},
        {R"({"type":"clipboard_set","formats":[{"uti":"t"}]})", "missing field `data_b64`"},
        {R"({"type":"launch"})", "unknown variant `launch`"},
        {R"({"session":"a"})", "missing field `type`"},
        {R"([1,2])", "invalid type"},
        {R"({)", ""},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.text);
        if (!c.error_part) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << ": " << r.error().message;
        }
    }
}

TEST(MeshWire, UnknownTagListsAllThirtyOneTags) {
    auto r = decode_request(R"({"type":"nope"})");
    ASSERT_FALSE(r);
    ASSERT_EQ(request_tags().size(), 31u);
    for (const auto& tag : request_tags()) EXPECT_NE(r.error().message.find("`" + tag + "`"), std::string::npos) << tag;
}

TEST(MeshWire, DefaultsAndOptionalsAreFilledAndEncodedInCatalogueOrder) {
    auto reg = decode_request(R"({"machine":"m","session":"s","type":"register"})");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->text("project"), "");
    EXPECT_EQ(reg->role("role"), MeshRole::Engineer);
    EXPECT_EQ(*encode_request(*reg),
              R"({"type":"register","session":"s","machine":"m","project":"","project_path":"","role":"engineer"})");

    auto send = decode_request(R"({"type":"send","text":"hi","to":"b","from":"a","from_id":3})");
    ASSERT_TRUE(send);
    EXPECT_FALSE(send->opt_text("from_machine"));
    EXPECT_EQ(send->opt_integer("from_id"), 3);
    auto text = encode_request(*send);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"send","from":"a","from_machine":null,"from_id":3,"to":"b","to_machine":null,)"
                     R"("to_id":null,"text":"hi","message_id":null})");
    auto again = decode_request(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->members, send->members);

    EXPECT_EQ(*encode_request(*decode_request(R"({"type":"list_nodes","junk":true})")), R"({"type":"list_nodes"})");
    EXPECT_EQ(role_from_str("Manager"), MeshRole::Engineer);
}

TEST(MeshWire, ResponsesEncodeWithNullAndOmitMarks) {
    EXPECT_EQ(*encode_response(reply::pong()), R"({"type":"pong"})");
    EXPECT_EQ(*encode_response(reply::ok()), R"({"type":"ok"})");

    MeshResponse notice = {{"type", "notify_event"}, {"stream_id", "s"}, {"from", "a"}, {"session", "b"},
                           {"kind", "k"},            {"title", "t"},     {"body", ""}};
    EXPECT_EQ(*encode_response(notice), R"({"type":"notify_event","stream_id":"s","from":"a","from_machine":null,)"
                                        R"("session":"b","machine":null,"session_id":null,"kind":"k","title":"t",)"
                                        R"("body":"","identifier":null,"subtitle":null})");

    MeshResponse cues = {{"type", "voice_cues"}, {"voice", "v"}};
    EXPECT_EQ(*encode_response(cues), R"({"type":"voice_cues","voice":"v","sha":null})");

    MeshResponse page = {{"type", "transcript_page"}, {"session", "s"}, {"machine", "m"},
                         {"entries", Json::array()},  {"has_more", false}};
    EXPECT_EQ(*encode_response(page),
              R"({"type":"transcript_page","session":"s","machine":"m","entries":[],"has_more":false,"next_before_ts":null})");

    MeshResponse receipt = {{"type", "delivery_receipt"}, {"state", "queued"}, {"inbox_id", 4}, {"to", "b"}};
    EXPECT_EQ(*encode_response(receipt),
              R"({"type":"delivery_receipt","to":"b","inbox_id":4,"job_id":null,"state":"queued"})");

    auto delta = reply::transcript_delta("s", "m", std::nullopt, 1, "event", std::nan(""), "x");
    EXPECT_EQ(*encode_response(delta), R"({"type":"transcript_delta","session":"s","machine":"m","session_id":null,)"
                                       R"("seq":1,"entry":{"source":"event","timestamp":null,"content":"x"}})");

    EXPECT_FALSE(encode_response(MeshResponse{{"type", "nonsense"}}));
    EXPECT_FALSE(encode_response(MeshResponse{{"type", "error"}, {"message", 5}}));
    EXPECT_FALSE(encode_response(MeshResponse{{"type", "error"}, {"message", "\xff"}}));
}

TEST(MeshWire, ResponsesDecodeByTheReadingRules) {
    EXPECT_TRUE(decode_response(R"({"type":"ok","extra":1})"));
    EXPECT_TRUE(decode_response(R"({"type":"delivery_receipt","to":"b","inbox_id":4,"state":"queued"})"));
    EXPECT_FALSE(decode_response(R"({"type":"registered"})"));
    EXPECT_FALSE(decode_response(R"({"type":"registered","session":"a","session":"b"})"));
    EXPECT_FALSE(decode_response(R"({"type":"registered","session":5})"));
    EXPECT_FALSE(decode_response(""));

    auto nodes = decode_response(
        R"({"type":"node_list","nodes":[{"session":"s","machine":"m","project":"","registered_at":1,"last_seen":2}]})");
    ASSERT_TRUE(nodes) << nodes.error().message;
    EXPECT_EQ((*nodes)["nodes"][0]["role"], "engineer");
    EXPECT_EQ((*nodes)["nodes"][0]["id"], 0);

    agent_inbox::InboxEntry row;
    row.id = 7;
    row.from_session = "a";
    row.to_session = "b";
    row.body = "hello";
    row.kind = "message";
    row.status = "unread";
    auto text = encode_response(reply::inbox_row("s_1_00000000", row));
    ASSERT_TRUE(text) << text.error().message;
    auto back = decode_response(*text);
    ASSERT_TRUE(back) << back.error().message;
    auto entry = agent_inbox::entry_from_json(nlohmann::json::parse((*back)["row"].dump()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, row);
}

}  // namespace
}  // namespace brek::mesh
