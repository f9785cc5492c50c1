// The screenshot tools against an Xvfb of the test's own: the picture the X
// server really shows (a coloured screen with a known rectangle), the
// application's picture when it answers the trigger, the capture's failures,
// and the text tool's selection of lines with a stand-in recogniser.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/screenshot.h"
#include "screen_capture/screen_capture.h"

#include "base/base64.h"
#include "base/paths.h"
#include "tests/home_fixture.h"
#include "tests/xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 320, kHeight = 200;

// Paints the root window red with a green 30×40 rectangle at (10, 20).
bool paint_screen() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t red = 0xff0000, green = 0x00ff00;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &red);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t values[] = {green, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
    const xcb_rectangle_t rect{10, 20, 30, 40};
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all drawn
    xcb_disconnect(c);
    return true;
}

std::array<uint8_t, 3> pixel(const screen_capture::Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* at = p.rgb.data() + (size_t(y) * p.width + x) * 3;
    return {at[0], at[1], at[2]};
}

std::string s_text;
std::string s_seen_path;
std::optional<screen_capture::Picture> s_seen;
char* recogniser(const char* path) {
    s_seen_path = path;
    auto bytes = paths::read_file(path);
    if (bytes)
        if (auto p = screen_capture::decode_png(*bytes)) s_seen = *p;
    if (s_text.empty()) return nullptr;
    char* out = static_cast<char*>(std::malloc(s_text.size() + 1));
    std::memcpy(out, s_text.c_str(), s_text.size() + 1);
    return out;
}

class ScreenshotTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_xvfb = new brek::testing::Xvfb();
        s_display = s_xvfb->start("320x200x24");
    }
    static void TearDownTestSuite() {
        delete s_xvfb;
        s_xvfb = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(s_display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", s_display.c_str(), 1);
        ASSERT_TRUE(paint_screen());
        mcp_handler::detail::set_screenshot_polls(3, std::chrono::milliseconds(10));
        s_text.clear();
        s_seen.reset();
    }
    void TearDown() override {
        ::unsetenv("DISPLAY");
        mcp_handler::register_ocr(nullptr);
        mcp_handler::detail::set_ocr_ranker({});
        mcp_handler::detail::set_screenshot_polls(50, std::chrono::milliseconds(100));
    }
    static fs::path place(std::string_view name) { return *mcp_handler::screenshot_place(name); }
    // The text tool's answer, or its failure text.
    static std::string ocr(const json& arguments) {
        auto r = mcp_handler::tool_ocr_screenshot(arguments);
        return r ? *r : "error: " + r.error().message;
    }
    brek::testing::TestHome m_home;
    static inline brek::testing::Xvfb* s_xvfb = nullptr;
    static inline std::string s_display;
};

}  // namespace

TEST_F(ScreenshotTool, WithoutTheApplicationTheScreenIsReadFromTheXServer) {
    auto answer = mcp_handler::tool_screenshot();
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(answer->starts_with("__IMAGE_PNG__:"));
    auto png = base64::decode(answer->substr(14));
    ASSERT_TRUE(png);
    auto picture = screen_capture::decode_png(*png);
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->width, kWidth);
    EXPECT_EQ(picture->height, kHeight);
    EXPECT_EQ(pixel(*picture, 0, 0), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(*picture, 10, 20), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_EQ(pixel(*picture, 39, 59), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_EQ(pixel(*picture, 40, 59), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(*picture, 39, 60), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_FALSE(fs::exists(place("screenshot-trigger")));
    EXPECT_FALSE(fs::exists(place("screenshot.png")));
    // The run-time folder is private.
    EXPECT_EQ(fs::status(place("")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ScreenshotTool, TheApplicationsPictureIsTakenWhenItAnswersTheTrigger) {
    mcp_handler::detail::set_screenshot_polls(200, std::chrono::milliseconds(10));
    std::thread app([] {
        for (int i = 0; i < 500 && !fs::exists(place("screenshot-trigger")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ofstream(place("screenshot.png"), std::ios::binary) << "the app's picture";
    });
    auto answer = mcp_handler::tool_screenshot();
    app.join();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "__IMAGE_PNG__:" + base64::encode("the app's picture"));
    EXPECT_FALSE(fs::exists(place("screenshot-trigger")));
    EXPECT_FALSE(fs::exists(place("screenshot.png")));
}

TEST_F(ScreenshotTool, ACaptureThatCannotStartSaysWhy) {
    ::unsetenv("DISPLAY");
    EXPECT_EQ(mcp_handler::tool_screenshot().error().message,
              "screencapture failed: no X display to capture (DISPLAY is not set)");
    ::setenv("DISPLAY", ":987", 1);
    EXPECT_EQ(mcp_handler::tool_screenshot().error().message, "screencapture failed: cannot open X display ':987'");
    EXPECT_EQ(ocr(json::object()), "error: screencapture failed: cannot open X display ':987'");
}

TEST_F(ScreenshotTool, ThroughTheToolServerThePictureIsAnImageAndOtherMachinesAreRefused) {
    const json reply = json::parse(*mcp_handler::handle_request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"brek_screenshot","arguments":{}}})"));
    const json& item = reply["result"]["content"][0];
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["mimeType"], "image/png");
    EXPECT_TRUE(screen_capture::decode_png(*base64::decode(item["data"].get<std::string>())));
    for (const char* tool : {"screenshot", "ocr_screenshot"}) {
        const json refused = json::parse(*mcp_handler::handle_request_with_origin(
            std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + tool +
                R"(","arguments":{}}})",
            "studio"));
        EXPECT_EQ(refused["result"]["content"][0]["text"],
                  std::string(tool) +
                      ": refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    }
}

TEST_F(ScreenshotTool, TheRecogniserReadsThisScreenAndANoAnswerKeepsTheCapture) {
    EXPECT_EQ(ocr(json::object()),
              "error: OCR returned no text — screen may be empty or OCR callback not registered");
    mcp_handler::register_ocr(&recogniser);
    EXPECT_EQ(ocr(json::object()),
              "error: OCR returned no text — screen may be empty or OCR callback not registered");
    EXPECT_TRUE(fs::exists(place("ocr-screenshot.png")));
    ASSERT_TRUE(s_seen);
    EXPECT_EQ(s_seen->width, kWidth);
    EXPECT_EQ(pixel(*s_seen, 15, 25), (std::array<uint8_t, 3>{0, 255, 0}));

    s_text = "File  Edit\r\n\n   \nconcatenate the parts\nthe end";
    EXPECT_EQ(ocr(json::object()), s_text);  // no query: the text as it came
    EXPECT_FALSE(fs::exists(place("ocr-screenshot.png")));
    EXPECT_EQ(ocr({{"query", "  \t "}}), s_text);
}

TEST_F(ScreenshotTool, AQueryKeepsTheLinesThatFitItBest) {
    mcp_handler::register_ocr(&recogniser);
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "line " + std::to_string(i) + (i == 7 ? " concatenate" : "") + "\n";
    const std::string ten = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj";
    // Scores rise with the line number: the ranking puts the last lines first.
    mcp_handler::detail::set_ocr_ranker([](const std::string&, const std::vector<std::string>& lines) {
        std::vector<float> scores;
        for (size_t i = 0; i < lines.size(); ++i) scores.push_back(float(i % 5));
        return Result<std::vector<float>>(scores);
    });
    const struct {
        std::string text;
        json arguments;
        std::string answer;
    } ranked[] = {
        {ten, {{"query", "x"}}, "[all 10 lines, in screen order: no more than the limit (15), so nothing was ranked]\n" + ten},
        {twenty, {{"query", "x"}, {"limit", 0}},
         "[1 of 20 lines, ranked by Tembra similarity to \"x\", best first; omit query for all text]\nline 4"},
        {twenty, {{"query", " x "}, {"limit", 3}},
         "[3 of 20 lines, ranked by Tembra similarity to \"x\", best first; omit query for all text]\nline 4\nline "
         "9\nline 14"},
        {ten, {{"query", "x"}, {"limit", -5}}, "[all 10 lines, in screen order: no more than the limit (15), so nothing was ranked]\n" + ten},
        {ten, {{"query", "x"}, {"limit", "5"}}, "[all 10 lines, in screen order: no more than the limit (15), so nothing was ranked]\n" + ten},
        {ten, {{"query", "x"}, {"limit", 2.5}}, "[all 10 lines, in screen order: no more than the limit (15), so nothing was ranked]\n" + ten},
    };
    for (const auto& c : ranked) {
        s_text = c.text;
        EXPECT_EQ(ocr(c.arguments), c.answer) << c.arguments.dump();
    }
    // Without the engine: lines sharing the query's words, most first.
    mcp_handler::detail::set_ocr_ranker([](const std::string&, const std::vector<std::string>&) {
        return Result<std::vector<float>>(fail("not ready"));
    });
    s_text = "Open the door\nsave it\nconcatenate CATS\nnothing here\nof it all\nx\ny\nz\nq\nr\ns\nt\nu\nv\nw\nk";
    const struct {
        json arguments;
        std::string answer;
    } fallback[] = {
        {{{"query", "the cat door"}},
         "[Tembra not loaded: 2 of 16 lines share a word with \"the cat door\", most words first; omit query for all "
         "text]\nOpen the door\nconcatenate CATS"},
        {{{"query", "of it"}},
         "[Tembra not loaded: 2 of 16 lines share a word with \"of it\", most words first; omit query for all "
         "text]\nof it all\nsave it"},
        {{{"query", "zebra"}},
         "[Tembra not loaded: 0 of 16 lines share a word with \"zebra\", most words first; omit query for all text]\n"},
    };
    for (const auto& c : fallback) EXPECT_EQ(ocr(c.arguments), c.answer) << c.arguments.dump();
}
