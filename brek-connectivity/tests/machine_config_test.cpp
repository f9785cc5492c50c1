#include "base/json.h"
#include "ipc/wire.h"
#include "supervisor/helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace brek::supervisor;
using nlohmann::json;

TEST(MachineConfig, RevisionHashesTheFixedCompactForm) {
    MachineConfig local;
    local.id = "local";
    local.local = true;
    const std::string expected =
        R"({"id":"local","local":true,"user":"","endpoints":[],"identity_file":null,"known_hosts":null,"host_key_alias":null,"machine_uuid":""})";
    EXPECT_EQ(to_compact_json(local), expected);
    EXPECT_EQ(expected.size(), 132u);
    EXPECT_EQ(local.revision().size(), 64u);
    auto with_empty = local;
    with_empty.identity_file = "";
    EXPECT_NE(with_empty.revision(), local.revision());
    MachineConfig esc;
    esc.id = "a\"b\\c/\x01\té";
    EXPECT_EQ(to_compact_json(esc).substr(0, 26), "{\"id\":\"a\\\"b\\\\c/\\u0001\\té\"");
}

TEST(MachineConfig, ValidateRules) {
    auto base = [] {
        MachineConfig c;
        c.id = "m";
        c.user = "u";
        c.endpoints = {{"h", 22}};
        return c;
    };
    struct Case {
        std::function<void(MachineConfig&)> edit;
        const char* error;  // nullptr: valid
    } cases[] = {
        {[](MachineConfig&) {}, nullptr},
        {[](MachineConfig& c) { c.id = std::string(128, 'a'); }, nullptr},
        {[](MachineConfig& c) { c.id = std::string(129, 'a'); }, "machine ID must contain 1..128 bytes"},
        {[](MachineConfig& c) { c.id = "a b"; }, "machine ID must contain 1..128 bytes"},
        {[](MachineConfig& c) { c.id = "a\u00a0b"; }, "machine ID must contain 1..128 bytes"},
        {[](MachineConfig& c) { c.id = "local"; }, "reserved local identity cannot target SSH"},
        {[](MachineConfig& c) { c.id = "Local"; }, nullptr},
        {[](MachineConfig& c) { c.endpoints.clear(); }, "SSH user and endpoints are required"},
        {[](MachineConfig& c) { c.user = "-oProxy"; }, "invalid SSH user"},
        {[](MachineConfig& c) { c.endpoints.assign(9, {"h", 22}); },
         "at most eight verified/configured endpoints are supported"},
        {[](MachineConfig& c) { c.endpoints = {{std::string(253, 'h'), 22}}; }, nullptr},
        {[](MachineConfig& c) { c.endpoints = {{std::string(254, 'h'), 22}}; }, "invalid SSH endpoint"},
        {[](MachineConfig& c) { c.endpoints = {{"-oProxyCommand=x", 22}}; }, "invalid SSH endpoint"},
        {[](MachineConfig& c) { c.endpoints = {{"h", 0}}; }, "invalid SSH endpoint"},
        {[](MachineConfig& c) { c.machine_uuid = "a b"; }, "invalid machine UUID"},
        {[](MachineConfig& c) { c.identity_file = "/a b/key"; }, nullptr},
        {[](MachineConfig& c) { c.identity_file = "/a\nb"; }, "invalid SSH configuration value"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto c = base();
        cases[i].edit(c);
        auto r = MachineConfig::validate(c);
        if (cases[i].error)
            EXPECT_EQ(r ? std::string("valid") : r.error().message, cases[i].error) << "case " << i;
        else
            EXPECT_TRUE(r) << "case " << i << ": " << r.error().message;
    }
    MachineConfig l;
    l.id = "local";
    l.local = true;
    EXPECT_TRUE(l.validate());
}

TEST(MachineConfig, FromApplicationRecord) {
    auto r = MachineConfig::from_brek(
        json::parse(
            R"({"id":"m","type":"ssh","user":"u","host":"h","alternateHosts":["h","h2"],"transports":[{"host":"t","port":2222},{"host":"t","port":2222}],"identityFile":"~/.ssh/id_ed25519"})"),
        "/Users/a");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->endpoints.size(), 3u);
    EXPECT_EQ(r->endpoints[0], (Endpoint{"t", 2222}));
    EXPECT_EQ(r->endpoints[1], (Endpoint{"h", 22}));
    EXPECT_EQ(r->endpoints[2], (Endpoint{"h2", 22}));
    EXPECT_EQ(r->identity_file, "/Users/a/.ssh/id_ed25519");
    EXPECT_EQ(r->known_hosts, "/Users/a/.brek/known_hosts");

    struct Case {
        const char* record;
        const char* error;
    } cases[] = {
        {R"({"id":"m","type":"ssh","user":"u","host":"h","port":"22"})", "invalid SSH port"},
        {R"({"id":"m","type":"ssh","user":"u","host":"h","port":0})", "invalid SSH port"},
        {R"({"id":"m","type":"ssh","user":"u","host":"h","port":22.5})", "invalid SSH port"},
        {R"({"id":"m","type":"local","host":5})", "invalid host type"},
        {R"({"id":"m","type":"local","transports":{}})", "invalid transports type"},
        {R"({"id":"m","type":"ssh","user":"u","transports":[{"port":1}]})", "transport host missing or invalid"},
        {R"({"id":"m","type":"ssh","user":"u","host":"h","alternateHosts":[1]})", "alternate host is not a string"},
        {R"({"type":"ssh"})", "machine ID missing"},
        {R"({"id":"m","type":"vm"})", "unsupported machine type"},
        {R"({"id":"m","type":"ssh","alternateHosts":["1","2","3","4","5","6","7","8","9"]})",
         "alternateHosts exceeds the eight-route limit"},
    };
    for (const auto& c : cases) {
        auto got = MachineConfig::from_brek(json::parse(c.record), "/h");
        EXPECT_EQ(got ? std::string("ok") : got.error().message, c.error) << c.record;
    }
    auto local = MachineConfig::from_brek(json::parse(R"({"id":"l","type":"local","transports":[{"port":1}]})"), "/h");
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->endpoints.empty());
    EXPECT_EQ(MachineConfig::from_brek(json::parse(R"({"id":"m","type":"ssh","user":"u","host":"h","port":null})"), "/h")
                  ->endpoints[0]
                  .port,
              22);
}

TEST(MachineConfig, StrictReadingAndSmallHelpers) {
    EXPECT_FALSE(brek::json::parse_strict(R"({"id":"a","id":"b"})"));
    auto m = machine_config_from_json(*brek::json::parse_strict(R"({"id":"m1","extra":1})"));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->local);
    EXPECT_EQ(MachineConfig::validate(*m).error().message, "SSH user and endpoints are required");
    EXPECT_EQ(ssh_option_path("/a b/\"q\"%"), R"("/a b/\"q\"%%")");
    EXPECT_EQ(quote_argv({"it's"}), R"('it'\''s')");
    EXPECT_EQ(quote_argv({"", "a\nb"}), "'' 'a\nb'");
    EXPECT_EQ(quote_argv({}), "");
}
