// Files named on another machine of the fleet, fetched over ssh before they
// are previewed or converted: "another machine" is a loopback sshd that logs
// into this test's own home, so its files are folders of this test.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/caller_file.h"
#include "mcp_handler/preview.h"

#include "base/paths.h"
#include "base/text.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/tmux_world.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;
using session_tools::Caller;

namespace {

std::vector<std::pair<std::string, std::string>> s_shown;
char* show(const char* action, const char* argument) {
    s_shown.emplace_back(action, argument);
    return nullptr;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CallerFileRemote : public ::testing::Test {
protected:
    void SetUp() override {
        BREK_REQUIRE_SSHD(m_world);
        // The run-time folder follows TMPDIR: keep this test's copies in its own world.
        fs::create_directories(m_world.root / "tmp");
        ::setenv("TMPDIR", (m_world.root / "tmp").c_str(), 1);
        m_far = m_world.root / "far";
        fs::create_directories(m_far);
        const auto far = m_world.remote("dev-box");
        json machine = {{"id", "dev-box"},
                        {"host", far.host},
                        {"user", far.user},
                        {"identityFile", far.identity_file.value_or("")}};
        if (far.port) machine["port"] = *far.port;
        auto dir = paths::app_support_dir();
        ASSERT_TRUE(dir);
        fs::create_directories(*dir);
        // The same computer under a name no file name may hold, and a machine that does not answer.
        json odd = machine;
        odd["id"] = "Ann's Mac";
        json down = machine;
        down["id"] = "down";
        down["port"] = 1;
        std::ofstream(*dir / "config.json") << json{{"machines", json::array({machine, odd, down})}}.dump();
        m_run = *paths::runtime_dir();
    }
    void TearDown() override {
        mcp_handler::detail::wait_for_page_records();
        mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, nullptr);
        mcp_handler::DOCUMENT_CONVERTER.set({});
    }

    // A file on the other machine (a sparse one when only its size matters).
    std::string put_far(const std::string& name, const std::string& bytes) {
        std::ofstream(m_far / name, std::ios::binary) << bytes;
        return (m_far / name).string();
    }
    std::string sized_far(const std::string& name, uint64_t size) {
        const std::string p = put_far(name, "");
        fs::resize_file(p, size);
        return p;
    }
    // The local path, or "refused: " and the refusal.
    std::string fetch(const json& arguments, const std::string& path, const Caller& caller = Caller::app(),
                      std::string_view purpose = "preview") {
        auto r = mcp_handler::localize_caller_file(arguments, caller, path, purpose);
        return r ? r->string() : "refused: " + r.error().message;
    }
    // Where a fetch of `path` from `machine` lands, worked out on its own.
    fs::path copy_of(const std::string& purpose, const std::string& machine, const std::string& path) const {
        const std::string hashed = machine + '\xff' + path + '\xff';
        return m_run / fmt::format("brek-{}-{}-{:016x}-{}", purpose,
                                   mcp_handler::preview_temp_path::safe_component(machine), text::siphash13(hashed),
                                   mcp_handler::preview_temp_path::safe_component(fs::path(path).filename().string()));
    }
    std::vector<std::string> copies() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_run))
            if (e.path().filename().string().starts_with("brek-")) out.push_back(e.path().filename());
        return out;
    }

    test::TmuxWorld m_world;
    fs::path m_far, m_run;
};

}  // namespace

TEST_F(CallerFileRemote, TheCopysNameIsStableAndLaterFetchesOverwriteIt) {
    // The name's hash: SipHash-1-3 under the zero key over the machine, 0xFF, the path, 0xFF.
    EXPECT_EQ(fmt::format("{:016x}", text::siphash13("dev-box\xff/tmp/R\xc3\xa9sum\xc3\xa9 final.html\xff")),
              "4630f5fc4a8575d8");

    const std::string path = put_far("Résumé final.html", "<h1>first</h1>");
    const std::string got = fetch({{"machine_id", "dev-box"}}, path);
    const fs::path expected = copy_of("preview", "dev-box", path);
    ASSERT_EQ(got, expected.string());
    EXPECT_TRUE(expected.filename().string().starts_with("brek-preview-dev-box-"));
    EXPECT_TRUE(expected.filename().string().ends_with("-R_sum__final.html"));
    EXPECT_EQ(read(got), "<h1>first</h1>");

    // The copy is in the private run-time folder, never loose in the shared temporary folder.
    EXPECT_EQ(fs::path(got).parent_path(), m_run);
    EXPECT_NE(m_run, m_world.root / "tmp");
    struct stat st {};
    ASSERT_EQ(::stat(m_run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The same machine and path: the same name, now holding the newer bytes.
    put_far("Résumé final.html", "<h1>second, longer</h1>");
    EXPECT_EQ(fetch({{"machine_id", " dev-box "}}, path), got);
    EXPECT_EQ(read(got), "<h1>second, longer</h1>");
    // Another purpose or another path is another copy.
    const std::string other = put_far("notes.md", "# n");
    EXPECT_EQ(fetch({{"machine_id", "dev-box"}}, path, Caller::app(), "document"),
              copy_of("document", "dev-box", path).string());
    EXPECT_EQ(fetch({{"machine_id", "dev-box"}}, other), copy_of("preview", "dev-box", other).string());
    EXPECT_EQ(copies().size(), 3u);
    // A machine's name is made safe for the file name; its hash still tells it apart.
    const std::string odd = fetch({{"machine_id", "Ann's Mac"}}, path);
    EXPECT_EQ(odd, copy_of("preview", "Ann's Mac", path).string());
    EXPECT_TRUE(fs::path(odd).filename().string().starts_with("brek-preview-Ann_s_Mac-")) << odd;
    EXPECT_EQ(read(odd), "<h1>second, longer</h1>");
}

TEST_F(CallerFileRemote, AnEarlierCopyStaysWholeWhileALaterFetchRuns) {
    // The application may still be showing the first copy when the same file is fetched again.
    const std::string path = put_far("deck.html", std::string(256 << 10, 'a'));
    const std::string got = fetch({{"machine_id", "dev-box"}}, path);
    ASSERT_EQ(read(got), std::string(256 << 10, 'a'));
    put_far("deck.html", std::string(256 << 10, 'b'));

    std::atomic<bool> done{false};
    std::string again;
    std::thread later([&] {
        again = fetch({{"machine_id", "dev-box"}}, path);
        done = true;
    });
    int seen_broken = 0;
    while (!done) {
        const std::string now = read(got);
        if (now != std::string(256 << 10, 'a') && now != std::string(256 << 10, 'b')) ++seen_broken;
    }
    later.join();
    EXPECT_EQ(again, got);
    EXPECT_EQ(seen_broken, 0) << "the copy was missing or half written while it was fetched again";
    EXPECT_EQ(read(got), std::string(256 << 10, 'b'));
    // Nothing is left over beside the copy.
    EXPECT_EQ(copies(), std::vector<std::string>{fs::path(got).filename().string()});
}

TEST_F(CallerFileRemote, NamesAShellOrAGlobWouldReadTravelAsTheyAre) {
    // A sibling that a glob of the odd name would match, so a wrong file shows.
    put_far("it's v2x.md", "the wrong one");
    for (const std::string name : {"it's [v2]*.md", "$(touch pwned) `x`.md", "a b\\c?.md"}) {
        const std::string path = put_far(name, "bytes of " + name);
        const std::string got = fetch({{"machine_id", "dev-box"}}, path);
        ASSERT_EQ(got, copy_of("preview", "dev-box", path).string()) << name;
        EXPECT_EQ(read(got), "bytes of " + name) << name;
    }
    EXPECT_FALSE(fs::exists(m_world.home / "pwned"));
    EXPECT_FALSE(fs::exists(m_far / "pwned"));
    // "~" names the other machine's home, as its agent meant it.
    std::ofstream(m_world.home / "todo.md") << "- ship";
    const std::string got = fetch({{"machine_id", "dev-box"}}, "~/todo.md");
    ASSERT_EQ(got, copy_of("preview", "dev-box", "~/todo.md").string());
    EXPECT_EQ(read(got), "- ship");
}

TEST_F(CallerFileRemote, ALinkPlantedAtTheCopysNameIsNotFollowed) {
    const std::string path = put_far("plan.md", "# the plan");
    const fs::path victim = m_world.root / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path copy = copy_of("preview", "dev-box", path);
    fs::create_symlink(victim, copy);

    EXPECT_EQ(fetch({{"machine_id", "dev-box"}}, path), copy.string());
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(read(copy), "# the plan");
}

TEST_F(CallerFileRemote, SizesAreCheckedOnTheOtherMachineBeforeAnyCopy) {
    const std::string film = sized_far("holiday.mov", 3ull << 30);
    const std::string pdf = sized_far("scan.pdf", 30ull << 20);
    const std::string edge = sized_far("edge.png", 26'214'400);
    const std::string folder = (m_far / "folder").string();
    fs::create_directories(folder);
    const std::string missing = (m_far / "gone.txt").string();

    EXPECT_EQ(fetch({{"machine_id", "dev-box"}}, film),
              fmt::format("refused: cannot preview '{}' on 'dev-box': 3221225472 bytes exceeds the 2 GB limit", film));
    EXPECT_EQ(fetch({{"machine_id", "dev-box"}}, pdf),
              fmt::format("refused: cannot preview '{}' on 'dev-box': 31457280 bytes exceeds the 25 MB limit", pdf));
    for (const std::string& unreadable : {missing, folder}) {
        const std::string got = fetch({{"machine_id", "dev-box"}}, unreadable);
        EXPECT_TRUE(got.starts_with(fmt::format("refused: could not inspect '{}' on 'dev-box': ", unreadable))) << got;
    }
    EXPECT_EQ(fetch({{"machine_id", "nowhere"}}, edge), "refused: unknown machine 'nowhere'");
    const std::string silent = fetch({{"machine_id", "down"}}, edge);
    EXPECT_TRUE(silent.starts_with(fmt::format("refused: could not inspect '{}' on 'down': ", edge))) << silent;
    EXPECT_TRUE(copies().empty());

    // Exactly the limit passes, whole.
    const std::string got = fetch({{"machine_id", "dev-box"}}, edge);
    EXPECT_EQ(got, copy_of("preview", "dev-box", edge).string());
    EXPECT_EQ(fs::file_size(got), 26'214'400u);
}

TEST_F(CallerFileRemote, WhichMachineThePathIsOn) {
    // The file exists on both sides of the loopback: a path checked where it is
    // comes back as itself, a fetched one as a copy in the run-time folder.
    const std::string path = put_far("report.md", "# report");
    const std::string fetched = copy_of("preview", "dev-box", path).string();
    auto id = session_log::insert_tmux_session("far-eng", "dev-box", std::string("billing"), m_far.string());
    ASSERT_TRUE(id) << id.error().message;

    const struct {
        const char* what;
        json arguments;
        Caller caller;
        std::string expect;
    } cases[] = {
        {"no machine, no session", json::object(), Caller::app(), path},
        {"host", {{"machine_id", "host"}}, Caller::app(), path},
        {"padded local", {{"machine_id", " local "}}, Caller::app(), path},
        {"blank machine_id", {{"machine_id", "  "}}, Caller::app(), path},
        {"named machine", {{"machine_id", "dev-box"}}, Caller::app(), fetched},
        {"relayed caller", json::object(), Caller::peer("dev-box"), fetched},
        {"relayed caller's local", {{"machine_id", "local"}}, Caller::peer("dev-box"), fetched},
        {"relayed caller's host", {{"machine_id", "host"}}, Caller::peer(" dev-box "), fetched},
        {"caller's own session", json::object(), Caller::session(*id), fetched},
        {"local beats the session's machine", {{"machine_id", "local"}}, Caller::session(*id), path},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch(c.arguments, path, c.caller), c.expect) << c.what;
        fs::remove(fetched);
    }
    // A relayed caller naming a machine this computer does not know.
    EXPECT_EQ(fetch(json::object(), path, Caller::peer("elsewhere")), "refused: unknown machine 'elsewhere'");
}

TEST_F(CallerFileRemote, APreviewShowsTheCopyUnderTheNameTheAgentGave) {
    s_shown.clear();
    mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, &show);
    const std::string page = put_far("index.html", "<h1>far</h1>");
    auto opened = mcp_handler::tool_file_preview(
        {{"action", "open"}, {"session", "far-eng"}, {"path", page}, {"machine_id", "dev-box"}}, Caller::app());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, "ok");
    ASSERT_EQ(s_shown.size(), 1u);
    EXPECT_EQ(s_shown[0].first, "file_preview_open");
    const json shown = {{"path", copy_of("preview", "dev-box", page).string()}, {"source_path", page}};
    EXPECT_EQ(s_shown[0].second, "far-eng\n" + shown.dump());

    // A refused fetch shows nothing.
    s_shown.clear();
    auto refused = mcp_handler::tool_file_preview(
        {{"action", "open"}, {"session", "far-eng"}, {"path", page + ".gone"}, {"machine_id", "dev-box"}},
        Caller::app());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("could not inspect '" + page + ".gone' on 'dev-box': "))
        << refused.error().message;
    EXPECT_TRUE(s_shown.empty());
}

TEST_F(CallerFileRemote, ADocumentOnAnotherMachineIsFetchedAndConverted) {
    std::vector<fs::path> converted;
    mcp_handler::DOCUMENT_CONVERTER.set([&converted](const fs::path& path) -> Result<std::string> {
        converted.push_back(path);
        return "# Minutes\n\n" + read(path);
    });
    const std::string doc = put_far("minutes 12.docx", "decided: ship");
    auto text = mcp_handler::tool_document({{"path", doc}, {"machine_id", "dev-box"}}, Caller::app());
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "# Minutes\n\ndecided: ship");
    ASSERT_EQ(converted.size(), 1u);
    EXPECT_EQ(converted[0], copy_of("document", "dev-box", doc));
    EXPECT_TRUE(converted[0].filename().string().ends_with("-minutes_12.docx"));

    // Too big for a document: refused naming the limit, nothing converted or copied.
    const std::string pdf = sized_far("annual.pdf", 30ull << 20);
    auto big = mcp_handler::tool_document({{"path", pdf}, {"machine_id", "dev-box"}}, Caller::app());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message,
              fmt::format("cannot preview '{}' on 'dev-box': 31457280 bytes exceeds the 25 MB limit", pdf));
    EXPECT_EQ(converted.size(), 1u);
    EXPECT_FALSE(fs::exists(copy_of("document", "dev-box", pdf)));
}
