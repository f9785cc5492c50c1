// The pane tells the core when its session's output has settled: a capture
// 8 s after the last output, a turn-end confirmation 5 s after a capture that
// asks for it (when nothing was printed since), and a look at the screen 3 s
// after output that arrived while the user was away. Decisions run on the
// main thread; the core calls run on the thread pool.

#include "TerminalView.h"

#include "BrekLog.h"
#include "CoreTerminal.h"

#include <QGuiApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <ctime>

TerminalView::CaptureServices TerminalView::defaultCaptureServices() {
    CaptureServices s;
    s.centralStreamEnabled = [] { return CoreTerminal::centralStreamEnabled(); };
    s.captureSession = [](const QString& name, const QString& machine) { return CoreTerminal::captureSession(name, machine); };
    s.confirmTurnEnd = [](const QString& name, const QString& machine) {
        brek_confirm_turn_end(name.toUtf8().constData(), machine.toUtf8().constData());
    };
    s.watchOnIdle = [](const QString& name, const QString& screen, double idle) -> std::optional<QString> {
        char* result = brek_watch_on_idle(name.toUtf8().constData(), screen.toUtf8().constData(), idle);
        if (!result) return std::nullopt;
        QString out = QString::fromUtf8(result);
        brek_free_string(result);
        return out;
    };
    return s;
}

TerminalView::CaptureServices& TerminalView::captureServices() {
    static CaptureServices services = defaultCaptureServices();
    return services;
}

namespace {

QTimer* oneShot(QObject* owner) {
    auto* t = new QTimer(owner);
    t->setSingleShot(true);
    return t;
}

}  // namespace

void TerminalView::restartCaptureTimer() {
    const auto& services = captureServices();
    if (!m_captureTimer) {
        m_captureTimer = oneShot(this);
        connect(m_captureTimer, &QTimer::timeout, this, &TerminalView::captureStep);
    }
    if (services.centralStreamEnabled && services.centralStreamEnabled()) {
        // The core reads the session through its central stream itself.
        m_captureTimer->stop();
        if (m_confirmTimer) m_confirmTimer->stop();
        return;
    }
    m_captureTimer->start(services.captureAfterMs);
}

void TerminalView::captureStep() {
    const auto name = tmuxSessionName();
    if (m_outputSinceCapture <= 0 || !name || name->isEmpty()) return;
    const QString machine = isRemoteSession && remoteMachineId ? *remoteMachineId : QString("local");
    m_outputSinceCapture = 0;
    const uint64_t gen = m_captureGen;
    QPointer<TerminalView> weak(this);
    const auto capture = captureServices().captureSession;
    QThreadPool::globalInstance()->start([weak, capture, session = *name, machine, gen] {
        const bool ok = capture && capture(session, machine);
        if (!ok) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, session, machine, gen] {
                // Output after the capture means the turn goes on: no hold.
                if (weak && weak->m_captureGen == gen) weak->armConfirmHold(session, machine, gen);
            },
            Qt::QueuedConnection);
    });
}

void TerminalView::armConfirmHold(const QString& session, const QString& machine, uint64_t gen) {
    if (m_confirmTimer) m_confirmTimer->deleteLater();
    m_confirmTimer = oneShot(this);
    connect(m_confirmTimer, &QTimer::timeout, this, [this, session, machine, gen] {
        if (m_captureGen != gen) return;
        const auto confirm = captureServices().confirmTurnEnd;
        QThreadPool::globalInstance()->start([confirm, session, machine] {
            if (confirm) confirm(session, machine);
        });
    });
    m_confirmTimer->start(captureServices().confirmAfterMs);
}

void TerminalView::restartIdleTimer() {
    if (!m_idleTimer) {
        m_idleTimer = oneShot(this);
        connect(m_idleTimer, &QTimer::timeout, this, &TerminalView::idleStep);
    }
    m_idleTimer->start(captureServices().idleAfterMs);
}

QString TerminalView::idleScreenText() const {
    // From a fresh snapshot: a pane nobody watches is seldom drawn, so the
    // cells of its last frame may be long out of date or blank.
    return outputTail(40).join('\n');
}

void TerminalView::idleStep() {
    if (m_classifyInFlight) return;
    if (m_isVisiblePane && QGuiApplication::applicationState() == Qt::ApplicationActive) return;
    const auto name = tmuxSessionName();
    if (m_outputBytesSinceInput <= 0 || !name || name->isEmpty()) return;
    const QString screen = idleScreenText();
    if (screen.isEmpty()) return;
    // Seconds since the last key pressed in any pane: this platform offers
    // the session-wide idle time only through an extension not every
    // display has.
    double idle = 0;
    if (const double last = lastKeystrokeAt(); last > 0) {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        idle = std::max(0.0, double(ts.tv_sec) + double(ts.tv_nsec) / 1e9 - last);
    }
    m_classifyInFlight = true;
    QPointer<TerminalView> weak(this);
    const auto watch = captureServices().watchOnIdle;
    QThreadPool::globalInstance()->start([weak, watch, session = *name, screen, idle] {
        const auto result = watch ? watch(session, screen, idle) : std::nullopt;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, session, result] {
                if (!weak) return;
                weak->m_classifyInFlight = false;
                if (result) BrekLog::writeLine("watch", QString("pane %1 %2: %3").arg(weak->paneId(), session, *result));
            },
            Qt::QueuedConnection);
    });
}
