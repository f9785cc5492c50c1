#include "notes/notes.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "support/embed_world.h"
#include "support/log_capture.h"
#include "support/model_service_standin.h"
#include "support/temp_home.h"
#include "vector_bytes/vector_bytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace brek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ModelServiceStandIn;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class Notes : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::path(std::getenv("HOME")) / "notes";
        notes::detail::set_clock([this] { return clock; });
    }
    sql::Connection db() { return std::move(*notes::open_index(folder)); }
    int64_t count(const std::string& sql_text) { return db().query_int(sql_text)->value_or(-1); }
    json save(std::string_view text, std::optional<std::string> id = std::nullopt) {
        auto r = notes::save_in(folder, id, text);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json{};
    }
    std::string fail_text(const Result<json>& r) { return r ? "(succeeded)" : r.error().message; }

    fs::path folder;
    int64_t clock = 1736847015;  // 2025-01-14 09:30:15 UTC
};

// ---- ids, titles, chunks -----------------------------------------------------

TEST(NotesText, TitlesAndIds) {
    EXPECT_EQ(notes::title_of("  \n\n## Shopping list\r\nmilk"), "Shopping list");
    EXPECT_EQ(notes::title_of(" \n \n"), "Untitled");
    EXPECT_EQ(notes::title_of("###\nbody"), "Untitled");
    EXPECT_EQ(notes::title_of(std::string(100, 'x')), std::string(80, 'x'));
    EXPECT_EQ(notes::new_id("Trip to Lyon: hotels & trains", 1736847015), "20250114-093015-trip-to-lyon-hotels-trains");
    EXPECT_EQ(notes::new_id("one two three four five six seven", 0), "19700101-000000-one-two-three-four-five-six");
    EXPECT_EQ(notes::new_id("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 1736847015), "20250114-093015");
    for (const char* bad : {"a/b", "a.b", "a_b", ""}) EXPECT_FALSE(notes::valid_id(bad)) << bad;
    EXPECT_FALSE(notes::valid_id(std::string(81, 'a')));
    EXPECT_TRUE(notes::valid_id(std::string(80, 'a')));
}

TEST(NotesText, ChunksCutAtLinesAndSentences) {
    using V = std::vector<std::string>;
    EXPECT_EQ(notes::chunks_of("Hello world. Next one"), (V{"Hello world. Next one", "Hello world", "Next one"}));
    EXPECT_EQ(notes::chunks_of("# Pi\nPi is 3.14 roughly"), (V{"Pi", "Pi is 3.14 roughly"}));
    EXPECT_EQ(notes::chunks_of("# T\n- item\n> quote\n### Heading\n!!\nx\n![p](a.png)"),
              (V{"T", "item", "quote", "Heading"}));
    EXPECT_EQ(notes::chunks_of("# Same"), (V{"Same"}));
    EXPECT_EQ(notes::chunks_of("# Same\nSame\nSame"), (V{"Same", "Same", "Same"}));
    std::string para = "# T\n";
    for (int i = 0; i < 300; ++i) para += "abcd ";  // 1500 characters without a sentence mark
    const auto chunks = notes::chunks_of(para);
    ASSERT_EQ(chunks.size(), 4u);
    for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_LT(chunks[i].size(), 600u);
        EXPECT_EQ(chunks[i].front(), 'a');
    }
}

TEST(NotesText, SnippetLeavesOutTitleAndPictures) {
    EXPECT_EQ(notes::snippet("# T\n\n![p](a.png)\n one \ntwo", "T"), "one two");
    const std::string line(141, 'y');
    EXPECT_EQ(notes::snippet("# T\n" + line, "T"), std::string(140, 'y') + "\u2026");
}

TEST(NotesText, VectorsFromBlobsAndMeans) {
    const uint8_t ten[10] = {0, 0, 128, 63, 0, 0, 0, 64, 1, 2};
    EXPECT_EQ(notes::from_blob(ten), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_FALSE(notes::normalised_mean({}));
    EXPECT_FALSE(notes::normalised_mean({{1, 0}, {1, 0, 0}}));
    EXPECT_FALSE(notes::normalised_mean({{1, 0}, {-1, 0}}));
    EXPECT_EQ(*notes::normalised_mean({{3, 0}, {0, 0}}), (std::vector<float>{1, 0}));
}

// ---- files -------------------------------------------------------------------

TEST_F(Notes, SaveWritesTheFileAndIndexes) {
    const auto saved = save("# Trip to Lyon: hotels & trains\nBook the TGV.");
    EXPECT_EQ(saved["id"], "20250114-093015-trip-to-lyon-hotels-trains");
    EXPECT_EQ(saved["title"], "Trip to Lyon: hotels & trains");
    EXPECT_EQ(saved["pending_chunks"], 2);
    EXPECT_EQ(read(folder / "20250114-093015-trip-to-lyon-hotels-trains.md"), "# Trip to Lyon: hotels & trains\nBook the TGV.");
    EXPECT_EQ(save("# Trip to Lyon: hotels & trains\nagain")["id"], "20250114-093015-trip-to-lyon-hotels-trains-2");
    // A given id that has no note yet creates it; a later save keeps its creation time.
    save("first", "my-note");
    clock += 100;
    save("second", "my-note");
    EXPECT_EQ(count("SELECT created_at FROM notes WHERE id = 'my-note'"), 1736847015);
    EXPECT_EQ(count("SELECT updated_at FROM notes WHERE id = 'my-note'"), 1736847115);
    const auto got = *notes::get_in(folder, "my-note");
    EXPECT_EQ(got["text"], "second");
    EXPECT_EQ(got["updated_at"], 1736847115);
}

TEST_F(Notes, SaveRefusesBadTextAndIdsAndLeavesNothing) {
    EXPECT_EQ(fail_text(notes::save_in(folder, std::nullopt, " \n\t\n")), "the note is empty");
    EXPECT_EQ(fail_text(notes::save_in(folder, std::nullopt, std::string(524289, 'a'))),
              "the note is 524289 bytes; the cap is 524288");
    EXPECT_TRUE(notes::save_in(folder, std::nullopt, std::string(524288, 'a')));
    EXPECT_EQ(fail_text(notes::save_in(folder, std::nullopt, "bad \xFF bytes")), "the note is not UTF-8 text");
    EXPECT_EQ(fail_text(notes::save_in(folder, std::nullopt, std::string("nul\0here", 8))),
              "the note holds a NUL character");
    for (const std::string& bad : std::vector<std::string>{"a/b", "", std::string(81, 'a'), "../x"})
        EXPECT_EQ(fail_text(notes::save_in(folder, bad, "text")), "'" + bad + "' is not a note id");
    EXPECT_FALSE(fs::exists(folder / "x.md"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_EQ(fail_text(notes::get_in(folder, "missing")), "no note 'missing'");
}

TEST_F(Notes, DeleteMovesFilesToTheTrash) {
    save("# A\nbody ![p](a.assets/1.png)", "a");
    fs::create_directories(folder / "a.assets");
    write(folder / "a.assets" / "1.png", "png");
    clock = 1700000000;
    const auto r = *notes::delete_in(folder, "a");
    EXPECT_EQ(r, (json{{"id", "a"}, {"deleted", true}}));
    EXPECT_TRUE(fs::exists(folder / ".trash" / "a-1700000000.md"));
    EXPECT_TRUE(fs::exists(folder / ".trash" / "a-1700000000.assets" / "1.png"));
    EXPECT_FALSE(fs::exists(folder / "a.md"));
    for (const char* t : {"notes", "chunks", "pictures"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts"), 0);
    EXPECT_TRUE(notes::delete_in(folder, "never-was"));
}

TEST_F(Notes, ScanFollowsTheFolder) {
    save("# Kept\nunchanged", "kept");
    save("# Gone\nbye", "gone");
    fs::remove(folder / "gone.md");
    write(folder / "dropped-in.md", "# Dropped in\nfrom another program");
    write(folder / "Notes.MD", "# wrong case");
    write(folder / "my note.md", "# a space");
    write(folder / "big.md", std::string(524289, 'b'));
    write(folder / "x.md.tmp", "# leftover");
    EXPECT_EQ(*notes::scan_in(folder), (json{{"dropped", 1}, {"indexed", 1}}));
    EXPECT_EQ((*notes::get_in(folder, "dropped-in"))["title"], "Dropped in");
    EXPECT_EQ(*notes::scan_in(folder), (json{{"dropped", 0}, {"indexed", 0}}));
    // An edit by another program shows after the next scan.
    write(folder / "kept.md", "# Kept\nedited");
    EXPECT_EQ((*notes::get_in(folder, "kept"))["text"], "# Kept\nunchanged");
    EXPECT_EQ((*notes::scan_in(folder))["indexed"], 1);
    EXPECT_EQ((*notes::get_in(folder, "kept"))["text"], "# Kept\nedited");
}

TEST_F(Notes, ListNewestFirstWithSnippets) {
    save("# Old\nold body", "old");
    clock += 10;
    save("# New\n![p](x.png)\nnew body", "new");
    const auto listed = *notes::list_in(folder, 10);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (json{{"id", "new"}, {"title", "New"}, {"snippet", "new body"}, {"updated_at", clock}, {"linked", false}}));
    EXPECT_EQ(listed[1]["id"], "old");
    EXPECT_EQ(notes::list_in(folder, 1)->size(), 1u);
}

TEST_F(Notes, RootFollowsTheEnvironment) {
    ::setenv("BREK_NOTES_DIR", "  ", 1);
    EXPECT_EQ(notes::root(), fs::path(std::getenv("XDG_DATA_HOME")) / "BrekTerminal" / "notes");
    ::setenv("BREK_NOTES_DIR", " /x/notes", 1);
    EXPECT_EQ(notes::root(), fs::path(" /x/notes"));
}

// ---- index -------------------------------------------------------------------

TEST_F(Notes, ReindexKeepsVectorsOfUnchangedChunks) {
    save("# T\nOne. Two.", "n");
    const std::vector<float> v(256, 0.0625f);
    const std::string blob = vector_bytes::from_floats(v);
    auto conn = db();
    ASSERT_TRUE(conn.execute("UPDATE chunks SET vec = ?1, vec_model = ?2",
                             sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                             notes::kTextTag));
    ASSERT_TRUE(notes::refresh_note_vec(conn, "n"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE vec IS NOT NULL"), 1);
    EXPECT_EQ(save("# T\nOne. Two.", "n")["pending_chunks"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE vec IS NOT NULL"), 1);
    // A moved sentence keeps its vector; a new one is pending and clears the note vector.
    EXPECT_EQ(save("# T\nThree. Two. One.", "n")["pending_chunks"], 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE vec IS NOT NULL"), 0);
    // Vectors of an older model count as missing.
    ASSERT_TRUE(conn.execute("UPDATE chunks SET vec = X'00000000', vec_model = 'old_model'"));
    EXPECT_EQ(save("# T\nThree. Two. One.", "n")["pending_chunks"], 4);
}

// ---- pictures ----------------------------------------------------------------

TEST_F(Notes, AttachCopiesAndLinksPictures) {
    save("# Cats\nSome cats.", "cats");
    const fs::path src = fs::path(std::getenv("HOME")) / "cat.PNG";
    write(src, "png-bytes");
    const auto first = *notes::attach_image_in(folder, "cats", src, "A [cat]");
    EXPECT_EQ(first["line"], "![A  cat](cats.assets/1.png)");
    EXPECT_EQ(first["title"], "Cats");
    const auto second = *notes::attach_image_in(folder, "cats", src, "again");
    EXPECT_EQ(second["path"], (folder / "cats.assets" / "2.png").string());
    EXPECT_EQ(read(folder / "cats.md"), "# Cats\n\n![again](cats.assets/2.png)\n\n![A  cat](cats.assets/1.png)\n\nSome cats.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pictures WHERE note_id = 'cats'"), 2);
    const fs::path jpeg = fs::path(std::getenv("HOME")) / "x.JPEG", svg = fs::path(std::getenv("HOME")) / "x.svg";
    write(jpeg, "j");
    write(svg, "<svg/>");
    EXPECT_EQ((*notes::attach_image_in(folder, "cats", jpeg, "j"))["line"], "![j](cats.assets/1.jpeg)");
    EXPECT_EQ((*notes::attach_image_in(folder, "cats", svg, "s"))["line"], "![s](cats.assets/3.png)");

    EXPECT_EQ(fail_text(notes::attach_image_in(folder, "cats", folder, "dir")), "no picture at " + folder.string());
    EXPECT_EQ(fail_text(notes::attach_image_in(folder, "cats", folder / "none.png", "x")),
              "no picture at " + (folder / "none.png").string());
    EXPECT_TRUE(fail_text(notes::attach_image_in(folder, "nobody", src, "x")).starts_with("no note 'nobody': "));
    EXPECT_FALSE(fs::exists(folder / "nobody.assets"));
    EXPECT_EQ(fail_text(notes::attach_image_in(folder, "a/b", src, "x")), "'a/b' is not a note id");

    // Removing a line drops its row; the others keep theirs.
    std::string text = read(folder / "cats.md");
    const std::string gone = "![again](cats.assets/2.png)\n\n";
    text.replace(text.find(gone), gone.size(), "");
    save(text, "cats");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pictures WHERE note_id = 'cats'"), 3);  // 1.png, 1.jpeg, 3.png
}

TEST_F(Notes, PicturePassesEmbedRetryAndStopWhenTheServiceIsNotReady) {
    fs::create_directories(folder / "p.assets");
    write(folder / "p.assets" / "1.png", "one");
    write(folder / "p.assets" / "2.png", "two");
    save("# P\n![a](p.assets/1.png)\n![w](https://x/y.png)\n![b](p.assets/2.png)\n![m](p.assets/missing.png)", "p");
    std::vector<std::string> asked;
    std::vector<float> raw(768, 0.0f);
    raw[0] = 3.0f;
    raw[300] = 50.0f;  // beyond the first 256: not used
    auto good = [&](const fs::path& p) -> notes::PictureAnswer {
        asked.push_back(p.filename().string());
        if (p.filename() == "2.png") return std::string("model service protocol: vectors: invalid Base64");
        return raw;
    };
    testing::LogCapture logs;
    EXPECT_EQ(*notes::embed_pictures_in(folder, 4, clock, good), 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"1.png", "2.png"}));
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_EQ(logs.warnings()[0], "notes: picture p.assets/2.png of p: model service protocol: vectors: invalid Base64");
    auto conn = db();
    auto stmt = *conn.prepare("SELECT vec FROM pictures WHERE path = 'p.assets/1.png'");
    ASSERT_TRUE(*stmt.step());
    const auto vec = notes::from_blob(stmt.blob(0));
    ASSERT_EQ(vec.size(), 256u);
    EXPECT_FLOAT_EQ(vec[0], 1.0f);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pictures WHERE tried_at = " + std::to_string(clock)), 4);
    // Nothing is due again within the hour.
    EXPECT_EQ(*notes::embed_pictures_in(folder, 4, clock + 3600, good), 0);
    // Not ready: the pass stops at once and every pending picture waits 600 s.
    asked.clear();
    auto not_now = [&](const fs::path& p) -> notes::PictureAnswer {
        asked.push_back(p.filename().string());
        return notes::NotNow{};
    };
    EXPECT_EQ(*notes::embed_pictures_in(folder, 4, clock + 3601, not_now), 0);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pictures WHERE tried_at = " + std::to_string(clock + 601)), 3);
}

TEST_F(Notes, ServicePictureSpeaksTheModelService) {
    ModelServiceStandIn service;
    const fs::path pic = fs::path(std::getenv("HOME")) / "a.png";
    write(pic, "abc");
    auto answer = notes::service_picture(pic);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(answer));
    EXPECT_EQ(std::get<std::vector<float>>(answer).size(), 768u);
    EXPECT_EQ(service.requests("embed_image").at(0)["priority"], "bulk");
    service.set_image_reply(R"({"ok":false,"error":"not_ready","detail":"warming"})");
    EXPECT_TRUE(std::holds_alternative<notes::NotNow>(notes::service_picture(pic)));
    service.set_image_reply(R"({"ok":true,"vector_b64":"!!"})");
    EXPECT_EQ(std::get<std::string>(notes::service_picture(pic)), "model service protocol: vectors: invalid Base64");
    service.set_image_reply(R"({"ok":true,"vector_b64":"AAAAAA=="})");
    EXPECT_TRUE(std::get<std::string>(notes::service_picture(pic)).starts_with("model service protocol: vectors: 4 bytes"));
    service.set_image_reply(R"({"ok":true})");
    EXPECT_EQ(std::get<std::string>(notes::service_picture(pic)), "model service protocol: no vector_b64");
    service.set_image_reply(R"({"ok":false,"error":"bad_request","detail":"no file"})");
    EXPECT_EQ(std::get<std::string>(notes::service_picture(pic)), "model service: bad_request: no file");
    service.stop();
    EXPECT_TRUE(std::holds_alternative<notes::NotNow>(notes::service_picture(pic)));
}

// ---- embedding, search and related notes ---------------------------------------

class NotesEmbedded : public Notes {
protected:
    void SetUp() override {
        Notes::SetUp();
        world = std::make_unique<testing::EmbedWorld>();
        ASSERT_TRUE(world->ready());
        service = &world->service();
    }
    void TearDown() override { world.reset(); }
    // Stores a vector for every chunk of a note, as the worker would, and its note vector.
    void set_note_vector(const std::string& id, const std::vector<float>& v) {
        auto conn = db();
        const std::string blob = vector_bytes::from_floats(v);
        ASSERT_TRUE(conn.execute("UPDATE chunks SET vec = ?1, vec_model = ?2 WHERE note_id = ?3",
                                 sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                                 notes::kTextTag, id));
        ASSERT_TRUE(notes::refresh_note_vec(conn, id));
    }
    std::unique_ptr<testing::EmbedWorld> world;
    ModelServiceStandIn* service = nullptr;
};

TEST_F(NotesEmbedded, ChunkPassFillsChunkAndNoteVectors) {
    save("# Alpha\nOne line. Another line.", "alpha");
    save("# Beta\nbe", "beta");
    EXPECT_EQ(*notes::embed_pending_in(folder, 4), 4);
    EXPECT_EQ(*notes::embed_pending_in(folder, 16), 1);
    EXPECT_EQ(*notes::embed_pending_in(folder, 16), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE vec_model = 'tembra_fp16_256' AND length(vec) = 1024"), 2);
    // The chunk's document form is what was embedded.
    auto conn = db();
    auto stmt = *conn.prepare("SELECT vec FROM chunks WHERE note_id = 'beta' AND n = 1");
    ASSERT_TRUE(*stmt.step());
    EXPECT_EQ(notes::from_blob(stmt.blob(0)), *embed::embed_text("title: none | text: be"));
    // A service that miscounts fails the pass with the engine's text and stores nothing more.
    save("# Gamma\nga", "gamma");
    service->set_count_delta(1);
    auto failed = notes::embed_pending_in(folder, 16);
    ASSERT_FALSE(failed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE note_id = 'gamma' AND vec IS NULL"), 2);
}

TEST_F(NotesEmbedded, SearchFusesWordsAndMeaning) {
    save("# Coffee machine\nDescaling the Kaffee-Maschine monthly.", "coffee");
    save("# Garden\nWater the tomatoes.", "garden");
    save("# Bikes\nChain oil.", "bikes");
    const auto q = *embed::embed_text("task: search result | query: tomatoes");
    set_note_vector("garden", q);
    std::vector<float> other(256, 0.0f);
    other[0] = 1.0f;
    set_note_vector("coffee", other);
    auto r = *notes::search_in(folder, "tomatoes", 10);
    EXPECT_TRUE(r["by_meaning"]);
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["id"], "garden");
    EXPECT_TRUE(r["results"][0]["words"]);
    EXPECT_NEAR(r["results"][0]["meaning"].get<double>(), 1.0, 1e-5);
    EXPECT_NEAR(r["results"][0]["score"].get<double>(), 2.0 / 61, 1e-6);
    r = *notes::search_in(folder, "Kaffee-Maschine!", 10);
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["id"], "coffee");
    EXPECT_EQ(r["results"][0]["meaning"], nullptr);
    EXPECT_NEAR(r["results"][0]["score"].get<double>(), 1.0 / 61, 1e-6);
    // Quotes and FTS5 operators in a question are words, never syntax.
    for (const char* odd : {"\"", "tom*", "NEAR(tomatoes", "a b c", "tomatoes\" OR \"x"})
        EXPECT_TRUE(notes::search_in(folder, odd, 10)) << odd;
    // With the engine down, words alone rank.
    service->set_status("standin-1", false);
    embed::detail::reset();
    r = *notes::search_in(folder, "tomatoes", 10);
    EXPECT_FALSE(r["by_meaning"]);
    EXPECT_EQ(r["results"][0]["meaning"], nullptr);
}

TEST(NotesSearch, MatchExpressionsAndCutoffs) {
    EXPECT_EQ(notes::match_expression("a b c"), std::nullopt);
    EXPECT_EQ(notes::match_expression("Kaffee-Maschine!"), "\"kaffee\"* \"maschine\"*");
    EXPECT_EQ(notes::match_expression("NEAR(\"x\" *yy"), "\"near\"* \"yy\"*");
    EXPECT_EQ(notes::match_expression("aa bb cc dd ee ff gg hh ii"), "\"aa\"* \"bb\"* \"cc\"* \"dd\"* \"ee\"* \"ff\"* \"gg\"* \"hh\"*");
    EXPECT_FLOAT_EQ(notes::match_cutoff({0.9f, 0.1f}), 0.2f);
    EXPECT_FLOAT_EQ(notes::match_cutoff(std::vector<float>(12, 0.5f)), 0.2f);
    std::vector<float> s{0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    EXPECT_FLOAT_EQ(notes::match_cutoff(s), 0.15f + 0.05f * 4.4477997f);
    EXPECT_EQ(notes::best_of({{"a", 0.9f}, {"b", 0.897f}, {"c", 0.8f}}), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(notes::small_keep("n", {}, {}, 0.83f, 0.85f));
    EXPECT_FALSE(notes::small_keep("n", {}, {"n"}, 0.77f, 0.85f));
    EXPECT_TRUE(notes::small_keep("n", {}, {"n"}, 0.79f, 0.85f));
    EXPECT_TRUE(notes::small_keep("n", {"x"}, {"x"}, 0.79f, 0.85f));
    EXPECT_FALSE(notes::small_keep("n", {"x"}, {"y"}, 0.79f, 0.85f));
}

TEST_F(Notes, RelatedNotesMarkStrongNeighbours) {
    auto unit = [](float cos) {
        std::vector<float> v(256, 0.0f);
        v[0] = cos;
        v[1] = std::sqrt(1 - cos * cos);
        return v;
    };
    std::vector<float> me(256, 0.0f);
    me[0] = 1.0f;
    save("# Me\nmine", "me");
    save("# A\naa", "a");
    save("# B\nbb", "b");
    save("# C\ncc", "c");
    save("# New\nnot embedded", "fresh");
    auto conn = db();
    auto put = [&](const std::string& id, const std::vector<float>& v) {
        const std::string blob = vector_bytes::from_floats(v);
        ASSERT_TRUE(conn.execute("UPDATE notes SET vec = ?1, vec_model = ?2 WHERE id = ?3",
                                 sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                                 notes::kTextTag, id));
    };
    put("me", me);
    put("a", unit(0.85f));
    put("b", unit(0.83f));
    put("c", unit(0.77f));
    const auto r = *notes::related_in(folder, "me", 5);
    EXPECT_EQ(r["basis"], "text");
    EXPECT_EQ(r["cutoff"], (json{{"floor", 0.78}, {"gap", 0.03}}));
    ASSERT_EQ(r["related"].size(), 3u);
    EXPECT_EQ(r["related"][0]["id"], "a");
    EXPECT_TRUE(r["related"][0]["strong"]);
    EXPECT_TRUE(r["related"][1]["strong"]);
    EXPECT_FALSE(r["related"][2]["strong"]);
    EXPECT_EQ(*notes::related_in(folder, "fresh", 5),
              (json{{"id", "fresh"}, {"ready", false}, {"related", json::array()}, {"pictures", 0}}));
    EXPECT_EQ((*notes::related_in(folder, "nobody", 5))["ready"], false);

    // A picture-only note relates through its picture vector alone.
    save("# Cat\n![c](cat.assets/1.png)\nMy cat", "cat");
    put("cat", unit(0.99f));  // ignored: the note is only a picture
    std::vector<float> picture(256, 0.0f);
    picture[0] = 0.5f;
    picture[2] = std::sqrt(0.75f);  // apart from every text vector but "me"'s direction
    const std::string pic = vector_bytes::from_floats(picture);
    ASSERT_TRUE(conn.execute("UPDATE pictures SET vec = ?1, vec_model = ?2 WHERE note_id = 'cat'",
                             sql::Blob{std::span(reinterpret_cast<const uint8_t*>(pic.data()), pic.size())},
                             notes::kPictureTag));
    const auto cat = *notes::related_in(folder, "cat", 1);
    EXPECT_EQ(cat["basis"], "pictures");
    EXPECT_EQ(cat["pictures"], 1);
    EXPECT_EQ(cat["related"][0]["id"], "me");
    EXPECT_NEAR(cat["related"][0]["score"].get<double>(), 0.5 * 1.0452 + 0.0823, 1e-5);
}

// ---- the worker's holds ----------------------------------------------------------

TEST(NotesWorker, HoldsForVoiceAndMachine) {
    using VA = embed_migrate::VoiceActivity;
    VA voice;
    machine_load::MachineState machine;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    notes::detail::set_hold_sources([&] { return voice; }, [&] { return machine; }, [&] { return now; });
    EXPECT_EQ(notes::hold(), std::nullopt);
    voice.active = true;
    voice.idle_seconds = 5;
    EXPECT_EQ(notes::hold(), "voice is in use");
    voice.idle_seconds = 25;
    EXPECT_EQ(notes::hold(), std::nullopt);
    voice = VA{};
    voice.stt_open = 1;
    EXPECT_EQ(notes::hold(), "voice is in use");
    now += std::chrono::seconds(21);
    EXPECT_EQ(notes::hold(), std::nullopt);  // a stream left open but silent
    voice.utterances = 1;
    EXPECT_EQ(notes::hold(), "voice is in use");
    voice = VA{};
    machine.free_disk_bytes = 1'500'000'000ull;
    EXPECT_EQ(notes::hold(), "the machine is paused");
    machine.free_disk_bytes.reset();
    machine.pressure = machine_load::Pressure::Critical;
    EXPECT_EQ(notes::hold(), "the machine is paused");
}

TEST(NotesWorker, WaitsAreLoggedOnceAndTheirEnd) {
    testing::LogCapture logs;
    std::optional<std::string> last;
    notes::log_wait(last, "voice is in use");
    notes::log_wait(last, "voice is in use");
    notes::log_wait(last, std::nullopt);
    notes::log_wait(last, std::nullopt);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"notes: embedding waits: voice is in use", "notes: embedding can run"}));
}

TEST_F(NotesEmbedded, WorkerDrainsChunksThenPicturesAndHonoursHolds) {
    using VA = embed_migrate::VoiceActivity;
    VA voice;
    voice.active = true;
    voice.idle_seconds = 5;
    notes::detail::set_hold_sources([&] { return voice; }, [] { return machine_load::MachineState{}; }, {});
    fs::create_directories(folder / "w.assets");
    write(folder / "w.assets" / "1.png", "pic");
    std::string text = "# Worker\n![p](w.assets/1.png)\n";
    for (int i = 0; i < 20; ++i) text += "Sentence number " + std::to_string(i) + ". ";
    save(text, "w");
    notes::detail::set_picture_embedder([](const fs::path&) -> notes::PictureAnswer { return std::vector<float>(768, 1.0f); });
    auto logs = std::make_unique<testing::LogCapture>();
    std::optional<std::string> last;
    notes::detail::drain(folder, last);
    notes::detail::drain(folder, last);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE vec IS NOT NULL"), 0);
    voice = VA{};
    notes::detail::drain(folder, last);
    const auto lines = logs->lines();
    logs.reset();
    EXPECT_EQ(lines, (std::vector<std::string>{"notes: embedding waits: voice is in use", "notes: embedding can run",
                                               "notes: embedded 16 chunks", "notes: embedded 5 chunks",
                                               "notes: embedded 1 pictures"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE vec IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pictures WHERE vec_model = 'tembraimg_g2447_256'"), 1);

    save("# Later\nmore", "later");
    service->set_status("standin-1", false);
    embed::detail::reset();
    last.reset();
    notes::detail::drain(folder, last);
    EXPECT_EQ(last, "Tembra is not ready");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE note_id = 'later' AND vec IS NULL"), 2);
}

// ---- the notes tool ----------------------------------------------------------------

TEST_F(Notes, ToolActionsArgumentsAndLimits) {
    auto call = [&](const json& args) { return notes::tool_in(folder, args); };
    auto added = call({{"action", "add"}, {"text", "# Groceries\nmilk"}, {"title", "Groceries"}});
    ASSERT_TRUE(added.ok) << added.text;
    const auto a = json::parse(added.text);
    EXPECT_EQ(read(folder / (a["id"].get<std::string>() + ".md")), "# Groceries\nmilk");
    EXPECT_EQ(a["note"], "Saved. Links to related notes appear once it is embedded (a few seconds, not while voice is on).");
    EXPECT_EQ(added.text, a.dump(2));
    clock += 1;
    const auto b = json::parse(call({{"action", "add"}, {"text", "eggs"}, {"title", " Shopping "}}).text);
    EXPECT_EQ(read(folder / (b["id"].get<std::string>() + ".md")), "# Shopping\n\neggs");
    for (int i = 0; i < 3; ++i) save("note " + std::to_string(i), "n" + std::to_string(i));

    auto listed = [&](const json& limit) {
        json args = {{"action", "list"}};
        if (!limit.is_null()) args["limit"] = limit;
        return json::parse(call(args).text).size();
    };
    EXPECT_EQ(listed(0), 1u);
    EXPECT_EQ(listed(2), 2u);
    EXPECT_EQ(listed(-3), 5u);
    EXPECT_EQ(listed(2.5), 5u);
    EXPECT_EQ(json::parse(call(json::object()).text).size(), 5u);

    struct Case {
        json args;
        std::string text;
    };
    const std::vector<Case> refusals{
        {{{"action", "add"}}, "notes add: give 'text' (markdown)"},
        {{{"action", "update"}, {"id", "n0"}}, "notes update: give 'id' and 'text'"},
        {{{"action", "get"}, {"id", 3}}, "notes get: give 'id'"},
        {{{"action", "search"}}, "notes search: give 'query'"},
        {{{"action", "related"}}, "notes related: give 'id'"},
        {{{"action", "delete"}}, "notes delete: give 'id'"},
        {{{"action", "List"}}, "notes: unknown action 'List' (add, update, search, get, related, list, delete)"},
        {{{"action", "update"}, {"id", "nope"}, {"text", "x"}}, "no note 'nope'"},
    };
    for (const auto& c : refusals) {
        const auto r = call(c.args);
        EXPECT_FALSE(r.ok) << c.args.dump();
        EXPECT_EQ(r.text, c.text);
    }
    EXPECT_FALSE(fs::exists(folder / "nope.md"));
    EXPECT_TRUE(call({{"action", "update"}, {"id", "n0"}, {"text", "changed"}}).ok);
    EXPECT_EQ(json::parse(call({{"action", "get"}, {"id", "n0"}}).text)["text"], "changed");
    EXPECT_TRUE(json::parse(call({{"action", "search"}, {"query", "changed"}}).text)["results"].size() == 1);
    EXPECT_TRUE(call({{"action", "delete"}, {"id", "n0"}}).ok);
    EXPECT_EQ(notes::tool_definition()["inputSchema"]["properties"]["action"]["enum"].size(), 7u);
}

TEST(NotesTool, SpokenNotes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"Hey Brek, take a note: call the dentist tomorrow.", "call the dentist tomorrow"},
        {"make a note that the car is on level 3", "the car is on level 3"},
        {"add note saying hello", "hello"},
        {"note: buy milk", "buy milk"},
        {"okay please new note - book the flights", "book the flights"},
        {"Please, Add A Note, Pick Up Anna...", "Pick Up Anna"},
        {"note buy milk", std::nullopt},
        {"take a note", std::nullopt},
        {"take a note: ...", std::nullopt},
        {"what is the weather", std::nullopt},
        {"okayish note: x", std::nullopt},
    };
    for (const auto& [phrase, want] : cases) EXPECT_EQ(notes::note_from_phrase(phrase), want) << phrase;
}

}  // namespace
}  // namespace brek
