// The pages library, previews and document previews through the flat interface.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    if (s) brek_free_string(s);
    return out;
}

class PagesFlatTest : public ::testing::Test {
protected:
    fs::path data() const {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        return fs::path(xdg) / "BrekTerminal";
    }
    // One page row, written by a python3 child (this process keeps to the library's SQLite).
    void add_page(const fs::path& file, const std::string& title) {
        const fs::path script = m_home.home() / "add.py";
        std::ofstream(script) << "import sqlite3, sys\n"
                                 "c = sqlite3.connect(sys.argv[1])\n"
                                 "c.execute(\"INSERT INTO pages (id, title, kind, original_path, base_dir, main_file, created_at, shown_at) "
                                 "VALUES (41, ?, 'markdown', ?, ?, ?, 1700000000, 1700000000)\", (sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]))\n"
                                 "c.commit()\n";
        const std::string cmd = "python3 '" + script.string() + "' '" + (data() / "sessions.db").string() + "' '" + title +
                                "' '" + file.string() + "' '" + file.parent_path().string() + "' '" +
                                file.filename().string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    brek::testing::TestHome m_home;
};

TEST_F(PagesFlatTest, LibraryTagsAndPaths) {
    // The first read creates the table; the library page is the app's.
    const std::string empty = take(brek_pages_library_html());
    EXPECT_NE(empty.find("const SURFACE = \"app\";"), std::string::npos);
    EXPECT_NE(empty.find("const P = [];"), std::string::npos);

    const fs::path file = m_home.home() / "notes" / "plan.md";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "# Plan\nfirst";
    add_page(file, "</script><b>Plan</b>");
    const std::string page = take(brek_pages_library_html());
    EXPECT_EQ(page.find("</script><b>"), std::string::npos);
    EXPECT_NE(page.find("\"href\":\"file://" + file.string() + "\""), std::string::npos);
    EXPECT_NE(page.find("\"excerpt\":\"# Plan\\nfirst\""), std::string::npos);

    EXPECT_EQ(take(brek_pages_file_path(41)), file.string());
    EXPECT_EQ(take(brek_pages_file_path(42)), "<null>");
    EXPECT_EQ(brek_pages_set_tags(41, "decide, later"), 1);
    EXPECT_EQ(brek_pages_set_tags(41, "Decide"), 0);
    EXPECT_EQ(brek_pages_set_tags(42, "x"), 0);
    EXPECT_EQ(brek_pages_set_tags(41, nullptr), 0);
    EXPECT_NE(take(brek_pages_library_html()).find("\"tags\":[\"decide\",\"later\"]"), std::string::npos);
    EXPECT_EQ(take(brek_pages_url()), "<null>");  // not serving
}

TEST_F(PagesFlatTest, PreviewsAndDocuments) {
    brek_world_previews_set(nullptr);
    brek_world_previews_set("not json");
    brek_world_previews_set(R"([{"target":"https://example.org","owner_tmux":"s"}])");
    brek_world_previews_set("\xff[]");

    const fs::path csv = m_home.home() / "t.csv";
    std::ofstream(csv) << "a,b\n1,2\n";
    const std::string preview = take(brek_document_preview_file(csv.c_str()));
    ASSERT_NE(preview, "<null>");
    std::stringstream body;
    body << std::ifstream(preview).rdbuf();
    EXPECT_EQ(body.str(), "# t.csv\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n");
    EXPECT_EQ(take(brek_document_preview_file((m_home.home() / "t.txt").c_str())), "<null>");
    EXPECT_EQ(take(brek_document_preview_file((m_home.home() / "missing.docx").c_str())), "<null>");
    EXPECT_EQ(take(brek_document_preview_file(nullptr)), "<null>");
}

}  // namespace
