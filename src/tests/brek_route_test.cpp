#include "brek_route/brek_route.h"

#include "session_log/records.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek;
using namespace brek::brek_route;
using json = nlohmann::json;
using session_tools::Caller;

TEST(BrekRoute, AnswersCarryTheAddressAskedForAndWhoAnswered) {
    EXPECT_EQ(with_brek_note(R"({"status":"delivered"})", "brek@studio", std::string("the Studio's Brek")),
              R"({"address":"brek@studio","note":"the Studio's Brek","status":"delivered"})");
    EXPECT_EQ(with_brek_note("plain words", "brek@local", std::nullopt), R"({"address":"brek@local","answer":"plain words"})");
    EXPECT_EQ(with_brek_note("[1, 2]", "brek@local", std::string("x")), "[1,2]");
}

namespace {
class BrekRouteRegistry : public brek::testing::RegistryTest {};
}  // namespace

TEST_F(BrekRouteRegistry, ThisMacWithoutItsBrekAndUnknownMachinesAreRefused) {
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    ASSERT_TRUE(eng);
    auto none = converse_brek(" Local ", {{"message", "hi"}}, Caller::session(*eng));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "brek@local: this Mac's Brek has no open session now");
    auto far = converse_brek("nowhere", {{"message", "hi"}}, Caller::session(*eng));
    ASSERT_FALSE(far);
    EXPECT_TRUE(far.error().message.starts_with("no Brek answers for nowhere: it is not a fleet machine")) << far.error().message;

    // The Manager of Brek's own project, proven, and nobody else.
    const auto folder = (m_dir / "data" / "BrekTerminal" / "manager").string();
    const auto top = session_log::insert_tmux_session("brek", "local", std::nullopt, folder);
    ASSERT_TRUE(top);
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id = {}", *top));
    const int64_t project = *(**session_log::load_session(*top)).project_id;
    EXPECT_TRUE(caller_is_brek_in(Caller::session(*top), project));
    EXPECT_FALSE(caller_is_brek_in(Caller::session(*eng), project));
    EXPECT_FALSE(caller_is_brek_in(Caller::app(), project));
    EXPECT_FALSE(caller_is_brek_in(Caller::session(*top), project + 1));
}
