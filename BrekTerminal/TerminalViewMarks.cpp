// Message marks over the pane's rows: a bar in the left margin and a label
// pill at the row's right end for each row that begins a marked message.
// They are painted into the pane's own GL frame after the cells: a widget
// above a native GL surface would not show.

#include "TerminalView.h"

#include "GlyphAtlas.h"
#include "Theme.h"

#include <QFile>
#include <QGuiApplication>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QOpenGLPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>
#include <functional>

void TerminalView::setMarksSessionId(qint64 sessionId) {
    m_marksSessionId = sessionId;
    if (!m_marksTimer) {
        m_marksTimer = new QTimer(this);
        m_marksTimer->setInterval(300);
        connect(m_marksTimer, &QTimer::timeout, this, &TerminalView::marksTick);
    }
    if (sessionId > 0) m_marksTimer->start();
    else m_marksTimer->stop();
}

void TerminalView::loadMarks() {
    const QFileInfo info(MessageMarks::marksFile(m_marksSessionId));
    if (!info.exists() || !info.lastModified().isValid()) {
        m_marks.clear();
        m_marksStamp.reset();
        return;
    }
    const QDateTime stamp = info.lastModified();
    if (m_marksStamp == stamp) return;
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly)) return;  // tried again at the next tick
    m_marksStamp = stamp;
    m_marks = MessageMarks::parse(file.readAll());
}

void TerminalView::marksTick() {
    if (m_marksSessionId <= 0 || !window() || !isVisible()) return;
    loadMarks();
    std::vector<MessageMarks::RowMark> rows;
    if (!m_marks.empty()) rows = MessageMarks::rows(visibleRowTexts(), m_marks);
    if (rows == m_markedRows) return;
    m_markedRows = std::move(rows);
    invalidateInstances();
    markDirty();
}

namespace {

// One piece of a mark drawn with the raster engine (antialiased paths and
// FreeType text), in device pixels, ready to be placed in the GL frame: the
// GL paint engine fills curved paths through a stencil buffer the pane's
// surface does not have.
QImage markPiece(QSizeF size, double dpr, const std::function<void(QPainter&)>& paint) {
    QImage image(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
    return image;
}

}  // namespace

void TerminalView::drawMarks(int pixelWidth, int pixelHeight) {
    // A Codex pane of a project carries a faint accent line along its top edge.
    const bool codexLine = m_agentKind == TerminalAgentKind::codex && !projectPathForStyle().isEmpty();
    if (codexLine) {
        // The accent at alpha 0.16 within an overlay at 0.92, over the terminal's background.
        const Theme& theme = ThemeManager::shared().current();
        const QColor accent = theme.accent;
        const float a = 0.16f * 0.92f;
        auto mix = [a](float top, uint8_t under) { return top * a + under / 255.f * (1 - a); };
        const int thickness = std::max(1, int(std::lround(devicePixelRatioF())));
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, pixelHeight - thickness, pixelWidth, thickness);
        glClearColor(mix(accent.redF(), theme.terminalDefaultBg.r), mix(accent.greenF(), theme.terminalDefaultBg.g),
                     mix(accent.blueF(), theme.terminalDefaultBg.b), 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
    if (m_markedRows.empty() || !m_atlas) return;
    const double h = m_atlas->cellSize().height();
    if (!(h > 0)) return;
    const double dpr = devicePixelRatioF();
    const Theme& theme = ThemeManager::shared().current();
    QFont font = QGuiApplication::font();
    font.setPointSizeF(10);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const double margin = gridOrigin().x() / dpr;
    const double width = pixelWidth / dpr;

    QOpenGLPaintDevice device(pixelWidth, pixelHeight);
    device.setDevicePixelRatio(dpr);
    QPainter p(&device);
    for (const auto& mark : m_markedRows) {
        const QColor c = MessageMarks::color(mark.kind, theme);
        const double top = h * mark.row;
        const QSizeF barSize(3, std::max(h - 2, 1.0));
        p.drawImage(QPointF(margin - 7, top + 1), markPiece(barSize, dpr, [&](QPainter& q) {
                        QPainterPath bar;
                        bar.addRoundedRect(QRectF(QPointF(0, 0), barSize), 1.5, 1.5);
                        q.fillPath(bar, c);
                    }));
        const QSizeF text = metrics.size(Qt::TextSingleLine, mark.label);
        const double pillH = text.height() + 2;
        const QSizeF pillSize(text.width() + 12, pillH);
        p.drawImage(QPointF(width - text.width() - 18, top + h / 2 - pillH / 2), markPiece(pillSize, dpr, [&](QPainter& q) {
                        const QRectF pill(QPointF(0, 0), pillSize);
                        QColor fill = theme.surfaceSecondary;
                        fill.setAlphaF(0.92f);
                        QPainterPath shape;
                        shape.addRoundedRect(pill, pillH / 2, pillH / 2);
                        q.fillPath(shape, fill);
                        QColor outline = c;
                        outline.setAlphaF(0.6f);
                        q.setPen(QPen(outline, 1));
                        q.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), pillH / 2, pillH / 2);
                        q.setFont(font);
                        q.setPen(c);
                        q.drawText(QRectF(6, 1, text.width(), text.height()), Qt::AlignLeft | Qt::AlignTop, mark.label);
                    }));
    }
    p.end();
    // The painter leaves its own GL state; the cell passes set theirs each frame.
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glViewport(0, 0, pixelWidth, pixelHeight);
}
