#include "pages/pages.h"

#include "base/paths.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brek;

namespace {

class PagesStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = sql::Connection::open((m_home.path() / "sessions.db").string(), sql::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn);
        m_conn = std::move(*conn);
        m_root = m_home.path() / "library";
    }
    void TearDown() override { m_conn.close(); }

    fs::path put(const std::string& rel, std::string_view bytes) {
        const fs::path p = m_home.path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::optional<int64_t> record(const fs::path& p, pages::Labels labels = {}, double now = 1700000000) {
        auto r = pages::record_into(m_conn, m_root, p, labels, now);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : std::nullopt;
    }

    brek::testing::TempHome m_home;
    sql::Connection m_conn;
    fs::path m_root;
};

}  // namespace

TEST_F(PagesStore, SecretsAndFoldersAreNeverRecorded) {
    EXPECT_EQ(record(put(".ssh/config", "Host x")), std::nullopt);
    EXPECT_EQ(record(put("app/.env", "A=1")), std::nullopt);
    EXPECT_EQ(record(m_home.path() / "app"), std::nullopt);
    EXPECT_TRUE(pages::list_into(m_conn, "", "", 100).empty());
}

TEST_F(PagesStore, ShowingAgainCountsAndChangedBytesMakeANewPage) {
    const fs::path md = put("work/Report.md", "# Quarterly report\n\nSee ![chart](chart.png)\n");
    put("work/chart.png", "png");
    const auto id = record(md, {.goal_id = 12, .about = "numbers", .project = "MyApp", .agent = "eng-1"});
    ASSERT_TRUE(id);
    EXPECT_EQ(record(md, {.about = ""}, 1700000100), id);
    EXPECT_EQ(record(md, {.goal_id = 14, .about = "new words"}, 1700000200), id);

    auto e = pages::get_into(m_conn, *id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->shown, 3);
    EXPECT_EQ(e->about, "new words");
    EXPECT_EQ(e->goal, 14);
    EXPECT_EQ(e->title, "Quarterly report");
    EXPECT_EQ(e->kind, "markdown");
    // Shown from a temporary folder: copied with its picture into the library.
    EXPECT_TRUE(e->copied);
    EXPECT_EQ(e->base_dir, m_root / pages::month_dir(1700000000) / std::to_string(*id));
    EXPECT_EQ(e->refs, std::vector<std::string>{"chart.png"});
    EXPECT_TRUE(fs::exists(e->base_dir / "chart.png"));
    EXPECT_EQ(e->excerpt.substr(0, 18), "# Quarterly report");

    std::ofstream(md, std::ios::app) << "more\n";
    const auto second = record(md);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *id);

    // A heading equal to the title gives no description.
    EXPECT_EQ(pages::get_into(m_conn, *second)->about, "");

    EXPECT_EQ(pages::list_into(m_conn, "Report 2025", "", 10).size(), 0u);
    const fs::path dated = put("work/2025/notes.txt", "plain");
    record(dated, {.about = "the quarterly REPORT", .project = "Other"});
    const auto found = pages::list_into(m_conn, "report 2025", "", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].main_file, "notes.txt");
    const auto mine = pages::list_into(m_conn, "", "myapp", 10);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].id, *id);
}

TEST_F(PagesStore, EntryJsonAndTags) {
    const auto id = record(put("p/index.html", "<title>Home &amp; away</title>"));
    ASSERT_TRUE(id);
    const auto e = pages::get_into(m_conn, *id);
    ASSERT_TRUE(e);
    const auto with = pages::entry_json(*e, "http://box.ts.net:8490//");
    EXPECT_EQ(with["url"], "http://box.ts.net:8490/p/" + std::to_string(*id) + "/index.html");
    EXPECT_EQ(with["title"], "Home & away");
    EXPECT_TRUE(with["goal"].is_null());
    EXPECT_TRUE(pages::entry_json(*e, std::nullopt)["url"].is_null());
    const std::string dumped = with.dump();
    EXPECT_LT(dumped.find("\"about\""), dumped.find("\"agent\""));

    EXPECT_TRUE(pages::set_tags_into(m_conn, *id, {"decide", " later ", "decide"}));
    EXPECT_EQ(pages::get_into(m_conn, *id)->tags, (std::vector<std::string>{"decide", "later"}));
    EXPECT_FALSE(pages::set_tags_into(m_conn, *id, {"Bad"}));
    EXPECT_FALSE(pages::set_tags_into(m_conn, *id + 100, {"x"}));

    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_EQ(pages::when(now).find(" 20"), std::string::npos);  // this year: no year
    EXPECT_NE(pages::when(1000000000).find(" 2001 "), std::string::npos);
}
