#include "frame_union/styling.h"

#include "frame_union/frame_union.h"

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

namespace {

// One redraw of an agent's screen: home, clear, then the rows.
std::string frame(std::initializer_list<std::string_view> rows) {
    std::string out = "\x1b[H\x1b[2J";
    bool first = true;
    for (auto r : rows) {
        if (!first) out += "\r\n";
        out += r;
        first = false;
    }
    return out;
}

std::vector<std::string> texts(const std::vector<CommittedLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(FrameUnion, LineNeedsThreeFramesToCommit) {
    FrameUnion u;
    u.feed(frame({"kept line", "brief line"}));
    u.feed(frame({"kept line", "brief line"}));
    u.feed(frame({"kept line"}));
    u.flush();
    EXPECT_EQ(texts(u.drain_committed()), Texts{"kept line"});
    EXPECT_EQ(texts(u.harvest()), Texts{"kept line"});
    EXPECT_TRUE(u.drain_committed().empty()) << "draining empties the list";
}

TEST(FrameUnion, FirstMarkerOfAFreshUnionTakesNoSnapshot) {
    FrameUnion u;
    u.feed(frame({"a"}) + frame({"a"}));
    EXPECT_EQ(u.frames(), 1u);  // the second marker closed the first frame
    u.flush();
    EXPECT_EQ(u.frames(), 2u);
    u.flush();  // a second flush counts the same screen again
    EXPECT_EQ(u.frames(), 3u);
    EXPECT_EQ(texts(u.drain_committed()), Texts{"a"});
}

TEST(FrameUnion, BytesAfterTheLastMarkerMakeTheNextMarkerSnapshot) {
    FrameUnion u;
    u.feed("preamble");
    u.feed(frame({"x"}));
    EXPECT_EQ(u.frames(), 1u);
}

TEST(FrameUnion, RepeatedLineOnOneScreenCountsOnce) {
    FrameUnion u;
    u.feed(frame({"same", "same", "same"}));
    u.feed(frame({"same"}));
    u.flush();
    EXPECT_TRUE(u.drain_committed().empty());
    EXPECT_TRUE(u.harvest().empty());
}

TEST(FrameUnion, FurnitureIsNeverCommitted) {
    FrameUnion u;
    for (int i = 0; i < 4; ++i)
        u.feed(frame({"⏺ Here is the plan.", "✻ Thinking… (esc to interrupt)", "✻ Thought for 5s",
                      "────────────────────", "❯ fix the bug", "────────────────────", "? for shortcuts"}));
    u.flush();
    EXPECT_EQ(texts(u.drain_committed()), (Texts{"⏺ Here is the plan.", "✻ Thought for 5s"}));
}

TEST(FrameUnion, HarvestDropsPartlyDrawnLines) {
    FrameUnion u;
    for (int i = 0; i < 3; ++i) u.feed(frame({"Hello wor", "Hello"}));
    for (int i = 0; i < 3; ++i) u.feed(frame({"Hello world", "Hello"}));
    u.flush();
    // Both versions were committed as they streamed in; the harvest keeps the
    // whole line, and the five-character line that is a line of its own.
    EXPECT_EQ(texts(u.drain_committed()), (Texts{"Hello wor", "Hello", "Hello world"}));
    EXPECT_EQ(texts(u.harvest()), (Texts{"Hello", "Hello world"}));
}

TEST(FrameUnion, HarvestOrdersByFirstAppearance) {
    FrameUnion u;
    for (int i = 0; i < 3; ++i) u.feed(frame({"", "second row first"}));
    for (int i = 0; i < 3; ++i) u.feed(frame({"top row later", "second row first"}));
    for (int i = 0; i < 3; ++i) u.feed(frame({"zzz", "aaa"}));
    u.flush();
    EXPECT_EQ(texts(u.harvest()), (Texts{"second row first", "top row later", "zzz", "aaa"}));
}

TEST(FrameUnion, MarkerSplitAcrossFeedsIsRecognised) {
    std::string stream = frame({"line"}) + frame({"line"}) + frame({"line"});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        FrameUnion u;
        u.feed(stream.substr(0, cut));
        u.feed(stream.substr(cut));
        u.flush();
        EXPECT_EQ(u.frames(), 3u) << "cut at " << cut;
        EXPECT_EQ(texts(u.drain_committed()), Texts{"line"}) << "cut at " << cut;
    }
}

TEST(FrameUnion, HtmlKeepsForegroundAndBold) {
    struct Case {
        std::string row;
        std::string text;
        std::string html;
    } cases[] = {
        {"\x1b[1;31mError\x1b[0m: bad", "Error: bad",
         "<span style=\"color:rgb(205,49,49);font-weight:600\">Error</span>: bad"},
        {"\x1b[97mwhite\x1b[0m text", "white text", "white text"},
        {"\x1b[38;2;220;200;100mpale\x1b[0m", "pale", "pale"},
        {"\x1b[93myellow\x1b[0m", "yellow", "<span style=\"color:rgb(140,109,0)\">yellow</span>"},
        {"\x1b[38;2;150;150;150mgrey\x1b[0m", "grey", "<span style=\"color:rgb(108,108,108)\">grey</span>"},
        {"a <b> tag & \"q\"", "a <b> tag & \"q\"", "a &lt;b&gt; tag &amp; &quot;q&quot;"},
        {"\x1b[32m\xe2\x8f\xba\x1b[0m Done", "\xe2\x8f\xba Done",
         "<span style=\"color:#bf4d2a;font-weight:600\">\xe2\x8f\xba</span> Done"},
        {"  \xe2\x8e\xbf  Read file", "  \xe2\x8e\xbf  Read file",
         "  <span style=\"color:#b3aaa0\">\xe2\x8e\xbf</span>  Read file"},
        {"\x1b[44mbackground only\x1b[0m", "background only", "background only"},
    };
    for (const auto& c : cases) {
        FrameUnion u;
        for (int i = 0; i < 3; ++i) u.feed(frame({c.row}));
        u.flush();
        auto lines = u.drain_committed();
        ASSERT_EQ(lines.size(), 1u) << c.row;
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].html, c.html);
    }
}

// A conversation as an agent's interface draws it: each frame repaints the
// whole screen with the answer streaming in, a spinner, the prompt box and the
// hint line.
TEST(FrameUnion, AgentConversationYieldsItsContent) {
    const char* answer[] = {"⏺ I read the", "⏺ I read the config and found", "⏺ I read the config and found the bug."};
    std::string stream;
    auto screen = [&](std::string_view status, std::initializer_list<std::string_view> body) {
        std::string out = "\x1b[H\x1b[2J> make the tests pass\r\n\r\n";
        for (auto b : body) out += std::string(b) + "\r\n";
        out += std::string(status) + "\r\n";
        out += "────────────────────────────────\r\n❯ \r\n────────────────────────────────\r\n  ? for shortcuts";
        return out;
    };
    const char* spin[] = {"✻ Thinking… (esc to interrupt)", "✶ Thinking… (esc to interrupt)",
                          "✳ Thinking… (esc to interrupt)"};
    for (int step = 0; step < 3; ++step)
        for (int k = 0; k < 3; ++k) stream += screen(spin[k], {answer[step]});
    for (int k = 0; k < 3; ++k)
        stream += screen("", {answer[2], "  \x1b[1mFixed\x1b[0m: off-by-one in the parser", "  ⎿  Tests: 42 passed"});

    auto lines = frame_union_all(stream);
    // The partial versions of the streamed answer give way to the whole line.
    EXPECT_EQ(texts(lines), (Texts{"> make the tests pass", "⏺ I read the config and found the bug.",
                                   "  Fixed: off-by-one in the parser", "  ⎿  Tests: 42 passed"}));
    EXPECT_EQ(lines[2].html, "  <span style=\"font-weight:600\">Fixed</span>: off-by-one in the parser");
}
