#pragma once
// The small shared pieces that make the views look alike: colour helpers, the
// fixed fonts and the scaled-size rule, the brand tile and word mark, crest
// pictures, the application's own light or dark look, journal colours, tag
// normalising, and a themed text field. Colours come from the current theme
// unless a fixed value is given. Main thread.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class QApplication;
class QLineEdit;
class QWidget;

// The user's text size and contrast wishes (user defaults "brekTextSize",
// "brekIncreaseContrast").
namespace BrekAccessibility {
// 1.15, 1.3225 or 1.495 for "standard", "large", "larger"; anything else is standard.
double textScale();
bool increaseContrast();
}  // namespace BrekAccessibility

// A size n drawn at n x text scale x zoom, to the nearest point; both read afresh.
double scaled(double n);

// The palette of the card dashboard and the paper pages: dark when its stored
// choice says so, else when its follow hook (the theme's darkness, once the
// look has started) says so.
namespace DashboardLook {
struct Palette {
    QColor page, ink, label, muted, rule, blue, card, rail, onBlue;
};
extern std::optional<bool> scoped;
extern std::function<bool()> followsBrek;
bool isDark();
const Palette& light();
const Palette& dark();
const Palette& current();
}  // namespace DashboardLook

namespace BrekColors {
// "#RRGGBB" (blanks around it allowed, "#" optional) as a colour; anything
// else gives the theme's statusLive.
QColor fromHex(const QString& text);
// In a light theme, a colour too light to read on a light surface darkened to
// luminance 0.13; unchanged in a dark theme.
QColor textOnSurface(const QColor& color);
// Accent-coloured text and icons: the theme's accentInk, else a darker accent
// in a light theme, else the accent.
QColor accentText();
}  // namespace BrekColors

namespace BrekTypography {
// Fixed monospaced fonts, never rescaled.
const QFont& pageTitle();
const QFont& body();
const QFont& bodyMedium();
const QFont& small();
const QFont& smallMedium();
const QFont& tiny();
const QFont& input();
const QFont& badge();
// "SF Mono" when installed, else the system's fixed-pitch font, at the size and weight.
QFont monoFont(double size, QFont::Weight weight);
}  // namespace BrekTypography

namespace BrekBrand {
QColor tile();  // #101218
QColor mark();  // white
struct Wordmark {
    QString text;
    QFont font;  // carries the kerning, to Qt's 1/64 point
    QColor color;
    double kerning = 0;
};
// "Brek" in the bold system font of scaled(size), kerning size x -0.03.
Wordmark wordmark(double size, const QColor& color);
}  // namespace BrekBrand

namespace BrekCrest {
// crests/<name>.png from the resources as a mask icon of the size; a null icon
// when the resources or the file are missing.
QIcon image(const QString& name, int size, const std::optional<QString>& accessibilityDescription = std::nullopt);
}  // namespace BrekCrest

namespace BrekAppearance {
// Once at launch: the dashboard follows the theme, journal colours may turn
// dark, the look is applied and re-applied on every theme switch (each switch
// then emits "brek.look.changed").
void start(QApplication& app);
// The application palette from the current theme: dark or light, never the desktop's.
void apply(QApplication& app);
}  // namespace BrekAppearance

namespace BrekJournalColors {
extern bool darkEnabled;
QColor page();
QColor ink();
QColor ink2();
QColor ink3();
QColor line();
QColor accent();
QColor kind(const QString& kind);
}  // namespace BrekJournalColors

namespace BrekTags {
struct Look {
    QColor text;
    QColor fill;
};
// Trimmed, lower-cased, spaces and underscores to "-", then only a-z, 0-9 and "-".
QString normalize(const QString& tag);
}  // namespace BrekTags

namespace BrekAnimation {
// Qt widgets have no implicit animation: the changes apply at once and the
// completion runs when the duration has passed.
void run(double seconds, const std::function<void()>& changes, std::function<void()> completion = {});
}  // namespace BrekAnimation

namespace BrekComponents {
// A borderless field drawn in the theme's input colours as they are now.
QLineEdit* textField(const QString& placeholder, double width, QWidget* parent = nullptr);
}  // namespace BrekComponents
