#include "manager_route/manager_route.h"

#include "session_log/records.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace brek;
using namespace brek::manager_route;
using json = nlohmann::json;

namespace {
Party party(int64_t id, std::string role, std::optional<int64_t> project, std::string name = "eng") {
    return Party{project, std::move(name), "local", std::move(role), id};
}
}  // namespace

TEST(ManagerRoute, BrekGoesThroughALiveManagerUnlessTagged) {
    const Party eng = party(5, "engineer", 3, "eng");
    const Party mgr = party(4, "manager", 3, "lead");
    const struct {
        bool brek;
        Party target;
        std::optional<Party> manager;
        std::optional<int64_t> brek_manager;
        std::optional<Tag> tag;
        int kind;  // 0 allow, 1 direct, 2 refuse
    } cases[] = {
        {false, eng, mgr, 1, std::nullopt, 0},                  // not Brek
        {true, party(6, "pm", 3), mgr, 1, std::nullopt, 0},     // to a Manager
        {true, eng, std::nullopt, 1, std::nullopt, 0},          // no live Manager
        {true, eng, party(1, "manager", 3), 1, std::nullopt, 0},// Brek's own project
        {true, mgr, mgr, 1, std::nullopt, 0},                   // the Manager itself
        {true, eng, mgr, 1, std::nullopt, 2},
        {true, eng, mgr, std::nullopt, Tag::Quick, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.brek, c.target, c.manager, c.brek_manager, c.tag).index(), size_t(c.kind));
    EXPECT_EQ(refusal_text(eng, mgr),
              "P3 has a live Manager (lead, session 4), so Brek talks to the Manager, not to its engineer 'eng'. Send it "
              "to the Manager (to_project_id 3). To reach the engineer directly anyway, add direct:\"quick\" (a one-off "
              "under 30 min), \"user_named\" (the user named this engineer) or \"emergency\", with why:\"<one line>\"; "
              "the Manager gets a copy.");
    EXPECT_NE(refusal_text(eng, party(4, "manager", std::nullopt)).find("This project has a live Manager"),
              std::string::npos);
    EXPECT_TRUE(is_brek(party(9, "pm", 1), 2, 1));  // a Manager of Brek's project that is not its current one
    EXPECT_FALSE(is_brek(party(9, "engineer", 1), 2, 1));
}

TEST(ManagerRoute, TagsFoldAndCopiesAreCut) {
    EXPECT_EQ(parse_tag(" One-Off "), Tag::Quick);
    EXPECT_EQ(parse_tag("URGENT"), Tag::Emergency);
    EXPECT_EQ(parse_tag("named"), Tag::UserNamed);
    EXPECT_FALSE(parse_tag("soon"));
    auto unknown = tag_from_args(json{{"direct", " soon "}});
    EXPECT_EQ(unknown.error().message, "unknown direct tag 'soon': use quick, user_named or emergency");
    EXPECT_FALSE(*tag_from_args(json{{"direct", "  "}}));
    EXPECT_EQ(**tag_from_args(json{{"direct", "quick"}, {"why", " typo "}}), std::pair(Tag::Quick, std::string("typo")));
    EXPECT_EQ(tagged_body(Tag::Quick, "   ", "fix"), "[direct: quick] fix");
    EXPECT_EQ(tagged_body(Tag::Emergency, " down ", "fix"), "[direct: emergency: down] fix");
    const Party eng = party(5, "engineer", 3, "eng");
    const std::string exact(300, 'a');
    EXPECT_EQ(cc_body(Tag::Quick, " ", eng, exact), "[cc: Brek -> eng (session 5), direct quick] " + exact);
    std::string longer;
    for (int i = 0; i < 301; ++i) longer += "é";
    std::string cut;
    for (int i = 0; i < 300; ++i) cut += "é";
    EXPECT_EQ(cc_body(Tag::UserNamed, "asked", eng, longer),
              "[cc: Brek -> eng (session 5), direct user_named: asked] " + cut + "…");
}

TEST(ManagerRoute, APeersMachineIsFoundByLabelIdOrUuid) {
    const json config = json::parse(R"({"machines":[{"id":"m-1","label":"Studio"},{"id":"m-2","machineUUID":"ABC"},
        {"label":"odd","id":7}]})");
    EXPECT_EQ(machine_in_config(config, "studio", ""), "m-1");
    EXPECT_EQ(machine_in_config(config, "M-2", ""), "m-2");
    EXPECT_EQ(machine_in_config(config, "nope", "abc"), "m-2");
    EXPECT_EQ(machine_in_config(config, "odd", "abc"), "m-2");  // a label without a text id goes on to the uuid
    EXPECT_FALSE(machine_in_config(config, "nope", ""));
    EXPECT_FALSE(machine_in_config(json::object(), "studio", "abc"));
}

namespace {
class ManagerRouteRows : public brek::testing::RegistryTest {};
}  // namespace

TEST_F(ManagerRouteRows, OnlyBreksMessagesToAnotherProjectsEngineerAreHeld) {
    const auto brek = session_log::insert_tmux_session("brek", "local", std::nullopt,
                                                       (m_dir / "data" / "BrekTerminal" / "manager").string());
    ASSERT_TRUE(brek);
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id = {}", *brek));
    const auto lead = session_log::insert_tmux_session("lead", "local", std::nullopt, "/work/shop");
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    ASSERT_TRUE(lead && eng);
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id = {}", *lead));
    auto row = [](int64_t id) { return **session_log::load_session(id); };
    EXPECT_TRUE(std::holds_alternative<Refuse>(check_row(row(*brek), row(*eng), std::nullopt)));
    auto direct = check_row(row(*brek), row(*eng), Tag::Emergency);
    ASSERT_TRUE(std::holds_alternative<Direct>(direct));
    EXPECT_EQ(std::get<Direct>(direct).manager.session_id, *lead);
    EXPECT_TRUE(std::holds_alternative<Allow>(check_row(row(*brek), row(*lead), std::nullopt)));
    EXPECT_TRUE(std::holds_alternative<Allow>(check_row(row(*lead), row(*eng), std::nullopt)));
    // A peer that does not answer relay_target: the rule does not hold the message.
    EXPECT_TRUE(std::holds_alternative<Allow>(check_relay(row(*brek), "studio", 5, std::nullopt)));

    auto described = describe_local(*eng);
    ASSERT_TRUE(described);
    EXPECT_EQ((*described)["tmux_name"], "eng");
    EXPECT_EQ((*described)["role"], "engineer");
    EXPECT_EQ(describe_local(424242).error().message, "no session 424242");
}
