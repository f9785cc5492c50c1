#include "build_record/build_record.h"
#include "central_stream/central_stream.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tests/registry_fixture.h"

#include <gtest/gtest.h>

namespace brek {
namespace {

using namespace build_record;

TEST(BuildRecord, NamesAndTexts) {
    struct Case {
        std::optional<std::string> first;
        std::string second;
        std::optional<std::string> avoid;
        std::string want;
    } cases[] = {
        {"Studio.local", "Office Mini.local.local", "studio", "office-mini"},  // the fleet name is the user's name
        {std::nullopt, "  Office   Mini.local.local ", std::nullopt, "office-mini"},
        {"Studio.local", "studio", "studio", "unnamed-mac"},
        {"Studio", "x", std::nullopt, "studio"},
        {"", "", std::nullopt, "unnamed-mac"},
        {".local", "box", "  ", "box"},
    };
    for (const auto& c : cases) EXPECT_EQ(machine_name(c.first, c.second, c.avoid), c.want) << c.second;

    BuildInfo info{"2.4", "812", "abc12", "studio"};  // a commit shorter than seven is used whole
    EXPECT_EQ(info.commit7(), "abc12");
    EXPECT_EQ(info.slot_key(), "system:build:studio");
    EXPECT_EQ(info.source_ref(), "build:812:abc12");
    EXPECT_EQ(title_text(info), "Brek build 812 is installed on studio");
    EXPECT_EQ(body_text(info, "2026-03-07"),
              "The new build, 812 (version 2.4, commit abc12), is installed and running on studio since 2026-03-07. "
              "This is the latest build on this Mac. Recorded by the app at launch.");
    EXPECT_EQ(BuildInfo({"1", "9", "0123456789abcdef", "m"}).commit7(), "0123456");
}

class BuildRecordDb : public testing::RegistryTest {
protected:
    int64_t project() {
        const auto home = m_home->data_dir() / "manager";
        auto row = session_log::insert_tmux_session("brek", "local", std::nullopt, home.string());
        EXPECT_TRUE(row);
        EXPECT_TRUE(session_log::set_session_role("brek", "local", "manager"));
        central_stream::mirror_session(row.value_or(0));
        auto id = central_stream::active_project_id_for_ref(home.string());
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    Result<Outcome> into(int64_t project, const BuildInfo& info) {
        auto conn = session_log::shared_rw();
        if (!conn) return std::unexpected(conn.error());
        return record_into(conn->conn(), "cs_project_memory", project, info, std::nullopt, 1'700'000'000.0);
    }
    int64_t count(const std::string& query) {
        auto conn = session_log::memory_db();
        return conn->query_int(query).value().value_or(-1);
    }
};

TEST_F(BuildRecordDb, OnceABuildAndCommitAndOnlyTheMissingBeatAfterACrash) {
    const int64_t p = project();
    BuildInfo info{"2.4", "812", "abcdef1234", "studio"};
    auto first = into(p, info);
    ASSERT_TRUE(first) << first.error().message;
    const auto r1 = std::get<Recorded>(*first);
    EXPECT_FALSE(r1.replaced);
    EXPECT_TRUE(std::holds_alternative<AlreadyRecorded>(into(p, info).value()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_journal WHERE tag = 'shipped'"), 1);

    auto beat = count(fmt::format("SELECT fields IS NOT NULL AND commits = 'abcdef1234' FROM cs_journal WHERE id = {}",
                                  r1.beat_id));
    EXPECT_EQ(beat, 1);

    // The same build number from another commit replaces the fact and adds a beat.
    info.commit = "fedcba9876";
    const auto r2 = std::get<Recorded>(into(p, info).value());
    EXPECT_EQ(r2.replaced, r1.memory_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_journal WHERE tag = 'shipped'"), 2);

    // Killed after the memory write: the next launch writes only the beat.
    sql(fmt::format("DELETE FROM cs_journal WHERE id = {}", r2.beat_id));
    const auto r3 = std::get<Recorded>(into(p, info).value());
    EXPECT_EQ(r3.memory_id, r2.memory_id);
    EXPECT_FALSE(r3.replaced);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_project_memory WHERE slot_key = 'system:build:studio'"), 2);

    for (const BuildInfo& bad : {BuildInfo{"1", " ", "c", "m"}, BuildInfo{"1", "2", "c", ""}})
        EXPECT_EQ(into(p, bad).error().message, "build_record: build number and machine are required");
}

TEST_F(BuildRecordDb, TheRecorderLogsEveryOutcome) {
    record({"2.4", "812", "abc", "studio"});
    EXPECT_TRUE(logged_containing("build_record: no Brek project yet; build 812 not recorded"));
    project();
    record({"2.4", "", "abc", "studio"});
    EXPECT_TRUE(logged_containing("build_record: build  not recorded: build_record: build number and machine are "
                                  "required"));
}

}  // namespace
}  // namespace brek
