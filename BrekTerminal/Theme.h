#pragma once
// The colour theme record and the one holder of the current theme. Panes read
// the terminal colours from it and follow its change signal.

#include <QColor>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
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
    bool isDark = true;
    Rgb8 terminalDefaultBg;
    Rgb8 terminalDefaultFg;
    std::vector<Rgb8> ansi16;
    QColor accent;
    QColor accentDim;
    QColor borderSubtle;
    uint32_t searchCurrent = 0;
    uint32_t searchOther = 0;
    uint32_t searchFg = 0;
    uint32_t selectionBg = 0;
    uint32_t selectionFg = 0;
    std::array<float, 4> cursorColor{};

    static Theme whiteNight();
    static Theme white();
};

class ThemeManager : public QObject {
    Q_OBJECT
public:
    static ThemeManager& shared();
    const Theme& current() const { return m_current; }
    // Switches to a known theme id ("whiteNight", "white"); false for an unknown id.
    bool setTheme(const QString& id);

signals:
    // "brekThemeChanged": emitted on the main thread after the theme changed.
    void themeChanged();

private:
    ThemeManager();
    Theme m_current;
};
