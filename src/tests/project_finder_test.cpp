#include "project_finder/project_finder.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ProjectFinder : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        ::unsetenv("BREK_SETUP_SEARCH_ROOT");
    }
    void TearDown() override {
        ::unsetenv("BREK_SETUP_SEARCH_ROOT");
        for (const auto& p : m_locked) fs::permissions(p, fs::perms::owner_all);
    }
    void project(const fs::path& rel, const char* marker = ".git") {
        fs::create_directories(m_root / rel / marker);
    }
    void folder(const fs::path& rel) { fs::create_directories(m_root / rel); }
    json found() { return json::parse(project_finder::to_json(project_finder::find())); }
    std::string hits(const json& result) {
        std::string out;
        for (const auto& f : result["folders"])
            out += fmt_hit(f);
        return out;
    }
    static std::string fmt_hit(const json& f) {
        std::string names;
        for (const auto& n : f["names"]) names += (names.empty() ? "" : ",") + n.get<std::string>();
        return f["path"].get<std::string>() + " " + f["kind"].get<std::string>() + " " +
               std::to_string(f["projects"].get<int>()) + " [" + names + "]" + (f["suggested"] ? "" : " not-suggested") +
               "\n";
    }

    testing::TempHome m_home;
    fs::path m_root;
    std::vector<fs::path> m_locked;
};

TEST_F(ProjectFinder, ContainersProjectsAndSkips) {
    // work/: three projects and one other folder: one container hit.
    for (auto p : {"work/a", "work/b", "work/c"}) project(p);
    folder("work/notes");
    // stuff/: one project among three others, which are looked into.
    project("stuff/one", "Makefile");
    folder("stuff/x");
    folder("stuff/y/deep");
    project("stuff/z/inner", "go.mod");
    // Code/: a container by its name, whatever the count.
    project("Code/only", "package.json");
    for (int i = 0; i < 10; ++i) folder("Code/other" + std::to_string(i));
    project("Downloads/tool");
    folder("Downloads/misc");
    project("solo/App.xcodeproj", "x");  // the marker folder itself
    fs::create_directories(m_root / "solo2" / "App.xcworkspace");
    project("Videos/clip");  // skipped at the top level
    project("snap/pkg");
    project(".hidden/p");
    project("work2/node_modules/dep");
    fs::create_directory_symlink(m_root / "work", m_root / "linked");

    const auto result = found();
    EXPECT_EQ(hits(result),
              "~/work folder 3 [a,b,c]\n"
              "~/Code folder 1 [only]\n"
              "~/Downloads folder 1 [tool] not-suggested\n"
              "~/solo project 1 [solo]\n"
              "~/solo2 project 1 [solo2]\n"
              "~/stuff/one project 1 [one]\n"
              "~/stuff/z folder 1 [inner]\n");
    EXPECT_EQ(result["total_projects"], 9);
    EXPECT_EQ(result["partial"], false);
    EXPECT_EQ(result["searched"], (json{"~/Code", "~/Downloads", "~/solo", "~/solo2", "~/stuff", "~/work", "~/work2"}));
    EXPECT_EQ(result.dump().find("\"folders\""), 1u);
}

TEST_F(ProjectFinder, ManyProjectsInAPlainFolderGiveEightHits) {
    for (int i = 10; i < 22; ++i) project("mix/p" + std::to_string(i));
    for (int i = 10; i < 23; ++i) folder("mix/o" + std::to_string(i));
    project("top", "Cargo.toml");
    const auto result = found();
    ASSERT_EQ(result["folders"].size(), 9u);
    EXPECT_EQ(result["total_projects"], 9);
    EXPECT_EQ(result["folders"][0]["path"], "~/mix/p10");
    EXPECT_EQ(result["folders"][8]["path"], "~/top");
}

TEST_F(ProjectFinder, ExplicitRootUnreadableFoldersAndOddNames) {
    const fs::path other = m_root / "elsewhere";
    project("elsewhere/code/app");
    fs::create_directories(other / "locked" / "p" / ".git");
    fs::permissions(other / "locked", fs::perms::none);
    m_locked.push_back(other / "locked");
    fs::create_directories(other / std::string("bad\xff") / "q" / ".git");
    fs::create_directory_symlink(other, other / "code" / "loop");
    ::setenv("BREK_SETUP_SEARCH_ROOT", other.c_str(), 1);
    const auto result = found();
    const std::string base = other.string();
    // Root reads every folder whatever its mode; anyone else finds "locked" empty.
    const std::string locked = ::geteuid() == 0 ? base + "/locked folder 1 [p]\n" : "";
    EXPECT_EQ(hits(result), base + "/bad\xef\xbf\xbd folder 1 [q]\n" + base + "/code folder 1 [app]\n" + locked);
    EXPECT_EQ(result["searched"], (json{base + "/bad\xef\xbf\xbd", base + "/code", base + "/locked"}));
}

TEST_F(ProjectFinder, CheckFoldersKeepsWhatExistsAsTyped) {
    folder("code");
    auto [kept, ok] = project_finder::check_folders({"~/code", "  ~/code  ", "", (m_root / "code").string()});
    EXPECT_TRUE(ok);
    EXPECT_EQ(kept, (std::vector<std::string>{"~/code", (m_root / "code").string()}));
    std::ofstream(m_root / "file") << "x";
    auto [missing, ok2] = project_finder::check_folders({"~/code", "~/nope", " ~/file "});
    EXPECT_FALSE(ok2);
    EXPECT_EQ(missing, (std::vector<std::string>{"~/nope", "~/file"}));
}

TEST_F(ProjectFinder, SuggestionAndTildeForms) {
    EXPECT_FALSE(project_finder::suggested("/h", "/h/Downloads"));
    EXPECT_FALSE(project_finder::suggested("/h", "/h/.Trash-1000/x"));
    EXPECT_TRUE(project_finder::suggested("/h", "/h/Downloadsx"));
    EXPECT_TRUE(project_finder::suggested("/h", "/other"));
    EXPECT_EQ(project_finder::tilde("/h", "/h"), "~");
    EXPECT_EQ(project_finder::tilde("/h", "/other/x"), "/other/x");
    EXPECT_EQ(project_finder::tilde("/h", "/h/a/b"), "~/a/b");
}

}  // namespace
}  // namespace brek
