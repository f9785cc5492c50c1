#include "voices/voices.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek;
using json = nlohmann::json;

namespace {

class Voices : public brek::testing::RegistryTest {};

json list(const std::string& active) {
    return {{"active", active}, {"rows", {{{"id", "en-p1"}, {"title", "Kestin"}}, {{"title", "no id"}}, {{"id", 3}}, {{"id", "es-p1"}}}}};
}

TEST_F(Voices, AChangedListIsAnnouncedOnce) {
    EXPECT_TRUE(voices::snapshot().is_null());
    EXPECT_TRUE(voices::set(list("en-p1")));
    EXPECT_FALSE(voices::set(json::parse(R"({"rows":[{"title":"Kestin","id":"en-p1"},{"title":"no id"},{"id":3},{"id":"es-p1"}],"active":"en-p1"})")));
    EXPECT_TRUE(voices::set(list("es-p1")));
    int announced = 0;
    for (const auto& e : events())
        if (e.kind == "voices") ++announced;
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(voices::snapshot()["active"], "es-p1");
    EXPECT_EQ(voices::ids(voices::snapshot()), (std::vector<std::string>{"en-p1", "es-p1"}));
    EXPECT_FALSE(voices::valid(json{{"rows", json::array()}}));
    EXPECT_FALSE(voices::valid(json{{"rows", json::object()}, {"active", "x"}}));
}

TEST_F(Voices, RequestsAskTheAppOnlyForAListedVoice) {
    ASSERT_TRUE(voices::set(list("en-p1")));
    std::vector<std::string> asked;
    auto status = [](const json& r) { return r["status"].get<std::string>(); };
    EXPECT_EQ(status(voices::request("es-p1")), "unavailable");
    voices::set_voice_set_fn([&](const std::string& id) -> std::optional<std::string> {
        asked.push_back(id);
        return id == "en-p1" ? std::optional<std::string>("same") : std::nullopt;
    });
    EXPECT_EQ(voices::request("en-p1"), (json{{"type", "voice_set_ack"}, {"id", "en-p1"}, {"status", "same"}}));
    EXPECT_EQ(status(voices::request("es-p1")), "unavailable");
    EXPECT_EQ(status(voices::request("EN-P1")), "unknown");
    EXPECT_EQ(status(voices::request(std::string("en-p1\0x", 7))), "unknown");
    EXPECT_EQ(asked, (std::vector<std::string>{"en-p1", "es-p1"}));
}

}  // namespace
