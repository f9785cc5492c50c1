// The pane's find field over its visible screen and its context menu.

#include "TerminalView.h"

#include "SerialQueue.h"
#include "Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>

namespace {

// One queue for every pane's searches, so a search never runs on the main thread.
SerialQueue& searchQueue() {
    static SerialQueue* queue = new SerialQueue("brek.search");
    return *queue;
}

}  // namespace

void TerminalView::toggleSearch() {
    if (m_searchBar) {
        m_searchBar->hide();
        m_searchBar->deleteLater();
        m_searchBar = nullptr;
        m_searchMatches.clear();
        m_searchCurrentIndex = -1;
        ++m_highlightGen;
        markDirty();
        setFocus(Qt::OtherFocusReason);
        return;
    }
    auto* field = new QLineEdit(this);
    field->setPlaceholderText("Search...");
    // The grid is a native window: the field must be one too to stay above it.
    field->setAttribute(Qt::WA_NativeWindow);
    field->setGeometry(8, 8, 280, 32);
    field->installEventFilter(this);
    // Leaving the field ends its editing, which runs the search.
    connect(field, &QLineEdit::editingFinished, this, [this, field] {
        if (m_searchBar == field && field->property("searched").toString() != field->text()) {
            field->setProperty("searched", field->text());
            search(field->text());
        }
    });
    field->show();
    field->raise();
    m_searchBar = field;
    field->setFocus(Qt::OtherFocusReason);
}

bool TerminalView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_searchBar || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
        toggleSearch();
        return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        // Return after an edit ends the editing and searches; on the same text
        // it steps through the matches, Shift going back.
        if (m_searchBar->property("searched").toString() != m_searchBar->text()) {
            m_searchBar->setProperty("searched", m_searchBar->text());
            search(m_searchBar->text());
        } else {
            stepSearch(key->modifiers() & Qt::ShiftModifier);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TerminalView::search(const QString& query) {
    if (query.isEmpty()) {
        m_searchMatches.clear();
        m_searchCurrentIndex = -1;
        ++m_highlightGen;
        markDirty();
        return;
    }
    const uint64_t generation = ++m_searchRequestCounter;
    if (m_gridRows <= 0 || m_gridCols <= 0 || !m_terminal) return;
    const int rows = m_gridRows, cols = m_gridCols;
    // The snapshot is taken here, where the terminal is sure to exist (a
    // locked copy of the visible cells); only the matching waits on the queue.
    auto cells = std::make_shared<std::vector<FfiCell>>(size_t(rows) * size_t(cols));
    FfiCursor cursor{};
    brek_snapshot(m_terminal->handle(), cells->data(), cells->size(), &cursor);
    QPointer<TerminalView> weak(this);
    const std::u32string folded = TerminalText::foldCase(query);
    searchQueue().post([weak, cells, rows, cols, folded, generation] {
        std::vector<std::pair<GridPos, int>> matches;
        for (int r = 0; r < rows; ++r)
            for (const auto& m : TerminalText::searchRow(cells->data() + size_t(r) * size_t(cols), cols, folded))
                matches.push_back({GridPos{r, m.col}, m.len});
        QMetaObject::invokeMethod(
            qApp,
            [weak, generation, matches = std::move(matches)]() mutable {
                if (!weak || weak->m_searchRequestCounter != generation) return;
                weak->m_searchMatches = std::move(matches);
                weak->m_searchCurrentIndex = weak->m_searchMatches.empty() ? -1 : 0;
                ++weak->m_highlightGen;
                weak->markDirty();
            },
            Qt::QueuedConnection);
    });
}

void TerminalView::stepSearch(bool backwards) {
    const int n = int(m_searchMatches.size());
    if (n == 0) return;
    const int i = std::max(m_searchCurrentIndex, 0);
    m_searchCurrentIndex = backwards ? (i + n - 1) % n : (i + 1) % n;
    ++m_highlightGen;
    markDirty();
}

// ---------------------------------------------------------------- context menu

QMenu* TerminalView::contextMenu(const QPointF& point) {
    const GridPos p = gridPosition(point);
    if ((m_selectionStart || m_selectionEnd) &&
        (!m_selectionStart || !m_selectionEnd || !TerminalText::insideSelection(*m_selectionStart, *m_selectionEnd, p)))
        setSelection(std::nullopt, std::nullopt);

    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const Theme& theme = ThemeManager::shared().current();
    auto item = [&](const QString& title, bool enabled, auto action) {
        QAction* a = menu->addAction(title);
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, action);
        return a;
    };
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    const bool canPaste = clip && ((clip->hasText() && !clip->text().isEmpty()) || clip->hasImage());
    item("Copy", m_selectionStart && m_selectionEnd && *m_selectionStart != *m_selectionEnd, [this] { copySelection(); });
    item("Paste", canPaste, [this] { paste(); });
    menu->addSeparator();
    item("Select All", m_gridRows > 0 && m_gridCols > 0, [this] {
        if (m_gridRows > 0 && m_gridCols > 0) setSelection(GridPos{0, 0}, GridPos{m_gridRows - 1, m_gridCols - 1});
    });
    item("Clear", true, [this] {
        BrekTerminal* handle = m_terminal->handle();
        if (brek_display_offset(handle) != 0) brek_scroll_to_bottom(handle);
        // Blanks the screen as if the program had printed it; nothing reaches the program.
        m_parseQueue->post([handle] {
            static const char home[] = "\x1b[H\x1b[2J";
            brek_process(handle, reinterpret_cast<const uint8_t*>(home), sizeof home - 1);
        });
        setSelection(std::nullopt, std::nullopt);
        QPointer<TerminalView> weak(this);
        m_parseQueue->post([weak] {
            QMetaObject::invokeMethod(qApp, [weak] { if (weak) weak->markDirty(); }, Qt::QueuedConnection);
        });
    });
    menu->setStyleSheet(QString("QMenu::item:disabled { color: %1; }").arg(theme.textMuted.name()));
    return menu;
}
