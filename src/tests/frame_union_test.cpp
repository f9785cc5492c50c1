#include "frame_union/styling.h"

#include <gtest/gtest.h>

using namespace brek::frame_union;

TEST(FrameUnionChrome, RecognisesInterfaceFurniture) {
    struct Case {
        std::string text;
        bool chrome;
    } cases[] = {
        {"", true},
        {"   \t ", true},
        {"────────────────────────", true},
        {"  ╭──────╮ · ", true},
        {"│ hello │", false},
        {"❯ make the tests pass", true},
        {"   ❯", true},
        {"✻ Thinking… (esc to interrupt)", true},
        {"⢿ Working…", true},
        {"✻ Thought for 5s", false},
        {"✳ STILL THINKING about it", false},
        {"✶ thinking with high effort", false},
        {"? for shortcuts", true},
        {"  ? for shortcuts", true},
        {"? what now", false},
        {"Hello world", false},
        {"⏺ Done. The build passes.", false},
        {"⎿  Read 12 lines", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_chrome(c.text), c.chrome) << c.text;
}

TEST(FrameUnionStyling, ColourParts) {
    struct Case {
        Rgb rgb;
        std::optional<std::string> part;
    } cases[] = {
        {palette_rgb(1), "color:rgb(205,49,49)"},
        {palette_rgb(15), std::nullopt},               // near white keeps the page colour
        {{220, 200, 100}, std::nullopt},               // luminance about 197
        {palette_rgb(11), "color:rgb(140,109,0)"},     // luminance about 138, darkened
        {{150, 150, 150}, "color:rgb(108,108,108)"},
        {palette_rgb(0), "color:rgb(0,0,0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(color_part_rgb(c.rgb), c.part);
}

TEST(FrameUnionStyling, PaletteCubeAndGreys) {
    EXPECT_EQ(palette_rgb(16), (Rgb{0, 0, 0}));
    EXPECT_EQ(palette_rgb(196), (Rgb{255, 0, 0}));
    EXPECT_EQ(palette_rgb(16 + 36 * 1 + 6 * 2 + 3), (Rgb{95, 135, 175}));
    EXPECT_EQ(palette_rgb(231), (Rgb{255, 255, 255}));
    EXPECT_EQ(palette_rgb(232), (Rgb{8, 8, 8}));
    EXPECT_EQ(palette_rgb(255), (Rgb{238, 238, 238}));
}

TEST(FrameUnionStyling, HtmlEscaping) {
    std::string out;
    append_html_escaped(out, "<b> & \"x\" 'y'");
    EXPECT_EQ(out, "&lt;b&gt; &amp; &quot;x&quot; &#x27;y&#x27;");
}
