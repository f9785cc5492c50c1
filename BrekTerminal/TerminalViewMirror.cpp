// The pane and the terminal mirror: registration under the session's row id,
// the callbacks through which a phone attaches and resizes the grid, the
// pictures of each drawn frame, the tmux name passed on, and teardown.

#include "TerminalView.h"

#include "AgentKindDetect.h"
#include "BrekLog.h"
#include "MirrorFrames.h"
#include "SerialQueue.h"
#include "brek_mirror.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <cmath>

namespace {

double mirrorClock() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

// The core calls these on its own threads under the mirror's lock: copy the
// weak pane out of the box and hand the event to the main thread.
template <typename F>
void onMain(void* context, F&& f) {
    if (!context) return;
    QPointer<TerminalView> view = static_cast<const QPointer<TerminalView>*>(context)->data();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [view, f = std::forward<F>(f)] { if (view) f(view.data()); }, Qt::QueuedConnection);
}

}  // namespace

void TerminalView::registerMirror() {
    std::string id;
    if (m_command && m_command->tmuxSessionId && *m_command->tmuxSessionId > 0) {
        id = "db-" + std::to_string(*m_command->tmuxSessionId);
    } else {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
        const auto name = tmuxSessionName();
        BrekLog::writeLine("mirror", QString("no tmux_sessions row for pane '%1'; registering mirror as %2 (sidebar "
                                             "metadata will not reach it)")
                                         .arg(name ? *name : QString("nil"), QString::fromStdString(id)));
    }
    const QByteArray machine = (isRemoteSession && remoteMachineId ? *remoteMachineId : QString("local")).toUtf8();
    const QByteArray project = (m_command && m_command->projectName ? *m_command->projectName : QString()).toUtf8();
    brek_mirror_register(id.c_str(), machine.constData(), project.constData(), uint16_t(m_gridCols), uint16_t(m_gridRows));
    if (const auto name = tmuxSessionName(); name && !name->isEmpty())
        brek_mirror_set_tmux_name(id.c_str(), name->toUtf8().constData());
    brek_mirror_set_callbacks_to_terminal(id.c_str(), m_terminal->handle());
    {
        std::lock_guard lock(m_publishedLock);
        m_published.mirrorSessionId = id;
    }
    m_mirrorBox = std::make_unique<MirrorBox>(MirrorBox{QPointer<TerminalView>(this)});
    void* context = &m_mirrorBox->view;
    brek_mirror_set_phone_attached_callback(id.c_str(), context, [](void* ctx, bool attached) {
        onMain(ctx, [attached](TerminalView* view) {
            view->m_phoneAttached = attached;
            if (!attached) view->recalcGrid();
        });
    });
    brek_mirror_set_grid_changed_callback(id.c_str(), context, [](void* ctx, uint16_t cols, uint16_t rows) {
        onMain(ctx, [cols, rows](TerminalView* view) { view->adoptExternalGridSize(cols, rows); });
    });
    brek_mirror_set_phone_connected_callback(id.c_str(), context, [](void* ctx, bool connected) {
        onMain(ctx, [connected](TerminalView* view) {
            BrekLog::writeLine("mirror", QString("[%1] phone %2").arg(view->paneId(), connected ? "connected" : "left"));
        });
    });
}

void TerminalView::unregisterMirror() {
    const auto id = mirrorSessionId();
    if (!id) return;
    // After this returns the core calls none of the callbacks again, so the box may go.
    brek_mirror_unregister(id->c_str());
    {
        std::lock_guard lock(m_publishedLock);
        m_published.mirrorSessionId.reset();
    }
    m_mirrorBox.reset();
}

void TerminalView::adoptExternalGridSize(int cols, int rows) {
    if (cols <= 0 || rows <= 0 || (cols == m_gridCols && rows == m_gridRows)) return;
    // The mirror resized the core terminal for a viewer; the pane follows.
    m_gridCols = cols;
    m_gridRows = rows;
    setSelection(std::nullopt, std::nullopt);
    resizeBuffers();
    markDirty();
}

void TerminalView::markMacActive() {
    if (const auto id = mirrorSessionId())
        brek_mirror_mark_mac_active(id->c_str(), uint16_t(m_gridCols), uint16_t(m_gridRows));
}

void TerminalView::maybeEmitMirrorFrame() {
    const auto id = mirrorSessionId();
    if (!id) return;
    const double now = mirrorClock();
    if (m_lastMirrorEmitAt > 0 && now - m_lastMirrorEmitAt < MirrorFrames::kMinInterval) return;
    m_lastMirrorEmitAt = now;
    const double dpr = devicePixelRatioF();
    const int pw = int(std::lround(width() * dpr)), ph = int(std::lround(height() * dpr));
    if (pw < 1 || ph < 1) return;
    QImage image(pw, ph, QImage::Format_RGBA8888);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // GL rows run from the bottom; the picture's from the top.
    MirrorFrames::emitAsync(image.mirrored(), *id);
}

void TerminalView::refreshAgentKindFromProcessTree() {
    const auto name = tmuxSessionName();
    if (isRemoteSession || !name || name->isEmpty()) return;
    QPointer<TerminalView> weak(this);
    QThreadPool::globalInstance()->start([weak, target = *name] {
        const auto kind = AgentKindDetect::paneAgentKind(target);
        if (!kind) return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [weak, k = *kind] { if (weak) weak->applyAgentKind(k); }, Qt::QueuedConnection);
    });
}

QString TerminalView::projectPathForStyle() const {
    if (m_command && m_command->projectPath && !m_command->projectPath->isEmpty()) return *m_command->projectPath;
    if (m_command && m_command->cwd) return *m_command->cwd;
    return {};
}

void TerminalView::detectCodexAvailability(std::function<void(bool, std::optional<QString>)> completion) {
    const std::optional<QString> target = isRemoteSession ? std::nullopt : tmuxSessionName();
    const auto now = std::chrono::steady_clock::now();
    if (m_codexDetectCache && m_codexDetectCache->session == target && now - m_codexDetectCache->at < std::chrono::seconds(60)) {
        if (completion) completion(m_codexDetectCache->isCodex, m_codexDetectCache->threadId);
        return;
    }
    QPointer<TerminalView> weak(this);
    QThreadPool::globalInstance()->start([weak, target, completion] {
        const auto kind = target && !target->isEmpty() ? AgentKindDetect::paneAgentKind(*target) : std::nullopt;
        const bool codex = kind == TerminalAgentKind::codex && target.has_value();
        // The Codex thread behind the pane is named by the agent integration
        // once it is there; until then the answer carries none.
        const std::optional<QString> threadId;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, kind, codex, target, threadId, completion] {
                if (weak) {
                    weak->applyAgentKind(kind.value_or(TerminalAgentKind::shell));
                    weak->m_codexDetectCache = CodexDetect{std::chrono::steady_clock::now(), target, codex, threadId};
                }
                if (completion) completion(codex, threadId);
            },
            Qt::QueuedConnection);
    });
}
