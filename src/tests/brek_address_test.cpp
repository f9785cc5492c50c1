#include "brek_address/brek_address.h"

#include "hub_relay/hub_relay.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace brek;
using namespace brek::brek_address;
using hub_relay::Address;

TEST(BrekAddress, TheThreeFormsParseAndNeverOverlap) {
    const struct {
        const char* text;
        std::optional<std::string> brek;
    } breks[] = {{"BREK@M1 ", "m1"},   {" brek@ Studio ", "studio"}, {"brek@", std::nullopt}, {"brek@m 1", std::nullopt},
                 {"brek@m1/x", std::nullopt}, {"brek@a@b", std::nullopt}, {"xbrek@m1", std::nullopt},
                 {"brek @m1", std::nullopt}, {"relay:m1/7", std::nullopt}};
    for (const auto& c : breks) EXPECT_EQ(parse(c.text), c.brek) << c.text;

    const struct {
        const char* text;
        std::optional<Address> address;
    } relays[] = {{"relay:m1/0", std::nullopt},  {"relay:m1/-4", std::nullopt},    {"relay:m1/", std::nullopt},
                  {"relay:/7", std::nullopt},    {"relay:m 1/7", std::nullopt},    {"Relay:m1/7", std::nullopt},
                  {"relay:m1/+7", Address{"m1", 7}}, {"relay: m1 /7", Address{"m1", 7}}, {"relay:a/b/7", Address{"a/b", 7}},
                  {"relay:m1/99999999999999999999", std::nullopt}, {"P3@m1", std::nullopt}};
    for (const auto& c : relays) EXPECT_EQ(hub_relay::parse_address(c.text), c.address) << c.text;
    EXPECT_EQ(Address("studio", 42).text(), "relay:studio/42");

    using Project = std::optional<std::pair<int64_t, std::string>>;
    const struct {
        const char* text;
        Project project;
    } projects[] = {{"p3@m1", Project({3, "m1"})}, {"P 3 @ m1", Project({3, "m1"})}, {"P3@a@b", Project({3, "a@b"})},
                    {"P0@m1", std::nullopt},     {"P-3@m1", std::nullopt},        {"P3@", std::nullopt},
                    {"P@m1", std::nullopt},      {"P3@m1/x", std::nullopt},       {"brek@m1", std::nullopt}};
    for (const auto& c : projects) EXPECT_EQ(hub_relay::parse_project_address(c.text), c.project) << c.text;
}

TEST(BrekAddress, RelayMetadataCarriesTheReplyAddress) {
    EXPECT_EQ(hub_relay::meta_for(Address{"stu\"dio", 9}), R"({"relay":{"home":"stu\"dio","id":9}})");
    EXPECT_FALSE(hub_relay::meta_for(std::nullopt));
    EXPECT_EQ(hub_relay::reply_address(hub_relay::meta_for(Address{"studio", 9})), "relay:studio/9");
    EXPECT_EQ(hub_relay::reply_address(std::string(R"({"relay":{"home":"","id":3}})")), "relay:/3");
    for (const char* bad : {R"({"relay":{"home":"m","id":12.0}})", R"({"relay":{"home":"m","id":"12"}})",
                            R"({"other":1})", "not json", R"({"relay":{"home":"m","id":9223372036854775808}})"})
        EXPECT_FALSE(hub_relay::reply_address(std::string(bad))) << bad;
    EXPECT_FALSE(hub_relay::reply_address(std::nullopt));
}

TEST(BrekAddress, TheManagerSeatGoesToTheNewestOpenManager) {
    const double nan = std::nan("");
    const std::vector<Seat> seats = {
        {"manager", "active", 4, 100, false}, {"pm", "active", 9, 100, false},       // equal times: larger id
        {"manager", "closed", 12, 900, false}, {"manager", "active", 13, 950, true},  // closed, scheduled
        {"engineer", "active", 14, 990, false},
    };
    EXPECT_EQ(current_seat(seats, 0), 9);
    EXPECT_EQ(current_seat(seats, 9), 4);
    EXPECT_FALSE(current_seat({{"engineer", "active", 1, 1, false}}, 0));
    EXPECT_EQ(current_seat({{"manager", "active", 3, nan, false}, {"manager", "active", 2, 5, false}}, 0), 3);
}

namespace {
class BrekAddressRoute : public brek::testing::RegistryTest {};
}  // namespace

TEST_F(BrekAddressRoute, ThisMacAnswersFirstThenPeersWithBrekThenTheManagingBrek) {
    for (const char* here : {" HOST ", "local", "DESK"}) {
        auto r = route(here, "desk", {}, "desk");
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::holds_alternative<Here>(r->to)) << here;
        EXPECT_FALSE(r->note());
    }
    // "pi" has sessions here and no Brek of its own.
    auto managed = route("pi", "desk", {"pi"}, "desk");
    ASSERT_TRUE(managed);
    ASSERT_TRUE(std::holds_alternative<HereFor>(managed->to));
    EXPECT_EQ(managed->note(), "pi has no Brek of its own; answered by this Mac's Brek");
    auto via = route("pi", "desk", {"pi"}, "Studio");
    ASSERT_TRUE(via);
    ASSERT_TRUE(std::holds_alternative<ViaHub>(via->to));
    EXPECT_EQ(std::get<ViaHub>(via->to).hub, "studio");
    EXPECT_EQ(via->note(), "pi has no Brek of its own; answered by the studio's Brek");
    auto none = route("nowhere", "desk", {"pi"}, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "no Brek answers for nowhere: it is not a fleet machine that runs Brek, and no Brek manages it. Fleet "
              "names: rest_agents status lists each machine and its home");
    EXPECT_FALSE(route("pi", "desk", {"pi"}, ""));
}
