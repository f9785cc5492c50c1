#pragma once
// The colour theme record and the one holder of the current theme. Two themes
// are offered (Light and Dark); fourteen older ids still resolve to one of
// them. Every view reads its colours from ThemeManager::current() and follows
// its change signal.

#include <QColor>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

struct Rgb8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb8&) const = default;
};

// Packed colour: red | green << 8 | blue << 16 | alpha << 24.
constexpr uint32_t packRgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}
constexpr uint32_t packRgb(Rgb8 c, uint8_t a = 0xFF) { return packRgba(c.r, c.g, c.b, a); }

struct Theme {
    QString id;
    QString name;
    bool isDark = true;
    QColor windowBg;
    QColor sidebarBg;
    QColor surfacePrimary;
    QColor surfaceSecondary;
    QColor surfaceHover;
    QColor surfaceActive;
    QColor surfaceOverlay;
    QColor contentBg;
    QColor borderSubtle;
    QColor borderMedium;
    QColor borderStrong;
    QColor textPrimary;
    QColor textSecondary;
    QColor textTertiary;
    QColor textMuted;
    QColor accent;
    QColor accentDim;
    QColor accentSubtle;
    QColor statusLive;
    QColor statusLiveDim;
    QColor statusError;
    QColor statusWarning;
    QColor inputBg;
    QColor inputBorder;
    QColor inputFocusBorder;
    QColor backdrop;
    uint32_t searchCurrent = 0;
    uint32_t searchOther = 0;
    uint32_t searchFg = 0;
    uint32_t selectionBg = 0;
    uint32_t selectionFg = 0;
    Rgb8 terminalDefaultBg;
    Rgb8 terminalDefaultFg;
    std::vector<Rgb8> ansi16;
    std::array<float, 4> cursorColor{};
    std::optional<QColor> accentInk;

    // Colour for text drawn on `accent`: dark ink on a light accent, else white.
    QColor onAccent() const;

    // The offered themes, Light then Dark, and the fourteen kept for old ids.
    static const std::vector<Theme>& all();
    static const std::vector<Theme>& hidden();
    // Always Light or Dark: an offered id gives its theme, a hidden one the
    // offered theme of the same darkness, anything else (or none) Light.
    static const Theme& byId(const std::optional<QString>& id);

    static const Theme& white();
    static const Theme& whiteNight();
};

class ConfigStore;

class ThemeManager : public QObject {
    Q_OBJECT
public:
    // Created on first use from the shared configuration's selectedTheme.
    static ThemeManager& shared();
    explicit ThemeManager(ConfigStore& store, QObject* parent = nullptr);

    const Theme& current() const { return *m_current; }
    // Switches, stores the given id (not the resolved one) as selectedTheme,
    // saves, sets COLORFGBG, restyles the private tmux server and emits
    // themeChanged. The current id does nothing at all.
    void setTheme(const QString& id);

signals:
    // "brekThemeChanged": emitted on the main thread after each switch.
    void themeChanged();

private:
    static void exportColorFgBg(const Theme& theme);

    ConfigStore& m_store;
    const Theme* m_current;
};
