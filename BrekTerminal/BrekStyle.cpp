#include "BrekStyle.h"

#include "BrekLog.h"
#include "ConfigStore.h"
#include "TerminalColors.h"
#include "Theme.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QTimer>

#include <cmath>

namespace {

const Theme& theme() { return ThemeManager::shared().current(); }

QColor rgbF(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }
QColor hex(uint32_t v) { return QColor(int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)); }

}  // namespace

namespace BrekAccessibility {

double textScale() {
    const QString size = UserDefaults::value("brekTextSize").toString();
    if (size == "large") return 1.3225;
    if (size == "larger") return 1.495;
    return 1.15;
}

bool increaseContrast() {
    // Linux desktops expose no common high-contrast switch to read here.
    return UserDefaults::contains("brekIncreaseContrast") && UserDefaults::flag("brekIncreaseContrast");
}

}  // namespace BrekAccessibility

double scaled(double n) { return std::round(n * BrekAccessibility::textScale() * ConfigStore::zoom()); }

namespace DashboardLook {

std::optional<bool> scoped;
std::function<bool()> followsBrek = [] { return false; };

bool isDark() {
    if (scoped) return *scoped;
    return followsBrek && followsBrek();
}

const Palette& light() {
    static const Palette p{rgbF(0.984, 0.984, 0.976), rgbF(0.106, 0.141, 0.251), rgbF(0.357, 0.42, 0.549),
                           rgbF(0.42, 0.463, 0.565),  rgbF(0.89, 0.906, 0.937),  rgbF(0.122, 0.333, 0.902),
                           QColor(Qt::white),         rgbF(0.855, 0.894, 0.98),  QColor(Qt::white)};
    return p;
}

const Palette& dark() {
    static const Palette p{hex(0x17181b), hex(0xe7eaf2), hex(0xa5aec2), hex(0x8b95ab), hex(0x2d3139),
                           hex(0x6e93ff), hex(0x202227), hex(0x26314d), hex(0x0f1424)};
    return p;
}

const Palette& current() { return isDark() ? dark() : light(); }

}  // namespace DashboardLook

namespace BrekColors {

QColor fromHex(const QString& text) {
    QString s = text.trimmed();
    if (s.startsWith('#')) s.remove(0, 1);
    bool ok = s.size() == 6;
    for (QChar c : s) ok = ok && (c.isDigit() || (c.toLower() >= 'a' && c.toLower() <= 'f'));
    if (!ok) return theme().statusLive;
    const uint32_t v = s.toUInt(nullptr, 16);
    return hex(v);
}

QColor textOnSurface(const QColor& color) { return TerminalColors::textOnSurface(color, theme()); }

QColor accentText() {
    const Theme& t = theme();
    if (t.accentInk) return *t.accentInk;
    if (!t.isDark && t.accent.isValid()) {
        const QColor c = t.accent.toRgb();
        return QColor::fromRgbF(c.redF() * 0.74f, c.greenF() * 0.74f, c.blueF() * 0.74f);
    }
    return t.accent;
}

}  // namespace BrekColors

namespace BrekTypography {

QFont monoFont(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::hasFamily("SF Mono") ? QFont("SF Mono") : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

namespace {
// Each named font is built once, on first use.
template <int Slot>
const QFont& once(double size, QFont::Weight weight) {
    static const QFont font = monoFont(size, weight);
    return font;
}
}  // namespace

const QFont& pageTitle() { return once<0>(20, QFont::Bold); }
const QFont& body() { return once<1>(12, QFont::Normal); }
const QFont& bodyMedium() { return once<2>(12, QFont::Medium); }
const QFont& small() { return once<3>(11, QFont::Normal); }
const QFont& smallMedium() { return once<4>(11, QFont::Medium); }
const QFont& tiny() { return once<5>(10, QFont::Normal); }
const QFont& input() { return once<6>(12, QFont::Normal); }
const QFont& badge() { return once<7>(9, QFont::Bold); }

}  // namespace BrekTypography

namespace BrekBrand {

QColor tile() { return hex(0x101218); }
QColor mark() { return QColor(Qt::white); }

Wordmark wordmark(double size, const QColor& color) {
    const double s = scaled(size);
    QFont font = QApplication::font();
    font.setPointSizeF(s);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, s * -0.03);
    return {"Brek", font, color, s * -0.03};
}

}  // namespace BrekBrand

namespace BrekCrest {

QIcon image(const QString& name, int size, const std::optional<QString>& accessibilityDescription) {
    (void)accessibilityDescription;  // the view that shows the icon carries its accessible name
    const auto resources = ConfigStore::resourcesFolder();
    if (resources.empty()) return {};
    const QPixmap picture(QString::fromStdString((resources / "crests").string()) + "/" + name + ".png");
    if (picture.isNull()) return {};
    QIcon icon(picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // A template picture: drawn in the tint of the view that shows it.
    icon.setIsMask(true);
    return icon;
}

}  // namespace BrekCrest

namespace BrekAppearance {
namespace {
QString s_applied;
bool s_observing = false;
}  // namespace

void apply(QApplication& app) {
    const Theme& t = theme();
    const QString target = t.isDark ? "dark" : "light";
    if (s_applied == target) return;
    s_applied = target;
    QPalette p;
    p.setColor(QPalette::Window, t.windowBg);
    p.setColor(QPalette::WindowText, t.textPrimary);
    p.setColor(QPalette::Base, t.inputBg);
    p.setColor(QPalette::AlternateBase, t.surfaceSecondary);
    p.setColor(QPalette::Text, t.textPrimary);
    p.setColor(QPalette::PlaceholderText, t.textMuted);
    p.setColor(QPalette::Button, t.surfacePrimary);
    p.setColor(QPalette::ButtonText, t.textPrimary);
    p.setColor(QPalette::ToolTipBase, t.surfacePrimary);
    p.setColor(QPalette::ToolTipText, t.textPrimary);
    p.setColor(QPalette::Highlight, t.accentInk.value_or(t.accent));
    p.setColor(QPalette::HighlightedText, t.onAccent());
    p.setColor(QPalette::Link, BrekColors::accentText());
    p.setColor(QPalette::Mid, t.borderMedium);
    app.setPalette(p);
    BrekLog::writeLine("theme", "app appearance: " + target + " (Brek's look; the desktop's is not used)");
}

void start(QApplication& app) {
    DashboardLook::followsBrek = [] { return theme().isDark; };
    BrekJournalColors::darkEnabled = true;
    apply(app);
    if (s_observing) return;
    s_observing = true;
    QObject::connect(&ThemeManager::shared(), &ThemeManager::themeChanged, &app, [&app] {
        apply(app);
        emit ConfigStore::shared().lookChanged();
    });
}

}  // namespace BrekAppearance

namespace BrekJournalColors {

bool darkEnabled = false;

namespace {
bool dark() { return darkEnabled && theme().isDark; }
QColor pick(const QColor& fromPalette, uint32_t darkValue) { return dark() ? hex(darkValue) : fromPalette; }
}  // namespace

QColor page() { return pick(DashboardLook::current().page, 0x1b1b1d); }
QColor ink() { return pick(DashboardLook::current().ink, 0xf2f2f4); }
QColor ink2() { return pick(DashboardLook::current().label, 0xb7b7bd); }
QColor ink3() { return pick(DashboardLook::current().muted, 0x7e7e85); }
QColor line() { return pick(DashboardLook::current().rule, 0x34343a); }
QColor accent() { return pick(DashboardLook::current().blue, 0x8c98c4); }

QColor kind(const QString& kind) {
    QString k = kind;
    while (k.startsWith(' ')) k.remove(0, 1);
    while (k.endsWith(' ')) k.chop(1);
    k = k.toLower();
    uint32_t lightValue = 0x9a9aa2, darkValue = 0x6e6e76;
    if (k == "goal") lightValue = 0x5a6b9e, darkValue = 0x93a3d6;
    else if (k == "decision") lightValue = 0x8a6a2e, darkValue = 0xd4b373;
    else if (k == "shipped") lightValue = 0x3f7a55, darkValue = 0x7fc29a;
    else if (k == "incident") lightValue = 0xa2463e, darkValue = 0xe08a82;
    return dark() ? hex(darkValue) : hex(lightValue);
}

}  // namespace BrekJournalColors

namespace BrekTags {

QString normalize(const QString& tag) {
    QString out;
    for (QChar c : tag.trimmed().toLower()) {
        if (c == ' ' || c == '_') c = '-';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
    }
    return out;
}

}  // namespace BrekTags

namespace BrekAnimation {

void run(double seconds, const std::function<void()>& changes, std::function<void()> completion) {
    if (changes) changes();
    if (completion) QTimer::singleShot(int(std::max(0.0, seconds) * 1000), std::move(completion));
}

}  // namespace BrekAnimation

namespace BrekComponents {

QLineEdit* textField(const QString& placeholder, double width, QWidget* parent) {
    (void)width;  // callers place the field themselves
    const Theme& t = theme();
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setFont(BrekTypography::input());
    field->setFrame(false);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    field->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; }")
                             .arg(t.inputBg.name(QColor::HexArgb), t.textPrimary.name(QColor::HexArgb),
                                  t.inputBorder.name(QColor::HexArgb)));
    return field;
}

}  // namespace BrekComponents
