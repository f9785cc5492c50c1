// The pane's output pipeline, run on its serial parse queue: pending output
// is fed to the emulator in slices, terminal queries are answered, and the
// main thread learns what changed.

#include "TerminalView.h"

#include "BrekLog.h"
#include "SerialQueue.h"
#include "Theme.h"
#include "brek_mirror.h"

#include <QTimer>

#include <algorithm>

namespace {

constexpr size_t kPendingCap = 16777216;
constexpr size_t kProcessSlice = 32768;
constexpr size_t kCompactAfter = 262144;

}  // namespace

void TerminalView::appendOutput(std::string chunk) {
    m_pendingPtyData += chunk;
    const size_t unprocessed = m_pendingPtyData.size() - m_pendingReadOffset;
    if (unprocessed > kPendingCap) {
        const size_t dropped = unprocessed - kPendingCap;
        m_pendingReadOffset += dropped;
        BrekLog::writeLine("pty", QString("[%1] buffer capped: dropped %2 bytes").arg(published().paneId).arg(dropped));
    }
    scheduleProcessing();
}

void TerminalView::scheduleProcessing() {
    if (m_processScheduled) return;
    m_processScheduled = true;
    m_parseQueue->postAfter(std::chrono::milliseconds(m_parseHidden ? 100 : 0), [this] {
        m_processScheduled = false;
        processPendingData();
    });
}

void TerminalView::processPendingData() {
    if (m_pendingReadOffset >= m_pendingPtyData.size()) {
        m_pendingPtyData.clear();
        m_pendingReadOffset = 0;
        return;
    }
    BrekTerminal* handle = m_terminal ? m_terminal->handle() : nullptr;
    if (!handle) return;
    std::optional<TerminalAgentKind> detected;
    size_t processed = 0;
    const auto mirrorId = published().mirrorSessionId;
    while (m_pendingReadOffset < m_pendingPtyData.size()) {
        const size_t len = std::min(m_pendingPtyData.size() - m_pendingReadOffset, kProcessSlice);
        const auto* bytes = reinterpret_cast<const uint8_t*>(m_pendingPtyData.data() + m_pendingReadOffset);
        if (auto kind = m_agentStreamClassifier.ingest(bytes, std::ptrdiff_t(len))) detected = kind;
        brek_process(handle, bytes, len);
        if (mirrorId) brek_mirror_feed_pty_bytes(mirrorId->c_str(), bytes, len);
        uint8_t replies[256];
        if (const size_t n = brek_take_responses(handle, replies, sizeof replies); n > 0) brek_pty_write(handle, replies, n);
        m_pendingReadOffset += len;
        processed += len;
    }
    if (m_pendingReadOffset > kCompactAfter) {
        m_pendingPtyData.erase(0, m_pendingReadOffset);
        m_pendingReadOffset = 0;
    }
    const size_t remaining = m_pendingPtyData.size() - m_pendingReadOffset;
    if (processed > 16384) BrekLog::writeLine("pty", QString("processed %1 bytes, %2 pending").arg(processed).arg(remaining));
    if (remaining > 0) scheduleProcessing();
    const bool synchronized = brek_mode(handle) & BREK_MODE_SYNCHRONIZED_OUTPUT;
    QMetaObject::invokeMethod(
        this,
        [this, detected, synchronized, processed] {
            if (detected) applyAgentKind(*detected);
            updateSynchronizedOutput(synchronized);
            if (!m_onConnectedFired) {
                m_onConnectedFired = true;
                if (onConnected) onConnected();
            }
            m_outputBytesSinceInput += qint64(processed);
            restartIdleTimer();
            m_outputSinceCapture += qint64(processed);
            ++m_captureGen;
            if (m_confirmTimer) m_confirmTimer->stop();
            restartCaptureTimer();
        },
        Qt::QueuedConnection);
}

void TerminalView::applyAgentKind(TerminalAgentKind kind) {
    if (kind == m_agentKind) return;
    m_agentKind = kind;
    m_palette = TerminalColors::buildPalette(kind, ThemeManager::shared().current());
    invalidateInstances();
    markDirty();
    if (m_onAgentKindChanged) m_onAgentKindChanged(kind);
}


void TerminalView::setOnAgentKindChanged(std::function<void(TerminalAgentKind)> callback) {
    m_onAgentKindChanged = std::move(callback);
    if (m_onAgentKindChanged) m_onAgentKindChanged(m_agentKind);
}
