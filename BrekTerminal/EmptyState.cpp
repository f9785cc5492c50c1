#include "EmptyState.h"

#include "BrekStyle.h"
#include "PaperUI.h"
#include "Theme.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const Theme& theme() { return ThemeManager::shared().current(); }

using PaperUI::systemFont;

void colour(QLabel* label, const QColor& c) {
    label->setStyleSheet("color: " + c.name(QColor::HexArgb) + "; background: transparent;");
}

int textHeight(QLabel* label, int width) {
    if (width <= 0) return 0;
    return int(std::ceil(double(label->heightForWidth(width))));
}

QLabel* wrapping(const QString& text, double points, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(systemFont(points));
    return label;
}

}  // namespace

EmptyStateButton::EmptyStateButton(bool prominent, QWidget* parent) : QAbstractButton(parent), m_prominent(prominent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

QFont EmptyStateButton::titleFont() const {
    return systemFont(compact ? 12 : 13, m_prominent ? QFont::DemiBold : QFont::Medium);
}

int EmptyStateButton::preferredWidth() const {
    const int title = int(std::ceil(QFontMetricsF(titleFont()).horizontalAdvance(text())));
    return title + (compact ? 22 : 32);
}

void EmptyStateButton::paintEvent(QPaintEvent*) {
    const Theme& t = theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_prominent ? t.accent : t.surfaceSecondary;
    if (hovering) fill = m_prominent ? t.accentDim : t.surfaceActive;
    p.setPen(m_prominent ? Qt::NoPen : QPen(t.borderSubtle, 1));
    p.setBrush(fill);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, 8, 8);
    p.setPen(m_prominent ? t.onAccent() : t.textPrimary);
    p.setFont(titleFont());
    p.drawText(rect(), Qt::AlignCenter, text());
}

void EmptyStateButton::enterEvent(QEnterEvent*) {
    hovering = true;
    update();
}

void EmptyStateButton::leaveEvent(QEvent*) {
    hovering = false;
    update();
}

SampleTag::SampleTag(QWidget* parent) : QWidget(parent), m_label(new QLabel("SAMPLE", this)) {
    m_label->setFont(systemFont(9.5, QFont::Bold));
    m_label->setAlignment(Qt::AlignCenter);
    applyColors();
}

void SampleTag::applyColors() {
    colour(m_label, BrekColors::accentText());
    update();
}

void SampleTag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme().accentSubtle);
    p.drawRoundedRect(rect(), 4, 4);
}

void SampleTag::resizeEvent(QResizeEvent*) {
    const int h = m_label->sizeHint().height();
    m_label->setGeometry(0, (height() - h) / 2, width(), h);
}

BrekEmptyStateView::BrekEmptyStateView(Content content, QWidget* parent)
    : QWidget(parent), m_content(std::move(content)) {
    m_badge = new PaperFill(12, this);
    m_badgeIcon = new QLabel(m_badge);
    m_badgeIcon->setScaledContents(true);
    m_title = new QLabel(m_content.title, this);
    m_title->setFont(systemFont(22, QFont::DemiBold));
    m_body = wrapping(m_content.body, 13.5, this);
    for (const auto& point : m_content.points) {
        auto* icon = new QLabel(this);
        icon->setScaledContents(true);
        m_pointIcons.push_back(icon);
        m_pointLabels.push_back(wrapping(point.text, 13, this));
    }
    m_primaryButton = new EmptyStateButton(true, this);
    m_primaryButton->setText(m_content.primary);
    m_primaryButton->setAccessibleName(m_content.primary);
    connect(m_primaryButton, &QAbstractButton::clicked, this, [this] {
        if (onPrimary) onPrimary();
    });
    m_primaryNote = new QLabel(m_content.primaryNote, this);
    m_primaryNote->setFont(systemFont(11.5));

    m_sampleCard = new PaperFill(12, this);
    m_sampleTag = new SampleTag(m_sampleCard);
    m_sampleTitle = new QLabel(m_content.sampleTitle, m_sampleCard);
    m_sampleTitle->setFont(systemFont(14, QFont::DemiBold));
    m_sampleBody = wrapping(m_content.sampleBody, 12.5, m_sampleCard);
    m_sampleButton = new EmptyStateButton(false, m_sampleCard);
    m_sampleButton->setText(m_content.sampleButton);
    m_sampleButton->setAccessibleName(m_content.sampleButton);
    connect(m_sampleButton, &QAbstractButton::clicked, this, [this] {
        if (onSample) onSample();
    });

    applyColors();
    // Disconnected with the view: the observer never outlives it.
    connect(&ThemeManager::shared(), &ThemeManager::themeChanged, this, [this] { applyColors(); });
}

void BrekEmptyStateView::applyColors() {
    const Theme& t = theme();
    const QColor accentText = BrekColors::accentText();
    static_cast<PaperFill*>(m_badge)->setColors(t.accentSubtle);
    m_badgeIcon->setPixmap(PaperUI::tintedSymbol(m_content.symbol, accentText, 22));
    for (QLabel* l : {m_title, m_sampleTitle}) colour(l, t.textPrimary);
    for (QLabel* l : m_pointLabels) colour(l, t.textPrimary);
    for (QLabel* l : {m_body, m_sampleBody}) colour(l, t.textSecondary);
    for (size_t i = 0; i < m_pointIcons.size() && i < m_content.points.size(); ++i)
        m_pointIcons[i]->setPixmap(PaperUI::tintedSymbol(m_content.points[i].symbol, accentText, 12));
    colour(m_primaryNote, t.textMuted);
    static_cast<PaperFill*>(m_sampleCard)->setColors(t.surfacePrimary, t.borderSubtle);
    m_sampleTag->applyColors();
    m_primaryButton->update();
    m_sampleButton->update();
    update();
}

int BrekEmptyStateView::layoutColumn(int W) {
    const int c = std::clamp(W - 48, 240, 520);
    const int x = int(std::floor((W - c) / 2.0));
    m_badge->setGeometry(x, 0, 48, 48);
    m_badgeIcon->setGeometry(m_badge->rect().adjusted(12, 12, -12, -12));
    m_title->setGeometry(x, 64, c, 28);
    const int b = textHeight(m_body, c);
    m_body->setGeometry(x, 100, c, b);
    int y = 100 + b + 16;
    for (size_t i = 0; i < m_pointIcons.size() && i < m_pointLabels.size(); ++i) {
        const int m = std::max(textHeight(m_pointLabels[i], c - 26), 18);
        m_pointIcons[i]->setGeometry(x, y + 1, 16, 16);
        m_pointLabels[i]->setGeometry(x + 26, y, c - 26, m);
        y += m + 8;
    }
    for (size_t i = std::min(m_pointIcons.size(), m_pointLabels.size()); i < m_pointLabels.size(); ++i)
        m_pointLabels[i]->setGeometry(0, 0, 0, 0);
    y += 12;
    const int w = m_primaryButton->preferredWidth();
    m_primaryButton->setGeometry(x, y, w, 34);
    m_primaryNote->setGeometry(x + w + 12, y + 9, std::max(c - w - 12, 0), 16);
    const int v = textHeight(m_sampleBody, c - 32);
    const int h = v + 124;
    m_sampleCard->setGeometry(x, y + 58, c, h);
    // Inside the card, measured from its top edge.
    m_sampleTag->setGeometry(16, 16, 58, 18);
    m_sampleTitle->setGeometry(16, 42, c - 32, 20);
    m_sampleBody->setGeometry(16, 66, c - 32, v);
    m_sampleButton->setGeometry(16, h - 46, m_sampleButton->preferredWidth(), 30);
    return y + 58 + h;
}

void BrekEmptyStateView::resizeEvent(QResizeEvent*) {
    const int column = layoutColumn(width());
    const int dy = std::max(int(std::floor((height() - column) / 2.4)), 32);
    for (QObject* child : children())
        if (auto* w = qobject_cast<QWidget*>(child)) w->move(w->x(), w->y() + dy);
}

void BrekEmptyStateView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), theme().contentBg);
}

SampleBanner::SampleBanner(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
    m_tag = new SampleTag(this);
    m_label = new QLabel(text, this);
    m_label->setFont(systemFont(12.5));
    m_label->setTextFormat(Qt::PlainText);
    m_removeButton = new EmptyStateButton(false, this);
    m_removeButton->compact = true;
    m_removeButton->setText("Remove sample");
    m_removeButton->setAccessibleName("Remove sample");
    connect(m_removeButton, &QAbstractButton::clicked, this, [this] {
        if (onRemove) onRemove();
    });
    m_line = new PaperFill(0, this);
    applyColors();
    connect(&ThemeManager::shared(), &ThemeManager::themeChanged, this, [this] { applyColors(); });
}

void SampleBanner::applyColors() {
    const Theme& t = theme();
    m_tag->applyColors();
    colour(m_label, t.textPrimary);
    static_cast<PaperFill*>(m_line)->setColors(t.borderSubtle);
    m_removeButton->update();
    update();
}

void SampleBanner::resizeEvent(QResizeEvent*) {
    const int W = width(), H = height();
    m_tag->setGeometry(16, (H - 17) / 2, 56, 17);
    const int w = m_removeButton->preferredWidth();
    m_removeButton->setGeometry(W - w - 12, (H - 26) / 2, w, 26);
    const int labelWidth = std::max(m_removeButton->x() - 84 - 8, 0);
    m_label->setGeometry(84, (H - 17) / 2, labelWidth, 17);
    // Tail truncation by hand: a QLabel clips rather than elides.
    m_label->setText(QFontMetrics(m_label->font()).elidedText(m_text, Qt::ElideRight, labelWidth));
    m_line->setGeometry(0, H - 1, W, 1);
}

void SampleBanner::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), theme().accentSubtle);
}
