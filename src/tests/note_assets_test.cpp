#include "note_assets/note_assets.h"

#include <gtest/gtest.h>

namespace brek {
namespace {

TEST(NoteAssets, PictureLinesAndReferences) {
    EXPECT_TRUE(note_assets::is_image_line("  ![cat](a.assets/1.png)  "));
    EXPECT_FALSE(note_assets::is_image_line("see ![cat](a.png) here"));
    const auto refs = note_assets::image_refs(
        "x ![a](<one two.png>) y ![b]( b.png \"Title\") ![empty]()\n![c](https://e.com/c.png)");
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0], (std::pair<std::string, std::string>{"a", "one two.png"}));
    EXPECT_EQ(refs[1].second, "b.png");
    EXPECT_EQ(refs[2].second, "https://e.com/c.png");
}

TEST(NoteAssets, FileNamesAndLines) {
    EXPECT_EQ(note_assets::asset_file_name(1, "JPEG"), "1.jpeg");
    EXPECT_EQ(note_assets::asset_file_name(2, ".png"), "2.png");
    EXPECT_EQ(note_assets::asset_file_name(3, "svg"), "3.png");
    EXPECT_EQ(note_assets::asset_file_name(4, std::nullopt), "4.png");
    EXPECT_EQ(note_assets::image_line("n-1", "1.png", " a [b]\nc "), "![a  b  c](n-1.assets/1.png)");
}

TEST(NoteAssets, InsertsBelowSourceOrTitleWithBlankLines) {
    const std::string line = "![p](n.assets/1.png)";
    EXPECT_EQ(note_assets::insert_image_line("# T\nbody", line), "# T\n\n![p](n.assets/1.png)\n\nbody\n");
    EXPECT_EQ(note_assets::insert_image_line("# T\nSaved from x\nbody", line),
              "# T\nSaved from x\n\n![p](n.assets/1.png)\n\nbody\n");
    EXPECT_EQ(note_assets::insert_image_line("plain", line), "![p](n.assets/1.png)\n\nplain\n");
    const std::string has = "# T\n\n![p](n.assets/1.png)\n";
    EXPECT_EQ(note_assets::insert_image_line(has, line), has);
}

TEST(NoteAssets, ResolveStaysInsideTheFolder) {
    const std::filesystem::path folder = "/n";
    EXPECT_EQ(note_assets::resolve_in(folder, "a.assets/my%20cat.png"), std::filesystem::path("/n/a.assets/my cat.png"));
    for (const char* bad :
         {"", "https://x/y.png", "file:/etc/passwd", "/etc/passwd", "~/x.png", "./x.png", "a/../../x.png", ".."})
        EXPECT_FALSE(note_assets::resolve_in(folder, bad)) << bad;
}

TEST(NoteAssets, PictureOnlyCountsWordsBesideTitleSourcesAndPictures) {
    EXPECT_TRUE(note_assets::is_picture_only("# Cat\n![c](n.assets/1.png)\nMy cat", 4));
    EXPECT_TRUE(note_assets::is_picture_only("# Cat\nSaved from https://x y z w v\n![c](a.png)", 4));
    EXPECT_FALSE(note_assets::is_picture_only("# Cat\n![c](a.png)\none two three four five", 4));
    EXPECT_FALSE(note_assets::is_picture_only("# Cat\nno pictures", 4));
}

TEST(NoteAssets, EdgesOfReferencesInsertionAndPictureOnly) {
    using Ref = std::pair<std::string, std::string>;
    EXPECT_EQ(note_assets::image_refs("![a]b](x.png) ![ c ](<<y.png>>)\r\n![d](z.png)"),
              (std::vector<Ref>{{"c", "y.png"}, {"d", "z.png"}}));
    EXPECT_EQ(note_assets::assets_dir_name("trip"), "trip.assets");
    EXPECT_EQ(note_assets::asset_file_name(3, " .JPG "), "3.jpg");

    const std::string line = "![p](n.assets/1.png)";
    EXPECT_EQ(note_assets::insert_image_line("", line), line + "\n");
    EXPECT_EQ(note_assets::insert_image_line("  # T\r\nbody\r\n", line), "  # T\n\n" + line + "\n\nbody\n");
    const std::string spaced = "# T\n\n  " + line + "  \n\nbody";
    EXPECT_EQ(note_assets::insert_image_line(spaced, line), spaced);

    EXPECT_EQ(note_assets::resolve_in("/n", " pics/./a%20b.png "), std::filesystem::path("/n/pics/./a b.png"));
    EXPECT_FALSE(note_assets::resolve_in("/n", "./"));
    EXPECT_FALSE(note_assets::resolve_in("/n", "../x"));
    EXPECT_FALSE(note_assets::resolve_in("/n", "file:x.png"));

    const std::string caption = "# Whiteboard\nSaved from Photos\n![Whiteboard](n.assets/1.png)\nMonday plan";
    EXPECT_TRUE(note_assets::is_picture_only(caption, 4));
    EXPECT_FALSE(note_assets::is_picture_only(
        "# Whiteboard\nSaved from Photos\n![Whiteboard](n.assets/1.png)\nWe planned the whole week", 4));
    // A title that does not repeat the picture's name counts; links and paths do not.
    EXPECT_FALSE(note_assets::is_picture_only("# Our long trip home\n![x](n.assets/1.png) today", 4));
    EXPECT_TRUE(note_assets::is_picture_only("![x](n.assets/1.png) https://a.b/c /tmp/x 42 \xC3\xBCber", 1));
}

}  // namespace
}  // namespace brek
