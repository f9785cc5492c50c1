#pragma once
// The paper look shared by the settings, setup and dashboard pages: cards with
// thin borders on a light page (dark cards in the dark palette), soft tinted
// icon tiles and chips, capsule buttons and quiet text. Every builder returns
// a new widget in the palette of the moment; pages rebuild on a theme change.
// Main thread.

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QToolButton;

enum class PaperAccent { blue, green, amber, violet, coral, teal };

namespace PaperAccents {
const std::vector<PaperAccent>& all();
// Only blue follows the palette; the other five are fixed.
QColor strong(PaperAccent accent);
// The strong colour at alpha 0.12, or 0.22 with increased contrast.
QColor fill(const QColor& strong);
}  // namespace PaperAccents

namespace PaperColors {
QColor textMuted();
QColor textSecondary();
QColor borderSubtle();
QColor card();
}  // namespace PaperColors

namespace PaperType {
// Upper case, scaled(13) semibold, palette label colour, letter spacing 2.
QLabel* section(const QString& text, QWidget* parent = nullptr);
}  // namespace PaperType

namespace DashboardLook {
// The system font at scaled(size), in a serif face where one is installed.
QFont serif(double size, QFont::Weight weight);
}  // namespace DashboardLook

// The overview's capsule button: a title, an optional symbol, filled or not.
class DashboardButton : public QPushButton {
    Q_OBJECT
public:
    DashboardButton(const QString& title, const std::optional<QString>& symbol, bool filled,
                    const std::optional<QString>& tip, QWidget* parent = nullptr);
    std::function<void()> onPress;
    // 30 for an empty title, else the title's width rounded up + 32 (+ 18 with a picture).
    int naturalWidth() const;
    bool filled() const { return m_filled; }
    bool hasPicture() const { return !icon().isNull(); }
    // The fill drawn now; none until the pointer first enters (the button's own look).
    std::optional<QColor> fillColor() const { return m_fill; }
    void setFillColor(std::optional<QColor> color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_filled;
    std::optional<QColor> m_fill;
};

// A table header drawn light in both themes: warm in the dark theme, neutral in the light one.
class PaperTableHeaderView : public QHeaderView {
    Q_OBJECT
public:
    explicit PaperTableHeaderView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A rounded fill, with an optional 1-point border, behind its children.
class PaperFill : public QWidget {
public:
    PaperFill(double radius, QWidget* parent = nullptr) : QWidget(parent), m_radius(radius) {}
    void setColors(QColor fill, std::optional<QColor> border = std::nullopt);
    void setRadius(double radius);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double m_radius;
    QColor m_fill;
    std::optional<QColor> m_border;
};

namespace PaperUI {

QWidget* settingCard(const QString& title, const QString& symbol, PaperAccent accent, const QString& detail,
                     QWidget* control, QWidget* below = nullptr, QWidget* parent = nullptr);
DashboardButton* pill(const QString& title, const std::optional<QString>& symbol, bool filled,
                      std::function<void()> onPress, QWidget* parent = nullptr);
QWidget* chip(const QString& text, PaperAccent accent, QWidget* parent = nullptr);
QWidget* iconTile(const QString& symbol, const QColor& strong, const std::optional<QColor>& tint, double size,
                  QWidget* parent = nullptr);
QWidget* sectionHeader(const QString& title, const QString& symbol, PaperAccent accent, QWidget* parent = nullptr);
QLabel* note(const QString& text, const QColor& color, QWidget* parent = nullptr);
QLineEdit* textField(const QString& placeholder, bool code, QWidget* parent = nullptr);
QToolButton* iconButton(const QString& symbol, const QColor& tint, const std::optional<QString>& tip,
                        QWidget* parent = nullptr);

// A symbol picture by name from the desktop's icon theme; null when unknown.
QIcon symbol(const QString& name);
// The symbol drawn in one colour at the size; null when the symbol is unknown.
QPixmap tintedSymbol(const QString& name, const QColor& tint, int size);
// The desktop's interface font at the size and weight.
QFont systemFont(double points, QFont::Weight weight = QFont::Normal);

}  // namespace PaperUI
