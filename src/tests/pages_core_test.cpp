#include "pages_core/guards.h"
#include "pages_core/keep.h"
#include "pages_core/library.h"

#include "base/paths.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brek;
using namespace brek::pages_core;

namespace {

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(PageGuards, PercentDecodeAndNormalise) {
    EXPECT_EQ(percent_decode("%41"), "A");
    EXPECT_EQ(percent_decode("%c3%bc"), "\xC3\xBC");
    EXPECT_EQ(percent_decode("a%4"), "a%4");
    EXPECT_EQ(percent_decode("%zz%+5+"), "%zz%+5+");
    EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");

    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    for (const auto& c : std::initializer_list<Case>{{"a/./b", "a/b"},
                                                    {"a/../b", "b"},
                                                    {"a//b", "a/b"},
                                                    {"../b", std::nullopt},
                                                    {"/a", std::nullopt},
                                                    {"", std::nullopt},
                                                    {"a/..", std::nullopt},
                                                    {"a/\xff", std::nullopt}})
        EXPECT_EQ(normalize_rel(c.in), c.out) << c.in;
    // Encoded climbs reach the normaliser decoded, and are refused there.
    EXPECT_EQ(normalize_rel(percent_decode("%2e%2e/secret")), std::nullopt);
    EXPECT_EQ(normalize_rel(percent_decode("%2F%2Fetc/passwd")), std::nullopt);
}

TEST(PageGuards, SecretsAndExtensions) {
    for (std::string_view p : {"a/.aws/b/config", "x/.ssh/", "id_rsa", "keys/id_ed25519.pub", "CERT.PEM", ".env",
                               "app/.env.local", "a/Keychains/x", "b.p12", "login.keychain-db"})
        EXPECT_TRUE(is_secret(p)) << p;
    for (std::string_view p : {"aws/config", "environment", ".envrc", "notes/.Ssh2"}) EXPECT_FALSE(is_secret(p)) << p;
    EXPECT_EQ(ext("archive.tar.GZ"), "gz");
    EXPECT_EQ(ext(".bashrc"), "");
    EXPECT_EQ(ext("README"), "");
}

TEST(PageGuards, InsideFolderRefusesEveryWayOut) {
    brek::testing::TempHome home;
    const fs::path page = home.path() / "page";
    put(page / "ok.png", "x");
    put(page / "sub/ok.css", "x");
    put(page / ".git/config", "x");
    put(page / "node_modules/x.js", "x");
    put(page / "id_ed25519", "x");
    put(page / ".env.production", "x");
    put(home.path() / "outside/secret.txt", "x");
    fs::create_directory_symlink(home.path() / "outside", page / "linked");
    fs::create_symlink(home.path() / "outside/secret.txt", page / "alias.txt");

    EXPECT_EQ(inside_folder(page, "sub/ok.css"), page / "sub/ok.css");
    EXPECT_EQ(inside_folder(page, "./ok.png"), page / "ok.png");
    for (std::string_view rel : {".git/config", "node_modules/x.js", "id_ed25519", ".env.production", "linked/secret.txt",
                                 "alias.txt", "sub", "missing.png", "../outside/secret.txt", "sub/../../outside/secret.txt"})
        EXPECT_EQ(inside_folder(page, rel), std::nullopt) << rel;
    EXPECT_EQ(regular_size(page / "ok.png"), 1u);
    EXPECT_EQ(regular_size(page / "sub"), std::nullopt);
}

TEST(PageKeeping, KindsTitlesAndHeadings) {
    EXPECT_EQ(kind_of("a/Index.HTML"), "page");
    EXPECT_EQ(kind_of("n.markdown"), "markdown");
    EXPECT_EQ(kind_of("x.tiff"), "image");
    EXPECT_EQ(kind_of("x.opus"), "audio");
    EXPECT_EQ(kind_of("x.txt"), "file");
    EXPECT_EQ(title_of("f.html", "<TITLE lang=en>\n  Q3 &amp; plan\n</title><h1>H</h1>", "page"), "Q3 & plan");
    EXPECT_EQ(title_of("f.html", "<h1 class=x>The <b>big</b> one</h1>", "page"), "The big one");
    EXPECT_EQ(title_of("f.html", "<p>nothing</p>", "page"), "f.html");
    EXPECT_EQ(title_of("f.md", "intro\n  # Heading  one \n# later", "markdown"), "Heading one");
    EXPECT_EQ(first_heading("## sub\n# \n# real", "markdown"), std::nullopt);
    EXPECT_EQ(title_of("fb", "", "page"), "fb");
    EXPECT_EQ(unescape_entities("&amp;lt;"), "<");
}

TEST(PageKeeping, ReferencesKeepOnlyLocalRelativeFiles) {
    const std::string html =
        "<img src=\"pics/a%20b.png?v=2\"><a href='https://x.org/y'>x</a><a href=mailto:me@x>m</a>"
        "<a href=\"/abs.png\">a</a><a href=\"#top\">t</a><a href=\"../up.png\">u</a><img data-src=\"no.png\">"
        "<img src=\"pics/a%20b.png\"><video poster=\"p.jpg\"></video><object data=\"d.svg\"></object>"
        "<div style=\"background:url( 'bg.png' )\"></div><link href=\"style.css\">";
    EXPECT_EQ(references(html, "page"),
              (std::vector<std::string>{"pics/a b.png", "style.css", "p.jpg", "d.svg", "bg.png"}));
    EXPECT_EQ(references("see [x](<img/a.png> \"title\") and ![y](b.png) [z](http://q)", "markdown"),
              (std::vector<std::string>{"img/a.png", "b.png"}));
    EXPECT_TRUE(references("<img src=a.png>", "file").empty());
}

TEST(PageKeeping, TemporaryPlaces) {
    EXPECT_TRUE(is_temporary(" /tmp/x/a.html"));
    EXPECT_TRUE(is_temporary("/home/u/scratchpad/a.md"));
    EXPECT_TRUE(is_temporary("/home/u/split-fixture-3/a.md"));
    EXPECT_FALSE(is_temporary("/home/u/project/a.md"));
    EXPECT_TRUE(is_shared_temp_root("/tmp/"));
    EXPECT_TRUE(is_shared_temp_root("/var/folders/ab/cd/T"));
    EXPECT_FALSE(is_shared_temp_root("/var/folders/ab/cd/T/job"));
    EXPECT_FALSE(is_shared_temp_root("/tmp/job"));
}

TEST(PageKeeping, TemporaryFolderIsCopiedWholeWithoutSecretsOrLinks) {
    brek::testing::TempHome home;  // lives below /tmp, a temporary place
    const fs::path src = home.path() / "job";
    put(src / "index.html", "<title>T</title><img src=\"pic.png\"><a href=\".env\">e</a><a href=\"id_rsa\">k</a>");
    put(src / "pic.png", "png");
    put(src / "other/notes.txt", "n");
    put(src / ".env", "SECRET=1");
    put(src / "id_rsa", "key");
    put(src / ".git/HEAD", "ref");
    fs::create_symlink("/etc/hostname", src / "host.txt");
    const fs::path dest = home.path() / "lib/2026-12/7";

    auto kept = keep(src / "index.html", dest);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(kept->copied);
    EXPECT_TRUE(kept->whole);
    EXPECT_EQ(kept->base_dir, dest);
    EXPECT_EQ(kept->main_file, "index.html");
    EXPECT_EQ(kept->refs, std::vector<std::string>{"pic.png"});
    EXPECT_TRUE(fs::exists(dest / "pic.png"));
    EXPECT_TRUE(fs::exists(dest / "other/notes.txt"));
    for (const char* never : {".env", "id_rsa", ".git/HEAD", "host.txt"}) EXPECT_FALSE(fs::exists(dest / never)) << never;

    EXPECT_EQ(keep(src, dest).error().message, "not a file");
}

TEST(PageKeeping, OversizedFolderFallsBackToReferences) {
    brek::testing::TempHome home;
    const fs::path src = home.path() / "deep";
    put(src / "a.md", "![p](p.png)");
    put(src / "p.png", "p");
    put(src / "1/2/3/4/5/6/7/8/x.txt", "too deep");
    EXPECT_EQ(folder_files(src), std::nullopt);
    auto kept = keep(src / "a.md", home.path() / "dest");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->copied);
    EXPECT_FALSE(kept->whole);
    EXPECT_EQ(kept->refs, std::vector<std::string>{"p.png"});
    EXPECT_FALSE(fs::exists(home.path() / "dest/1"));
}

TEST(PagesLibrary, TagsAreCheckedPieceByPiece) {
    using Tags = std::vector<std::string>;
    EXPECT_EQ(std::get<std::string>(parse_tags("Bad,ok")), "a tag uses only a-z, 0-9 and -");
    EXPECT_EQ(std::get<Tags>(parse_tags(" decide , later,, decide")), (Tags{"decide", "later"}));
    EXPECT_EQ(std::get<std::string>(parse_tags(std::string(25, 'A'))), "a tag is at most 24 characters");
    EXPECT_EQ(std::get<std::string>(parse_tags("a,b,c,d,e,f,g,h,i,j,k,l,m")), "at most 12 tags on one page");
    EXPECT_EQ(std::get<Tags>(parse_tags("")), Tags{});
}

TEST(PagesLibrary, JsonIsOrderedAndSafeInsideScript) {
    EXPECT_EQ(json_str("</script>"), "\"\\u003c/script\\u003e\"");
    EXPECT_EQ(json_str("a\xE2\x80\xA8" "b\x01\xC3\xBC&\"\\\n"), "\"a\\u2028b\\u0001\xC3\xBC\\u0026\\\"\\\\\\n\"");
    EXPECT_EQ(url_path("a b/\xC3\xBC-._~.png"), "a%20b/%C3%BC-._~.png");

    Entry older{.id = 9, .title = "old", .kind = "image", .base_dir = "/x", .main_file = "a b.png", .at = 100};
    Entry tie_low{.id = 3, .title = "low", .kind = "page", .main_file = "i.html", .at = 1700000000.6};
    Entry tie_high{.id = 4, .title = "<b>", .goal = 12, .kind = "page", .main_file = "i.html", .at = 1700000000.6};
    const std::string json = library_json({older, tie_low, tie_high}, false);
    EXPECT_LT(json.find("\"id\":4"), json.find("\"id\":3"));
    EXPECT_LT(json.find("\"id\":3"), json.find("\"id\":9"));
    EXPECT_NE(json.find("\"at\":1700000001,"), std::string::npos);
    EXPECT_NE(json.find("\"goal\":null"), std::string::npos);
    EXPECT_NE(json.find("\"href\":\"/p/9/a%20b.png\""), std::string::npos);
    EXPECT_EQ(json.find("<b>"), std::string::npos);
    EXPECT_NE(library_json({older}, true).find("\"href\":\"file:///x/a%20b.png\""), std::string::npos);

    const std::string page = render_library({tie_high}, true);
    EXPECT_NE(page.find("const SURFACE = \"app\";"), std::string::npos);
    EXPECT_EQ(page.find("{{DATA}}"), std::string::npos);
    EXPECT_EQ(html_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}
