// The files tool in a home of the test's own: listing, reading and finding
// inside the readable area, the credential stores and Brek's own state kept
// out, and the project-root guard.

#include "mcp_handler/mac_files.h"
#include "mcp_handler/mcp_handler.h"

#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class MacFilesTool : public ::testing::Test {
protected:
    void SetUp() override { m_root = fs::path(std::getenv("HOME")); }
    fs::path put(const std::string& relative, const std::string& bytes) {
        const fs::path p = m_root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string call(const json& arguments) {
        auto r = mcp_handler::tool_mac_files(arguments);
        return r ? *r : "refused: " + r.error().message;
    }
    brek::testing::TestHome m_home;
    fs::path m_root;
};

}  // namespace

TEST_F(MacFilesTool, ListingTheHomeShowsFoldersFirstAndKeepsSecretsOut) {
    put("notes.txt", std::string(1536, 'n'));
    put("Alpha.md", "a");
    put("src/main.cpp", "int main() {}");
    put(".ssh/id_ed25519", "key");
    put(".aws/credentials", "key");
    put(".brek/secrets.key", "key");
    put(".env", "TOKEN=1");
    fs::create_directories(m_root / "Docs");
    const std::string listing = call(json::object());
    EXPECT_TRUE(listing.starts_with(m_root.string() + " (")) << listing;
    for (const char* secret : {".ssh", ".aws", ".brek", ".env"}) EXPECT_EQ(listing.find(secret), std::string::npos) << listing;
    const auto docs = listing.find("  d        -  Docs/\n");
    const auto src = listing.find("  d        -  src/\n");
    const auto alpha = listing.find("  -       1B  Alpha.md\n");
    const auto notes = listing.find("  -     1.5K  notes.txt\n");
    ASSERT_NE(docs, std::string::npos) << listing;
    EXPECT_TRUE(docs < src && src < alpha && alpha < notes) << listing;
    const std::string one = call({{"limit", 0}});
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3) << one;  // the head, one entry, the rest counted
    EXPECT_TRUE(one.ends_with(" more (raise 'limit')\n")) << one;
}

TEST_F(MacFilesTool, PathsOutsideTheAreaOrThroughCredentialStoresAreRefused) {
    put("Documents/plan.md", "the plan");
    put(".ssh/config", "Host x");
    fs::create_symlink("/etc", m_root / "etc-link");
    const std::string etc = fs::canonical("/etc").string();
    const struct {
        json arguments;
        std::string answer;
    } cases[] = {
        {{{"action", "list"}, {"path", "Documents"}}, "refused: path must be absolute (or start with ~): Documents"},
        {{{"action", "read"}, {"path", "~/.ssh/config"}}, "refused: refusing to read under '.ssh' (credential store)"},
        {{{"action", "list"}, {"path", "~/etc-link"}},
         "refused: " + etc + " is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)"},
        {{{"action", "read"}}, "refused: missing 'path'"},
        {{{"action", "read"}, {"path", "~/Documents"}}, "refused: " + (m_root / "Documents").string() + " is a directory — use action 'list'"},
        {{{"action", "find"}, {"query", "  "}}, "refused: missing 'query' for find"},
        {{{"action", "List"}}, "refused: unknown action 'List' (list | read | find)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.arguments), c.answer) << c.arguments.dump();
    EXPECT_NE(call({{"path", "~/Documents"}}).find("plan.md"), std::string::npos);
}

TEST_F(MacFilesTool, ReadingStopsAtTheLimitAndNeverInsideACharacter) {
    const fs::path long_text = put("long.txt", std::string(1500, 'x'));
    std::string answer = call({{"action", "read"}, {"path", "~/long.txt"}, {"max_bytes", 10}});
    EXPECT_EQ(answer, long_text.string() + " (1.5K)\n\n" + std::string(1000, 'x') +
                          "\n\n[truncated at 1000 of 1500 bytes — raise 'max_bytes']");
    // The 1000th and 1001st bytes are one character: the text ends before it.
    const fs::path split = put("split.txt", std::string(999, 'y') + "é" + std::string(100, 'z'));
    answer = call({{"action", "read"}, {"path", split.string()}, {"max_bytes", 1000}});
    EXPECT_EQ(answer, split.string() + " (1.1K)\n\n" + std::string(999, 'y') +
                          "\n\n[truncated at 1000 of 1101 bytes — raise 'max_bytes']");
    const fs::path picture = put("shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\xff'));
    EXPECT_EQ(call({{"action", "read"}, {"path", picture.string()}}),
              "refused: " + picture.string() +
                  " is not UTF-8 text (608B). Use transfer_file to copy it to your machine, or the 'document' tool if "
                  "it is a PDF/office file.");
    const fs::path whole = put("short.txt", "héllo\n");
    EXPECT_EQ(call({{"action", "read"}, {"path", whole.string()}}), whole.string() + " (7B)\n\nhéllo\n");
}

TEST_F(MacFilesTool, FindMatchesNamesAndSkipsBuildFolders) {
    put("work/report.md", "r");
    put("work/Monthly-Report.pdf", "r");
    put("work/app/node_modules/report-lib/index.js", "r");
    put("work/.git/report-ref", "r");
    put(".ssh/report", "r");
    const std::string root = (m_root / "work").string();
    EXPECT_EQ(call({{"action", "find"}, {"query", "REPORT"}, {"path", "~/work"}}),
              "2 match(es) for 'REPORT' under " + root + "\n" + root + "/Monthly-Report.pdf\n" + root + "/report.md");
    // A skipped folder can match by its own name.
    EXPECT_EQ(call({{"action", "find"}, {"query", "modules"}, {"path", "~/work"}}),
              "1 match(es) for 'modules' under " + root + "\n" + root + "/app/node_modules/");
    // Given as the root, a skipped folder is searched.
    EXPECT_EQ(call({{"action", "find"}, {"query", "index"}, {"path", "~/work/app/node_modules"}}),
              "1 match(es) for 'index' under " + root + "/app/node_modules\n" + root +
                  "/app/node_modules/report-lib/index.js");
    EXPECT_EQ(call({{"action", "find"}, {"query", "zebra"}}), "No match for 'zebra' under " + m_root.string());
    EXPECT_EQ(call({{"action", "find"}, {"query", "report"}, {"path", "~/work"}, {"limit", 1}}).substr(0, 16),
              "1 match(es) for ");
}

TEST_F(MacFilesTool, PathsStayInsideTheProjectRoot) {
    put("proj/src/a.txt", "a");
    put("x", "beside the root");
    fs::create_symlink(m_root / "x", m_root / "proj/out");
    const fs::path root = m_root / "proj";
    EXPECT_EQ(*mcp_handler::resolve_in_root(root, "src/a.txt"), fs::canonical(root / "src/a.txt"));
    EXPECT_EQ(mcp_handler::resolve_in_root(root, "../x").error().message, "path '../x' escapes the project root");
    EXPECT_EQ(mcp_handler::resolve_in_root(root, "out").error().message, "path 'out' escapes the project root");
    EXPECT_EQ(mcp_handler::resolve_in_root(root, "../y").error().message, "'../y': No such file or directory");
    EXPECT_EQ(mcp_handler::resolve_in_root(m_root / "nowhere", "/etc").error().message,
              "project root '" + (m_root / "nowhere").string() + "': No such file or directory");
}

TEST(MacFilesSizes, ShortHumanForms) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0B"}, {512, "512B"}, {1023, "1023B"}, {1536, "1.5K"}, {12ull << 20, "12.0M"},
        {uint64_t(3.2 * (1ull << 30)), "3.2G"}, {5ull << 40, "5120.0G"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(mcp_handler::human_size(bytes), text) << bytes;
}
