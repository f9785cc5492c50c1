#include "specialists/specialists.h"

#include "helpers/helpers.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace brek;
using specialists::Answers;
using specialists::Spec;
namespace fs = std::filesystem;

namespace {

std::string refusal(const Answers& a, const std::vector<std::string>& taken = {}) {
    auto r = specialists::plan(a, taken);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

Spec planned(const Answers& a) {
    auto r = specialists::plan(a, {});
    EXPECT_TRUE(std::holds_alternative<Spec>(r)) << std::get<std::string>(r);
    return std::holds_alternative<Spec>(r) ? std::get<Spec>(r) : Spec{};
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SpecialistPlan, NamesAreCheckedInOrder) {
    const std::vector<std::string> taken = {"personal", "personal", "sleep-water", "sleep-water"};
    const std::pair<const char*, std::string> cases[] = {
        {"the specialist", "Say what to call the specialist (one or two words, e.g. \"Health\")."},
        {"Abcdefghijklmnopqrstuvwxy", "\"Abcdefghijklmnopqrstuvwxy\" is too long: use one to three words."},
        {"b c d e", "\"B C D E\" is too long: use one to three words."},
        {"Health!", "\"Health!\": use letters, digits, spaces and hyphens only."},
        {"../etc", "\"../etc\": use letters, digits, spaces and hyphens only."},
        {"42 Club", "\"42 Club\" needs to start with a letter (a-z)."},
        {"Brek", "\"Brek\" is Brek's own name; pick another."},
        {"everyone", "\"Everyone\" is Brek's own name; pick another."},
        {"my manager", "\"Manager\" is Brek's own name; pick another."},
        {"personal helper",
         "There is already a helper called Personal. Pick another name, or delete that one first (Settings \xe2\x80\xba "
         "Helpers)."},
        {"Sleep Water",
         "There is already a helper called Sleep Water. Pick another name, or delete that one first (Settings "
         "\xe2\x80\xba Helpers)."},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(refusal({.name = name, .purpose = "x"}, taken), want) << name;
    EXPECT_EQ(refusal({.name = "Health", .purpose = "n/a."}), "Question 1 has no answer: what should Health help you with?");
    EXPECT_EQ(refusal({.name = "Health", .purpose = " Nothing "}),
              "Question 1 has no answer: what should Health help you with?");

    EXPECT_EQ(planned({.name = "Café Helper", .purpose = "x"}).id, "caf");
    EXPECT_EQ(planned({.name = "Ünsal", .purpose = "x"}).id, "nsal");
    EXPECT_EQ(specialists::slug("Sleep & Water"), "sleep-water");
    EXPECT_EQ(specialists::clean_name("my money helper"), "Money");
}

TEST(SpecialistPlan, ReadBackWordsTheAnswers) {
    Spec s = planned({.name = "a health specialist",
                      .purpose = "helps me sleep better",
                      .facts = {"I run daily.", "No", "", "skip.", " Vegetarian "},
                      .never = "give medical advice",
                      .style = "skip",
                      .handles = {" Sleep ", "health", "my health"}});
    EXPECT_EQ(s.name, "Health");
    EXPECT_EQ(s.facts, (std::vector<std::string>{"I run daily.", "Vegetarian"}));
    EXPECT_EQ(s.handles, (std::vector<std::string>{"my health", "health", "sleep"}));
    EXPECT_EQ(specialists::readback(s),
              "Health: helps me sleep better; never: give medical advice; brief and plain.\n"
              "It starts knowing 2 things about you. OK?");
    Spec q = planned({.name = "News", .purpose = "NASA news?", .never = "none", .style = "Strict!"});
    EXPECT_EQ(specialists::readback(q), "News: NASA news?; strict.\nIt starts knowing nothing about you yet. OK?");
    EXPECT_EQ(specialists::clause("I run daily."), "I run daily");
    EXPECT_EQ(specialists::sentence(""), ".");
}

TEST(SpecialistFiles, WriteTwiceDeleteAndModes) {
    brek::testing::TestHome home;
    Spec s = planned({.name = "Health", .purpose = "helps me sleep", .facts = {}, .never = "skip"});
    auto files = specialists::write(home.home(), s, "2026-12-18");
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_EQ(files->size(), 4u);
    EXPECT_EQ(read((*files)[2]), "[]");
    EXPECT_EQ(read((*files)[1]), "You help the user with this: Helps me sleep.\n\nHow to talk to the user: Brief and plain.\n");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(mode_of((*files)[i]), 0600u) << (*files)[i];
    EXPECT_EQ(mode_of((*files)[3]), 0700u);
    EXPECT_EQ(mode_of((*files)[0].parent_path()), 0700u);
    // The manifest the helper list then reads.
    auto m = helpers::named("health", helpers::manifests());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->custom);
    EXPECT_EQ(helpers::helper_for_path((*files)[3].string()), "health");

    auto again = specialists::write(home.home(), s, "2026-12-18");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Health already exists (" + (*files)[0].string() + ").");

    fs::remove((*files)[1]);  // the user part removed by hand
    auto removed = specialists::remove(home.home(), "health");
    ASSERT_TRUE(std::holds_alternative<std::vector<fs::path>>(removed));
    EXPECT_EQ(std::get<0>(removed), (std::vector<fs::path>{(*files)[0], (*files)[2]}));
    EXPECT_TRUE(fs::is_directory((*files)[3]));
    EXPECT_EQ(std::get<std::string>(specialists::remove(home.home(), "health")), "No specialist called health.");
    EXPECT_EQ(std::get<std::string>(specialists::remove(home.home(), "personal")),
              "personal is built in; switch it off instead.");
    EXPECT_EQ(std::get<std::string>(specialists::remove(home.home(), "../../.brek/helpers")),
              "No specialist called ../../.brek/helpers.");
}

class SpecialistSeed : public brek::testing::RegistryTest {};

TEST_F(SpecialistSeed, FirstFactsAreStoredOnceAndKeptUntilAllAreStored) {
    const fs::path home = m_dir;
    Spec s = planned({.name = "Health", .purpose = "x", .facts = {"I sleep badly at night often", "Vegetarian", "Tall"}});
    ASSERT_TRUE(specialists::write(home, s, "2026-12-18"));
    const std::string folder = specialists::folder(home, "health").string();
    sql("INSERT INTO projects (id, machine_id, project_path, project_name, created_at, updated_at) VALUES (5, 'local', '" + folder +
        "', 'health', 1, 1)");
    sql("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status, project_id) VALUES ('health-1', "
        "'local', 1, 'active', 5)");
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    session_log::TmuxSessionRecord row;
    row.tmux_name = "health-1";
    row.machine_id = "local";
    row.project_path = folder;

    std::vector<std::string> titles;
    int fail_at = 2;
    specialists::STORE.set([&](int64_t project, const std::string& category, const std::string& title,
                               const std::string& body) -> Result<void> {
        EXPECT_EQ(project, 5);
        EXPECT_EQ(category, "memory");
        if (static_cast<int>(titles.size()) + 1 == fail_at) return fail("disk full");
        titles.push_back(title);
        if (titles.size() == 1) EXPECT_EQ(body, "I sleep badly at night often (the user told me on 2026-12-18, when I was made)");
        return {};
    });
    specialists::seed_for_session(row);
    EXPECT_TRUE(logged(log::Level::Warn, "specialists: health: first facts not saved yet: disk full"));
    EXPECT_EQ(read(specialists::facts_path(home, "health")).find("true"), std::string::npos);

    fail_at = 0;
    titles.clear();
    specialists::seed_for_session(row);
    EXPECT_EQ(titles, (std::vector<std::string>{"2026-12-18 I sleep badly at night often", "2026-12-18 Vegetarian",
                                                "2026-12-18 Tall"}));
    EXPECT_TRUE(logged(log::Level::Info, "specialists: health: saved 3 first facts into project 5"));
    titles.clear();
    specialists::seed_for_session(row);
    EXPECT_TRUE(titles.empty());

    // A corrupted file is warned about and left as it is.
    std::ofstream(specialists::facts_path(home, "health")) << "{\"broken\"";
    specialists::seed_for_session(row);
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(read(specialists::facts_path(home, "health")), "{\"broken\"");
    specialists::STORE.clear();
}
