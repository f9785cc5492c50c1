#include "helpers/helpers.h"
#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "specialists/specialists.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

int s_changed = 0;
void changed() { ++s_changed; }

class SpecialistTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        const std::string brek_home = (m_dir / ".local/share/BrekTerminal/manager").string();
        m_manager = row("brek-1", "Brek", brek_home, "manager");
        m_brek_pm = row("brek-2", "Brek", brek_home, "pm");
        m_engineer = row("brek-3", "Brek", brek_home, "engineer");
        m_other_manager = row("other-1", "shop", "/srv/shop", "manager");
        helpers::set_changed_fn(changed);
    }
    void TearDown() override {
        helpers::detail::reset();
        RegistryTest::TearDown();
    }
    int64_t row(const std::string& name, const std::string& project, const std::string& path, const std::string& role) {
        auto id = session_log::insert_tmux_session(name, "local", project, path);
        EXPECT_TRUE(id);
        sql("UPDATE tmux_sessions SET role = '" + role + "' WHERE id = " + std::to_string(*id));
        return *id;
    }
    // The call as the tool server's front door hands it on, with the proven caller.
    std::pair<bool, std::string> call(int64_t caller, json arguments) {
        arguments["from_session_id"] = caller;
        mcp_handler::RequestSource door;
        door.proven = true;
        const json out = mcp_handler::handle_tools_call(json(1), {{"name", "brek_specialist"}, {"arguments", arguments}},
                                                        door)["result"];
        return {!out.value("isError", false), out["content"][0]["text"].get<std::string>()};
    }
    json answers(const std::string& action) {
        return {{"action", action},
                {"name", "a health specialist"},
                {"purpose", "helps me sleep better"},
                {"facts", {"I run daily", 7, "skip"}},
                {"never", "give medical advice"},
                {"style", "skip"}};
    }
    int64_t m_manager = 0, m_brek_pm = 0, m_engineer = 0, m_other_manager = 0;
};

}  // namespace

TEST_F(SpecialistTool, ListIsOpenTheRestOnlyToBrek) {
    auto [ok, text] = call(m_engineer, json::object());
    ASSERT_TRUE(ok) << text;
    EXPECT_TRUE(text.starts_with(R"({"helpers":[{"id":"app-maker","made_by_user":false,"name":"App Maker","summary":)"))
        << text;
    const std::string refusal =
        "Only Brek makes or deletes specialists. Tell Brek (converse to_project_id of your Manager) what the user asked "
        "for.";
    EXPECT_EQ(call(m_engineer, answers("preview")), std::make_pair(false, refusal));
    EXPECT_EQ(call(m_other_manager, answers("create")), std::make_pair(false, refusal));
    EXPECT_EQ(call(987654, answers("create")), std::make_pair(false, refusal));
    EXPECT_FALSE(fs::exists(m_dir / ".brek/user/helpers"));
}

TEST_F(SpecialistTool, PreviewCreateAndDeleteByBrek) {
    auto [ok, preview] = call(m_manager, answers("preview"));
    ASSERT_TRUE(ok) << preview;
    EXPECT_EQ(json::parse(preview)["readback"],
              "Health: helps me sleep better; never: give medical advice; brief and plain.\nIt starts knowing 1 thing "
              "about you. OK?");
    EXPECT_TRUE(preview.starts_with(R"({"next":"Read the readback)"));
    EXPECT_FALSE(fs::exists(m_dir / ".brek/user/helpers/health.json"));

    s_changed = 0;
    auto [made, created] = call(m_brek_pm, answers("create"));  // a Brek-project pm that is not the current Manager
    ASSERT_TRUE(made) << created;
    const json c = json::parse(created);
    EXPECT_EQ(c["created"], "Health");
    EXPECT_EQ(c["facts"], 1);
    EXPECT_EQ(c["files"].size(), 4u);
    EXPECT_EQ(c["next"], "Tell the user Health is ready: \"talk to Health\" reaches it. Its 1 facts go into its memory "
                         "when it first starts.");
    EXPECT_EQ(s_changed, 1);
    EXPECT_EQ(call(m_manager, answers("create")).second,
              "There is already a helper called Health. Pick another name, or delete that one first (Settings "
              "\xe2\x80\xba Helpers).");

    // The plan's refusal comes before an unknown action.
    EXPECT_EQ(call(m_manager, {{"action", "zap"}, {"name", "Brek"}}).second, "\"Brek\" is Brek's own name; pick another.");
    EXPECT_EQ(call(m_manager, {{"action", "zap"}, {"name", "Walk"}, {"purpose", "x"}}).second,
              "unknown action \"zap\": preview, create, list or delete");

    EXPECT_EQ(call(m_manager, {{"action", "delete"}, {"name", " Personal"}}),
              std::make_pair(false, std::string("No specialist the user made is called \" Personal\".")));
    auto [deleted, del] = call(m_manager, {{"action", "delete"}, {"name", "  HEALTH "}});
    ASSERT_TRUE(deleted) << del;
    EXPECT_EQ(del, R"({"deleted":"Health","files":3,"note":"Its folder, journal and memory stay; a running session stops when the user switches it off or quits it."})");
    EXPECT_TRUE(fs::is_directory(specialists::folder(m_dir, "health")));
    EXPECT_EQ(s_changed, 1);  // a delete is not announced
}
