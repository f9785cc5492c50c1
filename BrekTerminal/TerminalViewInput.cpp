// The pane's input: keys, typed text, timed key sequences and paste, each
// written to the pseudo-terminal, with the submission bookkeeping.

#include "TerminalView.h"

#include "BrekLog.h"
#include "KeyEncoder.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

double uptimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double s_lastKeystrokeAt = 0;

bool holdsLineEnd(const QByteArray& bytes) { return bytes.contains('\r') || bytes.contains('\n'); }

}  // namespace

double TerminalView::lastKeystrokeAt() { return s_lastKeystrokeAt; }

bool TerminalView::event(QEvent* event) {
    // Tab and Shift-Tab belong to the program in the terminal, not to focus changes.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (onFocus) onFocus(paneId());
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    s_lastKeystrokeAt = uptimeSeconds();
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
        // A modifier alone is the start of a chord (Ctrl+Shift+C on the
        // selection, Ctrl over a link), not a key for the program.
        updateLinkCursor(event->modifiers());
        return;
    default:
        break;
    }
    const auto mods = event->modifiers();
    // The Command chord of this platform: Super alone, or Ctrl+Shift as Linux terminals use it.
    const bool superChord = (mods & Qt::MetaModifier) && !(mods & Qt::ShiftModifier);
    const bool ctrlShiftChord = (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier);
    if (superChord || ctrlShiftChord) {
        if (event->key() == Qt::Key_C && m_selectionStart && m_selectionEnd) {
            copySelection();
            return;
        }
        if (event->key() == Qt::Key_V) {
            paste();
            return;
        }
    }
    if (m_selectionStart || m_selectionEnd) setSelection(std::nullopt, std::nullopt);
    BrekTerminal* handle = m_terminal->handle();
    if (brek_display_offset(handle) != 0) {
        brek_scroll_to_bottom(handle);
        markDirty();
    }
    if (ctrlShiftChord) return;  // the remaining Ctrl+Shift chords are the application's, not the program's
    const QByteArray bytes = KeyEncoder::encode(*event, brek_mode(handle) & BREK_MODE_CURSOR_KEYS);
    if (bytes.isEmpty()) return;
    if (holdsLineEnd(bytes)) submissionBookkeeping("keyboard");
    markMacActive();
    m_terminal->ptyWrite(bytes);
}

void TerminalView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Control) updateLinkCursor(event->modifiers());
    QWidget::keyReleaseEvent(event);
}

void TerminalView::submissionBookkeeping(const QString& source) {
    m_hadUserInput = true;
    m_outputBytesSinceInput = 0;
    m_notificationSent = false;
    logSubmission(source);
}

void TerminalView::logSubmission(const QString& source) {
    const auto name = tmuxSessionName();
    if (name && !name->isEmpty()) {
        const QString machine = isRemoteSession && remoteMachineId ? *remoteMachineId : QStringLiteral("local");
        BrekLog::writeLine("submit", QString("%1 → %2/%3").arg(source, machine, *name));
        return;
    }
    BrekLog::writeLine("submit", QString("skipped (%1): no tmuxSessionName on pane %2").arg(source, paneId()));
}

void TerminalView::writeText(const QString& text, const QString& submissionSource) {
    const QByteArray bytes = text.toUtf8();
    if (holdsLineEnd(bytes)) submissionBookkeeping(submissionSource);
    m_terminal->ptyWrite(bytes);
}

void TerminalView::sendKeys(const QStringList& keys, double gapSeconds) {
    if (keys.isEmpty()) return;
    s_lastKeystrokeAt = uptimeSeconds();
    BrekTerminal* handle = m_terminal->handle();
    if (brek_display_offset(handle) != 0) {
        brek_scroll_to_bottom(handle);
        markDirty();
    }
    markMacActive();
    if (std::any_of(keys.begin(), keys.end(), [](const QString& k) { return k.contains('\r'); })) {
        m_hadUserInput = true;
        m_outputBytesSinceInput = 0;
        m_notificationSent = false;
    }
    QPointer<TerminalView> weak(this);
    for (int i = 0; i < keys.size(); ++i) {
        QTimer::singleShot(int(std::lround(gapSeconds * 1000 * i)), this, [weak, key = keys[i]] {
            if (weak) weak->m_terminal->ptyWrite(key);
        });
    }
}

