#include "Theme.h"

#include "BrekTmux.h"
#include "ConfigStore.h"

#include <cmath>
#include <cstdlib>

namespace {

Rgb8 hex(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint32_t packedHex(uint32_t v) { return packRgb(hex(v)); }
QColor rgb(uint32_t v) { return QColor(int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)); }
QColor grey(double level, double alpha) { return QColor::fromRgbF(float(level), float(level), float(level), float(alpha)); }
QColor black(double alpha) { return grey(0, alpha); }
QColor white(double alpha) { return grey(1, alpha); }
QColor at(const QColor& c, double alpha) {
    QColor out = c;
    out.setAlphaF(float(alpha));
    return out;
}
std::vector<Rgb8> palette(std::initializer_list<uint32_t> values) {
    std::vector<Rgb8> out;
    for (uint32_t v : values) out.push_back(hex(v));
    return out;
}

// The terminal colours of the two themes whose values Light and Dark take.
Theme paperTheme() {
    Theme t;
    t.id = "paper";
    t.name = "Paper";
    t.isDark = false;
    t.searchCurrent = packedHex(0xc99a3f);
    t.searchOther = packedHex(0xe5d3a5);
    t.searchFg = packedHex(0x3b2f2a);
    t.selectionBg = packedHex(0xb8c8dc);
    t.selectionFg = packedHex(0x282320);
    t.cursorColor = {0.23f, 0.18f, 0.16f, 0.8f};
    t.ansi16 = palette({0x281e1a, 0xaa2823, 0x467332, 0x906311, 0x0f41aa, 0x8c3796, 0x147781, 0x77695b, 0x5f5048,
                        0xc33732, 0x487732, 0x8f6315, 0x235fc3, 0x9f48a8, 0x17777f, 0x281e1a});
    return t;
}

Theme obsidianTheme() {
    Theme t;
    t.id = "obsidian";
    t.name = "Obsidian Forge";
    t.isDark = true;
    t.searchCurrent = packedHex(0xeb8b3d);
    t.searchOther = packedHex(0x8a5a2a);
    t.searchFg = packedHex(0x100e0e);
    t.selectionBg = packedHex(0x13458b);
    t.selectionFg = packedHex(0xffffff);
    t.cursorColor = {0.8f, 0.8f, 0.8f, 0.7f};
    t.ansi16 = palette({0x26242e, 0xd2646e, 0x8cb482, 0xebb84d, 0x7da0cd, 0xbe91c8, 0x82bec3, 0xd6cec0, 0x605c6c,
                        0xe8828c, 0xaacd9b, 0xf5cd78, 0x9bb9e1, 0xd4aadc, 0xa0d7d7, 0xe8e2d6});
    return t;
}

void takeTerminalColours(Theme& t, const Theme& from) {
    t.searchCurrent = from.searchCurrent;
    t.searchOther = from.searchOther;
    t.searchFg = from.searchFg;
    t.selectionBg = from.selectionBg;
    t.selectionFg = from.selectionFg;
    t.cursorColor = from.cursorColor;
    t.ansi16 = from.ansi16;
}

Theme makeWhite() {
    Theme t;
    t.id = "white";
    t.name = "Light";
    t.isDark = false;
    t.windowBg = rgb(0xf5f5f7);
    t.sidebarBg = rgb(0xfbfbfd);
    t.surfacePrimary = QColor(Qt::white);
    t.surfaceSecondary = rgb(0xf0f0f3);
    t.surfaceHover = black(0.05);
    t.surfaceActive = black(0.08);
    t.surfaceOverlay = at(t.windowBg, 0.98);
    t.contentBg = rgb(0xf5f5f7);
    t.borderSubtle = black(0.07);
    t.borderMedium = black(0.11);
    t.borderStrong = black(0.2);
    t.textPrimary = rgb(0x1d1d1f);
    t.textSecondary = rgb(0x424245);
    t.textTertiary = rgb(0x636366);
    t.textMuted = rgb(0x636366);
    t.accent = rgb(0x1d1d1f);
    t.accentDim = at(t.accent, 0.4);
    t.accentSubtle = at(t.accent, 0.1);
    t.statusLive = rgb(0x17702f);
    t.statusLiveDim = at(t.statusLive, 0.26);
    t.statusError = rgb(0xc41424);
    t.statusWarning = rgb(0x966000);
    t.inputBg = QColor(Qt::white);
    t.inputBorder = black(0.14);
    t.inputFocusBorder = at(t.accent, 0.55);
    t.backdrop = black(0.5);
    t.accentInk = rgb(0x0066cc);
    t.terminalDefaultBg = {0xff, 0xff, 0xff};
    t.terminalDefaultFg = {0x1d, 0x1d, 0x1f};
    takeTerminalColours(t, paperTheme());
    return t;
}

Theme makeWhiteNight() {
    Theme t;
    t.id = "white-night";
    t.name = "Dark";
    t.isDark = true;
    t.windowBg = rgb(0x111113);
    t.sidebarBg = rgb(0x18181b);
    t.surfacePrimary = rgb(0x1e1e21);
    t.surfaceSecondary = rgb(0x28282c);
    t.surfaceHover = white(0.05);
    t.surfaceActive = white(0.08);
    t.surfaceOverlay = at(t.windowBg, 0.98);
    t.contentBg = rgb(0x111113);
    t.borderSubtle = white(0.07);
    t.borderMedium = white(0.11);
    t.borderStrong = white(0.18);
    t.textPrimary = rgb(0xf5f5f7);
    t.textSecondary = rgb(0xccccd1);
    t.textTertiary = rgb(0x9e9ea5);
    t.textMuted = rgb(0x96969d);
    t.accent = rgb(0xf2f2f5);
    t.accentDim = at(t.accent, 0.32);
    t.accentSubtle = at(t.accent, 0.12);
    t.statusLive = rgb(0x40c864);
    t.statusLiveDim = at(t.statusLive, 0.26);
    t.statusError = rgb(0xff6e69);
    t.statusWarning = rgb(0xffcc40);
    t.inputBg = rgb(0x242428);
    t.inputBorder = white(0.09);
    t.inputFocusBorder = at(t.accent, 0.55);
    t.backdrop = black(0.6);
    t.accentInk = rgb(0x58a6ff);
    t.terminalDefaultBg = {0x11, 0x11, 0x13};
    t.terminalDefaultFg = {0xeb, 0xeb, 0xf0};
    takeTerminalColours(t, obsidianTheme());
    return t;
}

// The hidden themes are read for their id and darkness only (and paper and
// obsidian for the terminal colours above); the rest of each record is the
// offered theme of the same darkness.
Theme hiddenTheme(const char* id, const char* name, bool dark) {
    Theme t = dark ? Theme::whiteNight() : Theme::white();
    t.id = id;
    t.name = name;
    if (t.id == "paper") takeTerminalColours(t, paperTheme());
    if (t.id == "obsidian") takeTerminalColours(t, obsidianTheme());
    return t;
}

double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

const Theme& Theme::white() {
    static const Theme t = makeWhite();
    return t;
}

const Theme& Theme::whiteNight() {
    static const Theme t = makeWhiteNight();
    return t;
}

const std::vector<Theme>& Theme::all() {
    static const std::vector<Theme> themes = {white(), whiteNight()};
    return themes;
}

const std::vector<Theme>& Theme::hidden() {
    static const std::vector<Theme> themes = {
        hiddenTheme("navy", "Navy", false),         hiddenTheme("navy-night", "Navy Night", true),
        hiddenTheme("obsidian", "Obsidian Forge", true), hiddenTheme("paper", "Paper", false),
        hiddenTheme("shiro", "Shiro", false),       hiddenTheme("nami", "Nami", false),
        hiddenTheme("softDark", "Softer Dark", true), hiddenTheme("solarized", "Solarized Light", false),
        hiddenTheme("tide", "Tide", false),         hiddenTheme("tide-night", "Tide Night", true),
        hiddenTheme("pine", "Pine", false),         hiddenTheme("plum", "Plum", false),
        hiddenTheme("harbor", "Harbor", false),     hiddenTheme("sage", "Sage", false),
    };
    return themes;
}

const Theme& Theme::byId(const std::optional<QString>& id) {
    if (!id) return all()[0];
    for (const auto& t : all())
        if (t.id == *id) return t;
    for (const auto& t : hidden())
        if (t.id == *id) return t.isDark ? all()[1] : all()[0];
    return all()[0];
}

QColor Theme::onAccent() const {
    if (!accent.isValid()) return QColor(Qt::white);
    const QColor c = accent.toRgb();
    const double l = 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    const double d = l + 0.05;
    if (d / 0.0566 > 1.05 / d) return QColor(21, 20, 15);
    return QColor(Qt::white);
}

ThemeManager& ThemeManager::shared() {
    static ThemeManager* s_shared = new ThemeManager(ConfigStore::shared());
    return *s_shared;
}

ThemeManager::ThemeManager(ConfigStore& store, QObject* parent) : QObject(parent), m_store(store) {
    const auto& selected = store.config.selectedTheme;
    m_current = &Theme::byId(selected ? std::optional<QString>(QString::fromStdString(*selected)) : std::nullopt);
    exportColorFgBg(*m_current);
}

void ThemeManager::exportColorFgBg(const Theme& theme) {
    // Programs started from here on (tmux, shells, agents) pick their own
    // colours to suit the terminal's background.
    ::setenv("COLORFGBG", theme.isDark ? "15;0" : "0;15", 1);
}

void ThemeManager::setTheme(const QString& id) {
    if (id == m_current->id) return;
    m_current = &Theme::byId(id);
    m_store.config.selectedTheme = id.toStdString();
    m_store.save();
    exportColorFgBg(*m_current);
    BrekTmux::applyWindowStyle(*m_current);
    emit themeChanged();
}
