// The pane's pointer: cells under the pointer, selection by drag and by
// double and triple click, copying to the clipboard and the primary
// selection, the wheel (scrollback, or reports to a program that asked for
// the mouse), the screen read back as text, and links and file paths opened
// with Ctrl+click, the usual chord of terminals on this platform.

#include "TerminalView.h"

#include "BrekLog.h"
#include "BrekTmux.h"
#include "ConfigStore.h"
#include "GlyphAtlas.h"
#include "TerminalViewSurface.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

bool s_loggedSelectionOutsideGrid = false;

// Half of the 16 points kept out of the columns is the left margin.
constexpr double kLeftMargin = 8.0;

QString posText(const TerminalText::GridPos& p) { return QString("(%1, %2)").arg(p.row).arg(p.col); }

}  // namespace

TerminalView::GridPos TerminalView::gridPosition(const QPointF& point) const {
    const QSizeF cell = m_atlas ? m_atlas->cellSize() : QSizeF(8, 16);
    const int col = int(std::trunc((point.x() - kLeftMargin) / cell.width()));
    const int row = int(std::trunc(point.y() / cell.height()));
    return {std::clamp(row, 0, std::max(m_gridRows - 1, 0)), std::clamp(col, 0, std::max(m_gridCols - 1, 0))};
}

void TerminalView::setSelection(std::optional<GridPos> start, std::optional<GridPos> end) {
    if (start == m_selectionStart && end == m_selectionEnd) return;
    m_selectionStart = start;
    m_selectionEnd = end;
    ++m_highlightGen;
    markDirty();
}

void TerminalView::noteSelectionOutsideGrid(GridPos a, GridPos b) {
    if (s_loggedSelectionOutsideGrid) return;
    auto outside = [&](GridPos p) { return p.row < 0 || p.row >= m_gridRows || p.col < 0 || p.col >= m_gridCols; };
    if (m_gridRows > 0 && m_gridCols > 0 && !outside(a) && !outside(b)) return;
    s_loggedSelectionOutsideGrid = true;
    BrekLog::writeLine("render", QString("[%1] selection %2-%3 outside the %4x%5 grid; clamped")
                                     .arg(paneId(), posText(a), posText(b))
                                     .arg(m_gridCols)
                                     .arg(m_gridRows));
}

QString TerminalView::selectedText() const {
    if (!m_selectionStart || !m_selectionEnd) return {};
    const auto spans = TerminalText::selectionSpans(*m_selectionStart, *m_selectionEnd, m_gridRows, m_gridCols);
    if (textCells().size() < size_t(m_gridRows) * size_t(m_gridCols)) return {};
    return TerminalText::copyText(textCells().data(), m_gridRows, m_gridCols, spans);
}

void TerminalView::copySelection() {
    if (!m_selectionStart || !m_selectionEnd) return;
    noteSelectionOutsideGrid(*m_selectionStart, *m_selectionEnd);
    const QString text = selectedText();
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

// ---------------------------------------------------------------- buttons

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const GridPos p = gridPosition(event->position());
    if (event->button() == Qt::MiddleButton) {
        pasteSelection();
        return;
    }
    if (event->button() == Qt::RightButton) {
        contextMenu(event->position())->popup(event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (event->modifiers() & Qt::ControlModifier) {
        if (auto url = urlUnderCursor(p)) {
            openTerminalURL(*url);
            return;
        }
        if (!isRemoteSession && onOpenFile) {
            if (auto path = detectFilePath(p)) {
                BrekLog::writeLine("TerminalView", "Ctrl+Click file path: " + *path);
                onOpenFile(*path);
                return;
            }
        }
    }
    // A click on a folded block's header opens it (or folds it again).
    if (m_agentKind == TerminalAgentKind::codex && UserDefaults::flag("codexActivityFolding")) {
        const auto& headers = m_codexFold.current().headers;
        if (const auto it = headers.find(p.row); it != headers.end()) {
            m_codexFold.toggle(it->second);
            setSelection(std::nullopt, std::nullopt);
            markDirty();
            return;
        }
    }
    // A third click soon after a double click on the same row selects the line.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_clickCount == 2 && now - m_lastClickAt <= QApplication::doubleClickInterval() && m_selectionStart &&
        m_selectionStart->row == p.row) {
        m_clickCount = 3;
        m_lastClickAt = now;
        const auto [a, b] = TerminalText::lineAt(m_gridCols, p);
        setSelection(a, b);
        m_isSelecting = false;
        if (QApplication::clipboard()->supportsSelection())
            QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
        return;
    }
    m_clickCount = 1;
    m_lastClickAt = now;
    m_isSelecting = true;
    setSelection(p, p);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || (event->modifiers() & Qt::ControlModifier)) {
        mousePressEvent(event);
        return;
    }
    m_clickCount = 2;
    m_lastClickAt = QDateTime::currentMSecsSinceEpoch();
    m_isSelecting = false;
    const GridPos p = gridPosition(event->position());
    if (textCells().size() < size_t(m_gridRows) * size_t(m_gridCols)) return;
    const auto [a, b] = TerminalText::wordAt(textCells().data(), m_gridRows, m_gridCols, p);
    setSelection(a, b);
    if (a != b && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    m_lastHoverPoint = event->position();
    updateLinkCursor(event->modifiers());
    if (!(event->buttons() & Qt::LeftButton) || !m_isSelecting) return;
    setSelection(m_selectionStart, gridPosition(event->position()));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_isSelecting) return;
    m_isSelecting = false;
    if (m_selectionStart && m_selectionEnd && *m_selectionStart == *m_selectionEnd) {
        if (m_clickCount == 1) setSelection(std::nullopt, std::nullopt);
        return;
    }
    // Selecting is copying to the primary selection, as X11 programs do.
    if (m_selectionStart && m_selectionEnd && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
}

void TerminalView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_lastHoverPoint.reset();
    if (m_showingLinkCursor) {
        m_showingLinkCursor = false;
        m_surface->setCursor(Qt::IBeamCursor);
    }
}

void TerminalView::updateLinkCursor(Qt::KeyboardModifiers modifiers) {
    bool hand = false;
    if ((modifiers & Qt::ControlModifier) && m_lastHoverPoint) hand = urlUnderCursor(gridPosition(*m_lastHoverPoint)).has_value();
    if (hand == m_showingLinkCursor) return;
    m_showingLinkCursor = hand;
    m_surface->setCursor(hand ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

// ---------------------------------------------------------------- wheel

void TerminalView::wheelEvent(QWheelEvent* event) {
    const bool precise = !event->pixelDelta().isNull();
    const double dy = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
    int n = TerminalText::wheelLines(dy, precise, m_scrollAccumulator);
    event->accept();
    if (n == 0) return;
    BrekTerminal* handle = m_terminal->handle();
    const uint32_t mode = brek_mode(handle);
    if ((mode & BREK_MODE_ALT_SCREEN) && (mode & (BREK_MODE_MOUSE_PRESS | BREK_MODE_MOUSE_MOTION))) {
        const int button = n > 0 ? 64 : 65;
        n = std::abs(n);
        const GridPos p = gridPosition(event->position());
        for (int i = 0; i < n; ++i) {
            const bool sgr = brek_mode(handle) & BREK_MODE_MOUSE_SGR;
            m_terminal->ptyWrite(TerminalText::wheelReport(button, p.col + 1, p.row + 1, sgr));
        }
        markDirty();
        return;
    }
    if (n > 0) brek_scroll_up(handle, uint32_t(n));
    else brek_scroll_down(handle, uint32_t(-n));
    markDirty();
}

// ---------------------------------------------------------------- screen text

QString TerminalView::extractLineText(int row) const {
    if (row < 0 || row >= m_gridRows || textCells().size() < size_t(m_gridRows) * size_t(m_gridCols)) return {};
    return TerminalText::rowText(textCells().data(), m_gridCols, row);
}

QStringList TerminalView::outputTail(int maxLines) const {
    if (m_gridRows <= 0 || m_gridCols <= 0 || maxLines <= 0 || !m_terminal) return {};
    // A fresh snapshot: output parsed but not drawn yet counts.
    std::vector<FfiCell> cells(size_t(m_gridRows) * size_t(m_gridCols));
    FfiCursor cursor{};
    brek_snapshot(m_terminal->handle(), cells.data(), cells.size(), &cursor);
    QStringList rows;
    for (int r = 0; r < m_gridRows; ++r) rows << TerminalText::rowText(cells.data(), m_gridCols, r);
    while (!rows.isEmpty() && rows.back().isEmpty()) rows.removeLast();
    if (rows.size() > maxLines) rows = rows.mid(rows.size() - maxLines);
    return rows;
}

QStringList TerminalView::visibleRowTexts() const {
    QStringList rows;
    if (m_gridRows <= 0 || m_gridCols <= 0 || textCells().size() < size_t(m_gridRows) * size_t(m_gridCols)) return rows;
    for (int r = 0; r < m_gridRows; ++r) rows << extractLineText(r);
    return rows;
}

QString TerminalView::lastVisibleLine() const {
    const QStringList rows = visibleRowTexts();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        QString t = *it;
        while (!t.isEmpty() && (t.front() == ' ' || t.front() == '\t')) t.remove(0, 1);
        while (!t.isEmpty() && (t.back() == ' ' || t.back() == '\t')) t.chop(1);
        if (!t.isEmpty()) return t;
    }
    return {};
}

// ---------------------------------------------------------------- links and paths

std::optional<QString> TerminalView::urlUnderCursor(GridPos p) const {
    const bool inGrid = p.row >= 0 && p.row < m_gridRows && p.col >= 0 && p.col < m_gridCols &&
                        textCells().size() >= size_t(m_gridRows) * size_t(m_gridCols);
    if (inGrid) {
        const FfiCell& cell = textCells()[size_t(p.row) * size_t(m_gridCols) + size_t(p.col)];
        if (cell.hyperlink != 0) {
            if (char* url = brek_hyperlink_url(m_terminal->handle(), cell.hyperlink)) {
                QString out = QString::fromUtf8(url);
                brek_free_string(url);
                return out;
            }
        }
    }
    if (!inGrid) return std::nullopt;
    return TerminalText::detectURL(TerminalText::rowChars(textCells().data(), m_gridCols, p.row), p.col);
}

void TerminalView::openTerminalURL(const QString& given) {
    const QString url = TerminalText::reachableURL(given);
    // A file: link is a file to look at, never a program to start: it goes to
    // the preview, and only for this machine's files.
    if (auto path = TerminalText::fileURLPath(url)) {
        if (!isRemoteSession && onOpenFile && QFileInfo(*path).isFile()) {
            BrekLog::writeLine("TerminalView", "file link to the preview: " + *path);
            onOpenFile(*path);
        } else {
            BrekLog::writeLine("TerminalView", "file link not opened: " + url);
        }
        return;
    }
    if (TerminalText::loopbackHost(url) && isRemoteSession && remoteMachineId) {
        const auto machine = ConfigStore::shared().machine(remoteMachineId->toStdString());
        if (machine && machine->type == MachineType::ssh) {
            // The page runs on the other machine: opening it here would reach
            // whatever listens on this machine's port instead.
            BrekLog::writeLine("TerminalView", QString("remote URL forwarding failed for %1: no forward to %2")
                                                   .arg(url, QString::fromStdString(machine->label)));
            if (onRefusal)
                onRefusal(QString("Remote preview unavailable. Could not connect this URL through %1. No local page "
                                  "was opened.")
                              .arg(QString::fromStdString(machine->label)));
            return;
        }
    }
    if (!TerminalText::opensOnDesktop(url)) {
        BrekLog::writeLine("TerminalView", "link not opened (only http, https and mailto go to the desktop): " + url);
        return;
    }
    QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

std::optional<QString> TerminalView::tmuxPaneCwd() const {
    const auto name = tmuxSessionName();
    if (!name || name->isEmpty() || isRemoteSession) return std::nullopt;
    QProcess tmux;
    tmux.start(BrekTmux::path(), {"-u", "-S", BrekTmux::socketPath(), "display-message", "-t", *name, "-p",
                                  "#{pane_current_path}"});
    if (!tmux.waitForFinished(5000)) {
        tmux.kill();
        tmux.waitForFinished(1000);
        return std::nullopt;
    }
    const QString out = QString::fromUtf8(tmux.readAllStandardOutput()).trimmed();
    if (out.isEmpty()) return std::nullopt;
    return out;
}

std::optional<QString> TerminalView::detectFilePath(GridPos p) const {
    if (p.row < 0 || p.row >= m_gridRows || textCells().size() < size_t(m_gridRows) * size_t(m_gridCols))
        return std::nullopt;
    auto candidate = TerminalText::pathCandidate(TerminalText::rowChars(textCells().data(), m_gridCols, p.row), p.col);
    if (!candidate) return std::nullopt;
    std::vector<QString> bases;
    if (!candidate->startsWith('/') && !candidate->startsWith('~')) {
        if (auto cwd = tmuxPaneCwd()) bases.push_back(*cwd);
        else if (m_command && m_command->cwd) bases.push_back(*m_command->cwd);
        else bases.push_back(QDir::currentPath());
    }
    return TerminalText::resolvePath(*candidate, bases);
}
