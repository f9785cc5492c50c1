#include "Theme.h"

namespace {

Rgb8 hex(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint32_t packedHex(uint32_t v) { return packRgb(hex(v)); }

}  // namespace

Theme Theme::whiteNight() {
    Theme t;
    t.id = "whiteNight";
    t.isDark = true;
    t.terminalDefaultBg = {0x11, 0x11, 0x13};
    t.terminalDefaultFg = {0xeb, 0xeb, 0xf0};
    for (uint32_t v : {0x26242e, 0xd2646e, 0x8cb482, 0xebb84d, 0x7da0cd, 0xbe91c8, 0x82bec3, 0xd6cec0, 0x605c6c,
                       0xe8828c, 0xaacd9b, 0xf5cd78, 0x9bb9e1, 0xd4aadc, 0xa0d7d7, 0xe8e2d6})
        t.ansi16.push_back(hex(v));
    t.accent = QColor(0xf2, 0xf2, 0xf5);
    t.accentDim = QColor(0xf2, 0xf2, 0xf5, int(0.32 * 255 + 0.5));
    t.borderSubtle = QColor(255, 255, 255, int(0.08 * 255 + 0.5));
    t.searchCurrent = packedHex(0xeb8b3d);
    t.searchOther = packedHex(0x8a5a2a);
    t.searchFg = packedHex(0x100e0e);
    t.selectionBg = packedHex(0x13458b);
    t.selectionFg = packedHex(0xffffff);
    t.cursorColor = {0.8f, 0.8f, 0.8f, 0.7f};
    return t;
}

Theme Theme::white() {
    Theme t;
    t.id = "white";
    t.isDark = false;
    t.terminalDefaultBg = {0xff, 0xff, 0xff};
    t.terminalDefaultFg = {0x1d, 0x1d, 0x1f};
    for (uint32_t v : {0x281e1a, 0xaa2823, 0x467332, 0x906311, 0x0f41aa, 0x8c3796, 0x147781, 0x77695b, 0x5f5048,
                       0xc33732, 0x487732, 0x8f6315, 0x235fc3, 0x9f48a8, 0x17777f, 0x281e1a})
        t.ansi16.push_back(hex(v));
    t.accent = QColor(0x1d, 0x1d, 0x1f);
    t.accentDim = QColor(0x1d, 0x1d, 0x1f, int(0.4 * 255 + 0.5));
    t.borderSubtle = QColor(0, 0, 0, int(0.08 * 255 + 0.5));
    t.searchCurrent = packedHex(0xc99a3f);
    t.searchOther = packedHex(0xe5d3a5);
    t.searchFg = packedHex(0x3b2f2a);
    t.selectionBg = packedHex(0xb8c8dc);
    t.selectionFg = packedHex(0x282320);
    t.cursorColor = {0.23f, 0.18f, 0.16f, 0.8f};
    return t;
}

ThemeManager& ThemeManager::shared() {
    static ThemeManager* s_shared = new ThemeManager;
    return *s_shared;
}

ThemeManager::ThemeManager() : m_current(Theme::whiteNight()) {}

bool ThemeManager::setTheme(const QString& id) {
    if (id == "whiteNight") m_current = Theme::whiteNight();
    else if (id == "white") m_current = Theme::white();
    else return false;
    emit themeChanged();
    return true;
}
