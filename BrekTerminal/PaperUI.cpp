#include "PaperUI.h"

#include "BrekStyle.h"
#include "Theme.h"

#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace {

using PaperUI::systemFont;

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

class IconTile : public PaperFill {
public:
    IconTile(const QString& symbol, const QColor& strong, const QColor& fill, int s, QWidget* parent)
        : PaperFill(std::round(s * 0.32), parent), m_picture(PaperUI::tintedSymbol(symbol, strong, int(std::round(s * 0.48)))) {
        setColors(fill);
        setFixedSize(s, s);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        PaperFill::paintEvent(e);
        if (m_picture.isNull()) return;
        QPainter p(this);
        p.drawPixmap((width() - m_picture.width()) / 2, (height() - m_picture.height()) / 2, m_picture);
    }

private:
    QPixmap m_picture;
};

// A widget that fixed its own size keeps it; others get their size hint.
QSize preferredSize(const QWidget* w) {
    return w->minimumSize() == w->maximumSize() ? w->minimumSize() : w->sizeHint();
}

// The setting card: icon, title and detail at the left, the control at the
// right on the title's baseline, an optional view below the text.
class SettingCard : public PaperFill {
public:
    SettingCard(QWidget* icon, QLabel* title, QLabel* detail, QWidget* control, QWidget* below, QWidget* parent)
        : PaperFill(16, parent), m_icon(icon), m_title(title), m_detail(detail), m_control(control), m_below(below) {
        setColors(PaperColors::card(), PaperColors::borderSubtle());
        for (QWidget* w : {icon, static_cast<QWidget*>(title), static_cast<QWidget*>(detail), control, below})
            if (w) w->setParent(this);
        m_width = int(scaled(620));
        setFixedSize(m_width, layoutContent());
    }

protected:
    void resizeEvent(QResizeEvent*) override { layoutContent(); }

private:
    // Places the children for the card's width and answers the card's height.
    int layoutContent() {
        const int W = m_width;
        m_icon->move(20, 20);
        const QSize controlSize = m_control ? preferredSize(m_control) : QSize(0, 0);
        const int controlLeft = W - 20 - controlSize.width();
        const int titleX = m_icon->x() + m_icon->width() + 16;
        const int titleH = m_title->sizeHint().height();
        const int titleW = std::max(0, std::min(m_title->sizeHint().width(), controlLeft - 16 - titleX));
        m_title->setGeometry(titleX, 20, titleW, titleH);
        const int titleBottom = 20 + titleH;
        const int detailW = std::max(0, controlLeft - 20 - titleX);
        const int detailH = m_detail->heightForWidth(detailW);
        m_detail->setGeometry(titleX, titleBottom + 4, detailW, std::max(detailH, 0));
        if (m_control) m_control->setGeometry(controlLeft, titleBottom - controlSize.height() / 2, controlSize.width(), controlSize.height());
        const int detailBottom = m_detail->y() + m_detail->height();
        int bottom = std::max(m_icon->y() + m_icon->height(), detailBottom) + 20;
        if (m_below) {
            const int belowW = std::max(0, W - 20 - titleX);
            const int belowH = m_below->hasHeightForWidth() ? m_below->heightForWidth(belowW) : m_below->sizeHint().height();
            m_below->setGeometry(titleX, detailBottom + 14, belowW, belowH);
            bottom = std::max(m_icon->y() + m_icon->height() + 20, m_below->y() + belowH + 20);
        }
        return bottom;
    }

    QWidget* m_icon;
    QLabel* m_title;
    QLabel* m_detail;
    QWidget* m_control;
    QWidget* m_below;
    int m_width = 0;
};

QColor mixed(const QColor& a, const QColor& b, double t) {
    const QColor x = a.toRgb(), y = b.toRgb();
    return QColor::fromRgbF(float(x.redF() * (1 - t) + y.redF() * t), float(x.greenF() * (1 - t) + y.greenF() * t),
                            float(x.blueF() * (1 - t) + y.blueF() * t), x.alphaF());
}

// Hover tracking of a pill: its colours are those of the palette it was built in.
class PillHover : public QObject {
public:
    PillHover(DashboardButton* pill, QColor hover, QColor resting) : QObject(pill), m_pill(pill), m_hover(hover), m_resting(resting) {
        pill->setAttribute(Qt::WA_Hover);
        pill->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Enter) m_pill->setFillColor(m_hover);
        if (e->type() == QEvent::Leave) m_pill->setFillColor(m_resting);
        return false;
    }

private:
    DashboardButton* m_pill;
    QColor m_hover, m_resting;
};

}  // namespace

namespace PaperAccents {

const std::vector<PaperAccent>& all() {
    static const std::vector<PaperAccent> accents = {PaperAccent::blue,   PaperAccent::green, PaperAccent::amber,
                                                     PaperAccent::violet, PaperAccent::coral, PaperAccent::teal};
    return accents;
}

QColor strong(PaperAccent accent) {
    switch (accent) {
        case PaperAccent::blue: return DashboardLook::current().blue;
        case PaperAccent::green: return QColor::fromRgbF(0.13f, 0.55f, 0.33f);
        case PaperAccent::amber: return QColor::fromRgbF(0.78f, 0.5f, 0.05f);
        case PaperAccent::violet: return QColor::fromRgbF(0.47f, 0.3f, 0.8f);
        case PaperAccent::coral: return QColor::fromRgbF(0.88f, 0.36f, 0.3f);
        case PaperAccent::teal: return QColor::fromRgbF(0.07f, 0.55f, 0.6f);
    }
    return DashboardLook::current().blue;
}

QColor fill(const QColor& strong) {
    QColor c = strong;
    c.setAlphaF(BrekAccessibility::increaseContrast() ? 0.22f : 0.12f);
    return c;
}

}  // namespace PaperAccents

namespace PaperColors {

QColor textMuted() {
    return BrekAccessibility::increaseContrast() ? DashboardLook::current().label : DashboardLook::current().muted;
}
QColor textSecondary() {
    return BrekAccessibility::increaseContrast() ? DashboardLook::current().ink : DashboardLook::current().label;
}
QColor borderSubtle() {
    if (!BrekAccessibility::increaseContrast()) return DashboardLook::current().rule;
    QColor c = DashboardLook::current().label;
    c.setAlphaF(0.45f);
    return c;
}
QColor card() { return DashboardLook::current().card; }

}  // namespace PaperColors

namespace PaperType {

QLabel* section(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text.toUpper(), parent);
    QFont f = systemFont(scaled(13), QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
    label->setFont(f);
    label->setStyleSheet("color: " + css(DashboardLook::current().label) + "; background: transparent;");
    return label;
}

}  // namespace PaperType

namespace DashboardLook {

QFont serif(double size, QFont::Weight weight) {
    QFont f = systemFont(scaled(size), weight);
    QFont face("serif");
    face.setStyleHint(QFont::Serif);
    if (QFontInfo(face).styleHint() == QFont::Serif || QFontDatabase::hasFamily(QFontInfo(face).family())) {
        face.setPointSizeF(f.pointSizeF());
        face.setWeight(weight);
        return face;
    }
    return f;
}

}  // namespace DashboardLook

DashboardButton::DashboardButton(const QString& title, const std::optional<QString>& symbol, bool filled,
                                 const std::optional<QString>& tip, QWidget* parent)
    : QPushButton(title, parent), m_filled(filled) {
    if (symbol) setIcon(PaperUI::symbol(*symbol));
    if (tip) setToolTip(*tip);
    setFlat(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QPushButton::clicked, this, [this] {
        if (onPress) onPress();
    });
}

int DashboardButton::naturalWidth() const {
    if (text().isEmpty()) return 30;
    const int title = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    return title + 32 + (hasPicture() ? 18 : 0);
}

void DashboardButton::setFillColor(std::optional<QColor> color) {
    m_fill = std::move(color);
    update();
}

void DashboardButton::paintEvent(QPaintEvent*) {
    // Its own look until a hover tracker sets a fill: the palette's blue when
    // filled, else a card with a thin rule.
    const auto& look = DashboardLook::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(m_fill || m_filled ? QPen(Qt::NoPen) : QPen(look.rule, 1));
    p.setBrush(m_fill.value_or(m_filled ? look.blue : look.card));
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(palette().color(QPalette::ButtonText));
    p.setFont(font());
    int x = 16;
    if (!icon().isNull()) {
        const int s = iconSize().height();
        p.drawPixmap(x, (height() - s) / 2, icon().pixmap(s, s));
        x += s;
    }
    p.drawText(QRect(x, 0, width() - x - 16, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

PaperTableHeaderView::PaperTableHeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

void PaperTableHeaderView::paintEvent(QPaintEvent* event) {
    const bool dark = ThemeManager::shared().current().isDark;
    const QColor fill = dark ? QColor(0xf1, 0xee, 0xe7) : QColor(0xf2, 0xf2, 0xf3);
    const QColor title = dark ? QColor(0x25, 0x20, 0x1c) : QColor(0x1d, 0x1d, 0x1f);
    const QColor separator = dark ? QColor(0xd9, 0xd4, 0xca) : QColor(0xda, 0xda, 0xdd);
    QPainter p(viewport());
    p.fillRect(event->rect(), fill);
    if (model()) {
        QFont f = systemFont(11.5, QFont::DemiBold);
        p.setFont(f);
        const QRect bounds = viewport()->rect();
        bool first = true;
        for (int visual = 0; visual < count(); ++visual) {
            const int logical = logicalIndex(visual);
            if (isSectionHidden(logical)) continue;
            const QRect column(sectionViewportPosition(logical), 0, sectionSize(logical), bounds.height());
            const bool isFirst = first;
            first = false;
            if (!column.intersects(bounds)) continue;
            p.setPen(title);
            p.drawText(QRect(column.left() + 6, 0, std::max(0, column.width() - 12), bounds.height()),
                       Qt::AlignVCenter | Qt::AlignLeft, model()->headerData(logical, orientation()).toString());
            if (!isFirst) p.fillRect(QRect(column.left(), 4, 1, std::max(0, bounds.height() - 8)), separator);
        }
    }
    p.fillRect(QRect(event->rect().left(), viewport()->height() - 1, event->rect().width(), 1), separator);
}

void PaperFill::setColors(QColor fill, std::optional<QColor> border) {
    m_fill = std::move(fill);
    m_border = std::move(border);
    update();
}

void PaperFill::setRadius(double radius) {
    m_radius = radius;
    update();
}

void PaperFill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(m_border ? QPen(*m_border, 1) : Qt::NoPen);
    p.setBrush(m_fill);
    const QRectF r = m_border ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
    const double radius = std::min(m_radius, std::min(r.width(), r.height()) / 2);
    p.drawRoundedRect(r, radius, radius);
}

namespace PaperUI {

QIcon symbol(const QString& name) { return QIcon::fromTheme(name); }

QPixmap tintedSymbol(const QString& name, const QColor& tint, int size) {
    const QIcon icon = symbol(name);
    if (icon.isNull() || size <= 0) return {};
    QPixmap pm = icon.pixmap(size, size);
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), tint);
    return pm;
}

QFont systemFont(double points, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

QWidget* iconTile(const QString& symbol, const QColor& strong, const std::optional<QColor>& tint, double size,
                  QWidget* parent) {
    const int s = int(scaled(size));
    return new IconTile(symbol, strong, tint.value_or(PaperAccents::fill(strong)), s, parent);
}

QLabel* note(const QString& text, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setFont(systemFont(scaled(12), QFont::Normal));
    label->setStyleSheet("color: " + css(color) + "; background: transparent;");
    return label;
}

QWidget* settingCard(const QString& title, const QString& symbol, PaperAccent accent, const QString& detail,
                     QWidget* control, QWidget* below, QWidget* parent) {
    const QColor strong = PaperAccents::strong(accent);
    QWidget* icon = iconTile(symbol, strong, PaperAccents::fill(strong), 40);
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(systemFont(scaled(16), QFont::Medium));
    titleLabel->setStyleSheet("color: " + css(DashboardLook::current().ink) + "; background: transparent;");
    QLabel* detailLabel = note(detail, PaperColors::textSecondary());
    detailLabel->setFont(systemFont(scaled(14), QFont::Normal));
    return new SettingCard(icon, titleLabel, detailLabel, control, below, parent);
}

QWidget* chip(const QString& text, PaperAccent accent, QWidget* parent) {
    const QColor strong = PaperAccents::strong(accent);
    auto* capsule = new PaperFill(0, parent);
    capsule->setColors(PaperAccents::fill(strong));
    auto* label = new QLabel(text, capsule);
    label->setFont(systemFont(scaled(12), QFont::DemiBold));
    label->setStyleSheet("color: " + css(strong) + "; background: transparent;");
    const QSize hint = label->sizeHint();
    const int h = int(std::ceil(double(hint.height()))) + 4;
    capsule->setFixedSize(hint.width() + 16, h);
    capsule->setRadius(h / 2.0);
    label->setGeometry(8, (h - hint.height()) / 2, hint.width(), hint.height());
    return capsule;
}

QWidget* sectionHeader(const QString& title, const QString& symbol, PaperAccent accent, QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    const QColor strong = PaperAccents::strong(accent);
    row->addWidget(iconTile(symbol, strong, PaperAccents::fill(strong), 28), 0, Qt::AlignVCenter);
    row->addWidget(PaperType::section(title), 0, Qt::AlignVCenter);
    header->setFixedSize(header->sizeHint());
    return header;
}

QLineEdit* textField(const QString& placeholder, bool code, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setFrame(false);
    QFont f = code ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : systemFont(scaled(16), QFont::Normal);
    f.setPointSizeF(scaled(code ? 13 : 16));
    f.setWeight(QFont::Normal);
    field->setFont(f);
    const auto& look = DashboardLook::current();
    field->setStyleSheet(QString("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; "
                                 "padding: 0 10px; }")
                             .arg(css(look.ink), css(PaperColors::card()), css(PaperColors::borderSubtle())));
    return field;
}

QToolButton* iconButton(const QString& symbol, const QColor& tint, const std::optional<QString>& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    const int s = int(scaled(14));
    button->setIcon(QIcon(tintedSymbol(symbol, tint, s)));
    button->setIconSize(QSize(s, s));
    if (tip) {
        button->setToolTip(*tip);
        button->setAccessibleName(*tip);
    }
    return button;
}

DashboardButton* pill(const QString& title, const std::optional<QString>& symbol, bool filled,
                      std::function<void()> onPress, QWidget* parent) {
    const auto& look = DashboardLook::current();
    const bool dark = DashboardLook::isDark();
    auto* button = new DashboardButton(symbol ? "  " + title : title, symbol, filled, std::nullopt, parent);
    button->setFont(systemFont(scaled(14), QFont::Medium));
    const int iconSize = int(scaled(13));
    button->setIconSize(QSize(iconSize, iconSize));
    if (!button->icon().isNull()) button->setAccessibleName(title);
    QPalette pal = button->palette();
    pal.setColor(QPalette::ButtonText, filled ? (dark ? look.onBlue : QColor(Qt::white)) : look.ink);
    button->setPalette(pal);
    const QColor resting = filled ? look.blue : PaperColors::card();
    const QColor hover = filled ? mixed(look.blue, QColor(Qt::black), 0.15) : look.rail;
    new PillHover(button, hover, resting);
    button->setFixedSize(button->naturalWidth(), int(scaled(34)));
    button->onPress = std::move(onPress);
    return button;
}

}  // namespace PaperUI
