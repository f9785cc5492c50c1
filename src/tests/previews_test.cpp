#include "previews/previews.h"

#include "world/world.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brek;
using namespace brek::previews;

namespace {

// The preview events emitted since `since`, as "kind id" lines.
std::vector<std::string> events_since(uint64_t since) {
    std::vector<std::string> out;
    const auto r = world::resume(world::epoch(), since);
    if (const auto* ev = std::get_if<world::ResumeEvents>(&r))
        for (const auto& e : ev->events) {
            if (e.kind == "preview_closed") out.push_back("closed " + e.payload["preview_id"].get<std::string>());
            if (e.kind == "preview_opened") out.push_back("opened " + e.payload["preview"]["preview_id"].get<std::string>());
        }
    return out;
}

}  // namespace

TEST(Previews, IdsNamesAndKinds) {
    EXPECT_EQ(preview_id("", "", 0), "pv-69d307cc20f6ef8d");  // FNV-1a of two zero bytes and eight more
    EXPECT_NE(preview_id("s1", "/a.md", 1), preview_id("s1", "/a.md", 2));
    EXPECT_EQ(short_name("https://user@host:8080/path?q=1"), "user@host:8080");
    EXPECT_EQ(short_name("https://"), "https://");
    EXPECT_EQ(short_name("/a/b/report.pdf"), "report.pdf");
    EXPECT_EQ(short_name("/a/b/"), "b");
    EXPECT_EQ(short_name("/a/.."), "/a/..");
    for (const auto& [target, kind] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"http://x/y.png", "url"}, {"/n/NOTES.MD", "md"}, {"/n/Makefile", "text"}, {"/n/.bashrc", "text"},
             {"/n/a.tar.gz", "other"}, {"/n/a.jsonl", "json"}, {"/n/a.metal", "code"}, {"/n/a.tsv", "csv"}})
        EXPECT_EQ(kind_of(target), kind) << target;
}

TEST(Previews, ReplacingTheListAnnouncesOnlyTheDifference) {
    brek::testing::TempHome home;
    const std::string file = (home.path() / "a.md").string();
    std::ofstream(file) << "hello";
    const std::string list = R"([{"target":")" + file + R"(","owner_tmux":"s1","opened_at_ms":5,"project":"p"},
        {"target":"https://example.org/x","owner_tmux":"s1","opened_at_ms":6,"session_id":3},
        {"target":""},{"owner_tmux":"s1"},7,
        {"target":"/x.md","opened_at_ms":1.5,"session_id":18446744073709551615}])";
    const auto id_file = preview_id("s1", file, 5);
    const auto id_url = preview_id("s1", "https://example.org/x", 6);
    const auto id_x = preview_id("", "/x.md", 0);

    uint64_t seq = world::current_seq();
    set_from_text(list);
    EXPECT_EQ(events_since(seq), (std::vector<std::string>{"opened " + id_file, "opened " + id_url, "opened " + id_x}));
    const auto shown = open_previews();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["bytes"], 5);
    EXPECT_EQ(shown[0]["owner"], "s1");
    EXPECT_TRUE(shown[0]["url"].is_null());
    EXPECT_EQ(shown[1]["url"], "https://example.org/x");
    EXPECT_TRUE(shown[1]["path"].is_null());
    EXPECT_EQ(shown[1]["name"], "example.org");
    EXPECT_EQ(shown[2]["session_id"], 0);

    seq = world::current_seq();
    set_from_text(list);  // the same list again: nothing to say
    std::string changed = list;
    changed.replace(changed.find("\"project\":\"p\""), 13, "\"project\":\"q\"");
    set_from_text(changed);
    set_from_text("not json");
    EXPECT_TRUE(events_since(seq).empty());
    EXPECT_EQ(open_previews()[0]["project"], "q");

    set_from_text(R"({"not":"an array"})");
    EXPECT_EQ(events_since(seq), (std::vector<std::string>{"closed " + id_file, "closed " + id_url, "closed " + id_x}));
    EXPECT_TRUE(open_previews().empty());
}

TEST(Previews, FetchWalksAFileInChunks) {
    brek::testing::TempHome home;
    const fs::path file = home.path() / "big.bin";
    std::string bytes(600000, 'x');
    bytes[524288] = 'Y';
    std::ofstream(file, std::ios::binary) << bytes;
    set_open(parse_list(nlohmann::json::parse(R"([{"target":")" + file.string() + R"(","owner_tmux":"s"},
                                                  {"target":"http://h/p","owner_tmux":"s"}])")));
    const auto id = preview_id("s", file.string(), 0);

    auto first = fetch(id, 0, 0);
    ASSERT_TRUE(first);
    const auto& c1 = std::get<FetchedChunk>(*first);
    EXPECT_EQ(c1.data.size(), 524288u);
    EXPECT_FALSE(c1.eof);
    auto second = fetch(id, 524288, 0);
    const auto& c2 = std::get<FetchedChunk>(*second);
    EXPECT_EQ(c2.data.size(), 75712u);
    EXPECT_EQ(c2.data[0], 'Y');
    EXPECT_TRUE(c2.eof);
    const auto past = std::get<FetchedChunk>(*fetch(id, 900000, 10));
    EXPECT_TRUE(past.data.empty());
    EXPECT_EQ(past.offset, 600000u);
    EXPECT_TRUE(past.eof);
    EXPECT_EQ(fetch_file(file.string(), 0, 5000000)->data.size(), 600000u);  // a chunk is at most 1 MiB

    EXPECT_EQ(std::get<std::string>(*fetch(preview_id("s", "http://h/p", 0), 0, 0)), "http://h/p");
    EXPECT_EQ(fetch("pv-0000000000000000", 0, 0).error().code, "not_found");
    EXPECT_EQ(fetch_file((home.path() / "nope").string(), 0, 0).error().code, "read_failed");

    // 51 MiB, sparse: refused before anything is read.
    const fs::path huge = home.path() / "huge.bin";
    { std::ofstream(huge, std::ios::binary); }
    fs::resize_file(huge, 51ull * 1024 * 1024);
    const auto big = fetch_file(huge.string(), 0, 0);
    EXPECT_EQ(big.error().code, "too_large");
    EXPECT_EQ(big.error().message, "53477376 bytes is over the 52428800-byte preview cap");
    fs::resize_file(huge, kMaxFileBytes);
    EXPECT_TRUE(fetch_file(huge.string(), 0, 1));

    // The list replaced: the old id is gone.
    set_open({});
    EXPECT_EQ(fetch(id, 0, 0).error().code, "not_found");
}
