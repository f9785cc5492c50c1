#include "KeyEncoder.h"
#include "TerminalAgentStreamClassifier.h"
#include "TerminalColors.h"
#include "Theme.h"

#include <gtest/gtest.h>

namespace {

using namespace TerminalColors;

Rgb8 unpack(uint32_t p) { return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)}; }

TEST(TerminalColorsTest, DarkThemePassesColoursThrough) {
    const Theme dark = Theme::whiteNight();
    const auto palette = buildPalette(TerminalAgentKind::claude, dark);
    EXPECT_EQ(resolveColor({BREK_COLOR_NAMED, 0x1F, 0, 0}, false, palette, TerminalAgentKind::shell, dark), palette[15]);
    EXPECT_EQ(resolveColor({BREK_COLOR_INDEXED, 196, 0, 0}, false, palette, TerminalAgentKind::shell, dark), (Rgb8{255, 0, 0}));
    EXPECT_EQ(resolveColor({BREK_COLOR_RGB, 0xAF, 0x87, 0xFF}, false, palette, TerminalAgentKind::claude, dark),
              (Rgb8{0xAF, 0x87, 0xFF}));
    EXPECT_EQ(resolveColor({BREK_COLOR_DEFAULT, 0, 0, 0}, true, palette, TerminalAgentKind::shell, dark), dark.terminalDefaultBg);
    EXPECT_EQ(resolveColor({7, 1, 2, 3}, false, palette, TerminalAgentKind::shell, dark), dark.terminalDefaultFg);
    EXPECT_EQ(palette[232], (Rgb8{8, 8, 8}));
    EXPECT_EQ(palette[16 + 36 * 5 + 6 * 1 + 2], (Rgb8{255, 95, 135}));
}

TEST(TerminalColorsTest, LightThemeCorrections) {
    const Theme light = Theme::white();
    const auto palette = buildPalette(TerminalAgentKind::claude, light);
    auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return FfiColor{BREK_COLOR_RGB, r, g, b}; };
    const auto claude = TerminalAgentKind::claude;
    struct Case {
        FfiColor color;
        bool background;
        TerminalAgentKind kind;
        Rgb8 expected;
    };
    const Case cases[] = {
        {rgb(255, 255, 255), true, claude, {255, 255, 255}},  // white background stays
        {rgb(255, 255, 255), false, claude, {0, 0, 0}},       // from the table
        {rgb(0xAF, 0x87, 0xFF), true, claude, {0x87, 0x00, 0xFF}},
        {rgb(0xAF, 0x87, 0xFF), false, claude, {0x87, 0x00, 0xFF}},
        {rgb(0, 0, 0), true, TerminalAgentKind::shell, {235, 235, 235}},
        {rgb(255, 255, 255), false, TerminalAgentKind::shell, {48, 48, 48}},
        {rgb(255, 255, 0), false, TerminalAgentKind::shell, {64, 64, 0}},
        // The default background is exempt only as a background.
        {rgb(255, 255, 255), true, TerminalAgentKind::shell, {255, 255, 255}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveColor(c.color, c.background, palette, c.kind, light), c.expected)
            << int(c.color.r) << "," << int(c.color.g) << "," << int(c.color.b) << " bg=" << c.background;
}

TEST(TerminalColorsTest, FaintTextKeepsContrast) {
    EXPECT_EQ(unpack(dimmed(packRgba(255, 255, 255), packRgba(0, 0, 0))), (Rgb8{166, 166, 166}));
    EXPECT_EQ(dimmed(packRgba(119, 119, 119), packRgba(255, 255, 255)), packRgba(119, 119, 119));
    EXPECT_EQ(dimmed(packRgba(40, 50, 60), packRgba(40, 50, 60)), packRgba(40, 50, 60));
}

TEST(TerminalColorsTest, CodexPaletteReplacesFourEntries) {
    const Theme dark = Theme::whiteNight();
    const auto shell = buildPalette(TerminalAgentKind::shell, dark);
    const auto codex = buildPalette(TerminalAgentKind::codex, dark);
    for (int i = 0; i < 256; ++i) {
        if (i == 4 || i == 6 || i == 12 || i == 14) continue;
        EXPECT_EQ(shell[size_t(i)], codex[size_t(i)]) << i;
    }
    EXPECT_EQ(codex[6], (Rgb8{0xf2, 0xf2, 0xf5}));
    Theme few = dark;
    few.ansi16.resize(3);
    EXPECT_EQ(buildPalette(TerminalAgentKind::shell, few)[5], (Rgb8{0, 0, 0}));
}

TEST(AgentStreamClassifierTest, FindsBannersAcrossSlicesAndForgetsOldOutput) {
    TerminalAgentStreamClassifier c;
    auto feed = [&](const std::string& s) { return c.ingest(reinterpret_cast<const uint8_t*>(s.data()), std::ptrdiff_t(s.size())); };
    EXPECT_EQ(feed("** WeLcOmE To ClAuDe CoDe **"), TerminalAgentKind::claude);
    EXPECT_EQ(feed("plain output"), std::nullopt);
    EXPECT_EQ(feed("...welcome to co"), std::nullopt);
    EXPECT_EQ(feed("dex!"), TerminalAgentKind::codex);
    EXPECT_EQ(feed("claude code v1 and >_ openai codex"), TerminalAgentKind::codex);
    EXPECT_EQ(feed("bad \xff\xfe bytes welcome to claude code"), TerminalAgentKind::claude);
    EXPECT_EQ(feed("claude code"), std::nullopt);
    EXPECT_EQ(feed(std::string(30000, 'x')), std::nullopt);
    EXPECT_EQ(c.tail().size(), TerminalAgentStreamClassifier::maxTailCharacters);
    EXPECT_EQ(feed(" v"), std::nullopt);  // the earlier half was dropped with the old output
    EXPECT_EQ(c.ingest(nullptr, 0), std::nullopt);
}

TEST(KeyEncoderTest, KeyTable) {
    using namespace Qt;
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        QString text;
        bool app;
        QByteArray bytes;
    };
    const Case cases[] = {
        {Key_Return, NoModifier, "\r", false, "\r"},
        {Key_Tab, NoModifier, "\t", false, "\t"},
        {Key_Backtab, ShiftModifier, "", false, "\x1b[Z"},
        {Key_Backspace, NoModifier, "\x08", false, "\x7f"},
        {Key_Backspace, AltModifier, "", false, "\x1b\x7f"},
        {Key_Escape, NoModifier, "\x1b", false, "\x1b"},
        {Key_Up, NoModifier, "", false, "\x1b[A"},
        {Key_Left, NoModifier, "", true, "\x1bOD"},
        {Key_Home, NoModifier, "", false, "\x1b[H"},
        {Key_PageDown, NoModifier, "", false, "\x1b[6~"},
        {Key_Delete, NoModifier, "", false, "\x1b[3~"},
        {Key_F1, NoModifier, "", false, "\x1bOP"},
        {Key_F12, NoModifier, "", false, "\x1b[24~"},
        {Key_C, ControlModifier, "\x03", false, "\x03"},
        {Key_Space, ControlModifier, " ", false, QByteArray(1, '\0')},
        {Key_BracketRight, ControlModifier, "", false, "\x1d"},
        {Key_Backslash, ControlModifier, "", false, "\x1c"},
        {Key_B, AltModifier, "b", false, "\x1b" "b"},
        {Key_A, NoModifier, QString::fromUtf8("ä"), false, "\xc3\xa4"},
        {Key_C, MetaModifier, "c", false, ""},
        {Key_Backspace, MetaModifier, "", false, "\x15"},
        {Key_Shift, ShiftModifier, "", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyEncoder::encode(c.key, c.mods, c.text, c.app), c.bytes) << c.key << " " << c.mods.toInt();
}

}  // namespace
