#include "new_project/new_project.h"

#include "base/paths.h"
#include "session_log/projects.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::new_project;
using json = nlohmann::json;
namespace fs = std::filesystem;
using session_tools::Caller;

namespace {

class NewProject : public brek::testing::RegistryTest {
protected:
    std::string call(const json& args, const Caller& caller = Caller::app()) {
        auto r = tool_new_project(args, caller);
        return r ? *r : "ERROR " + r.error().message;
    }
    std::string read(const fs::path& p) { return paths::read_file(p).value_or("<missing>"); }
};

}  // namespace

TEST(NewProjectNames, FolderNamesKeepLettersAndDigitsOnly) {
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {
        {"My Cool App!", "my-cool-app"}, {"Ops / Infra 2", "ops-infra-2"}, {"Café Müller", "caf-m-ller"},
        {"../../etc", "etc"},            {"!!!", ""},                       {"Ωμέγα", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_name_for(c.name), c.folder) << c.name;
}

TEST_F(NewProject, AnIdeaBecomesARegisteredTrustedRepository) {
    const std::string made = call({{"name", "  My Cool App! "}, {"idea", "  Track the\nbees.  "}});
    const fs::path folder = m_dir / "projects" / "my-cool-app";
    EXPECT_EQ(made, json({{"git", true},
                          {"machine_id", "local"},
                          {"next", fmt::format("delegate cwd:\"{}\" with the task, to put an agent to work there",
                                               folder.string())},
                          {"project_name", "my-cool-app"},
                          {"project_path", folder.string()}})
                        .dump());
    EXPECT_EQ(read(folder / "README.md"), "# My Cool App!\n\n## The idea\n\nTrack the\nbees.\n");
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    auto id = session_log::project_id_for_path("local", folder.string());
    EXPECT_TRUE(id && *id);
    auto trust = json::parse(read(m_dir / ".claude.json"));
    EXPECT_EQ(trust["projects"][folder.string()]["hasTrustDialogAccepted"], true);

    // The same name again changes nothing; a plain file in the way counts too.
    const std::string again = call({{"name", "my cool app"}, {"idea", "other"}});
    EXPECT_EQ(again, fmt::format("ERROR {} already exists. Use it (search_projects query:'my-cool-app'), or pick another "
                                 "name.",
                                 folder.string()));
    EXPECT_EQ(read(folder / "README.md"), "# My Cool App!\n\n## The idea\n\nTrack the\nbees.\n");
    std::ofstream(m_dir / "projects" / "notes") << "x";
    EXPECT_TRUE(call({{"name", "Notes"}}).starts_with("ERROR " + (m_dir / "projects" / "notes").string() + " already"));

    EXPECT_EQ(call({{"name", "Bare"}, {"idea", "  "}}).find("ERROR"), std::string::npos);
    EXPECT_EQ(read(m_dir / "projects" / "bare" / "README.md"), "# Bare\n");
}

TEST_F(NewProject, RefusalsCreateNothing) {
    const struct {
        json args;
        Caller caller;
        std::string error;
    } cases[] = {
        {json::object(), Caller::app(), "missing 'name' — a short project name"},
        {{{"name", "  "}}, Caller::app(), "missing 'name' — a short project name"},
        {{{"name", "…!?"}}, Caller::app(), "'…!?' has no letters or digits to make a folder name from"},
        {{{"name", "x"}}, Caller::peer("studio"),
         "new_project: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.args, c.caller), "ERROR " + c.error) << c.args.dump();
    EXPECT_FALSE(fs::exists(m_dir / "projects"));
}

TEST_F(NewProject, TrustKeepsTheRestOfTheFileAndNeverRewritesWhatItCannotRead) {
    const fs::path file = m_dir / ".claude.json";
    std::ofstream(file) << R"({"theme":"dark","projects":{"/a":{"allowedTools":["x"]}}})";
    ensure_project_trusted("local", "/a");
    auto doc = json::parse(read(file));
    EXPECT_EQ(doc["theme"], "dark");
    EXPECT_EQ(doc["projects"]["/a"]["allowedTools"], json::array({"x"}));
    EXPECT_EQ(doc["projects"]["/a"]["hasTrustDialogAccepted"], true);
    const std::string once = read(file);
    const auto when = fs::last_write_time(file);
    ensure_project_trusted("host", "/a");
    EXPECT_EQ(read(file), once);
    EXPECT_EQ(fs::last_write_time(file), when);

    std::ofstream(file) << "{not json";
    ensure_project_trusted("local", "/b");
    EXPECT_EQ(read(file), "{not json");
}

TEST(ProjectFit, SignalsAreReadOnlyWhenTheyMakeSense) {
    auto s = project_fit_from(json{{"hours", 3}, {"agents", 2.5}, {"machines", -1}, {"recurring", "yes"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hours, 3.0);
    EXPECT_EQ(s->agents, 3u);
    EXPECT_FALSE(s->machines);
    EXPECT_FALSE(s->recurring);
    EXPECT_EQ(project_fit_from(json{{"goals", 1e12}, {"deploy", true}})->goals, 4294967295u);
    EXPECT_FALSE(project_fit_from(json::array()));
    auto empty = project_fit_from(json::object());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->hours || empty->agents || empty->recurring || empty->deploy);
}
