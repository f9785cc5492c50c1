#include "TerminalView.h"

#include "BrekLog.h"
#include "ConfigStore.h"
#include "GlyphAtlas.h"
#include "KeyEncoder.h"
#include "PaneActivity.h"
#include "SerialQueue.h"
#include "Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace {

constexpr size_t kReadBufferSize = 16384;
constexpr size_t kReadChunkLimit = 524288;
constexpr size_t kPendingCap = 16777216;
constexpr size_t kProcessSlice = 32768;
constexpr size_t kCompactAfter = 262144;
constexpr double kFrameInterval = 1.0 / 60.0;
// Glyph bit of the GPU copy of an instance: the cell continues the double-width glyph to its left.
constexpr uint32_t kBehindWideGlyph = 1u << 18;
static_assert(GlyphAtlas::atlasColumns == 128, "the grid shader splits slots into 7 column bits");

double mediaTime() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

double uptimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::set<TerminalView*>& liveSet() {
    static std::set<TerminalView*> s_views;
    return s_views;
}

double s_lastKeystrokeAt = 0;

bool holdsLineEnd(const QByteArray& bytes) { return bytes.contains('\r') || bytes.contains('\n'); }

}  // namespace

// The native window the pane draws into. It fills the pane; its input goes
// to the pane, and it asks the pane for a frame when it is exposed.
class TerminalView::Surface : public QWindow {
public:
    explicit Surface(TerminalView* view) : m_view(view) {
        setSurfaceType(QSurface::OpenGLSurface);
        setFormat(QSurfaceFormat::defaultFormat());
    }

protected:
    void exposeEvent(QExposeEvent*) override {
        if (isExposed()) m_view->renderNow(true);
    }
    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            if (event->type() == QEvent::MouseButtonPress && !m_view->hasFocus()) m_view->setFocus(Qt::MouseFocusReason);
            QCoreApplication::sendEvent(m_view, event);
            return true;
        default:
            return QWindow::event(event);
        }
    }

private:
    TerminalView* m_view;
};

// ---------------------------------------------------------------- creation

TerminalView* TerminalView::create(std::optional<LaunchCommand> command, TerminalFactory factory, QWidget* parent) {
    QElapsedTimer timer;
    timer.start();
    bool atlasCached = false;
    {
        const auto font = GlyphAtlas::configuredFont();
        atlasCached = GlyphAtlas::cached(QOpenGLContext::globalShareContext(), font.name, font.fontSize, 2) != nullptr;
    }
    auto* view = new TerminalView(std::move(command), parent);
    if (!view->commonInit(factory)) {
        BrekLog::writeLine("render",
                           QString::asprintf("TerminalView.init failed after %.1f ms", double(timer.nsecsElapsed()) / 1e6));
        delete view;
        return nullptr;
    }
    BrekLog::writeLine("render", QString::asprintf("TerminalView.init %.1f ms (atlas %s)", double(timer.nsecsElapsed()) / 1e6,
                                                   atlasCached ? "cached" : "built"));
    if (view->m_command) {
        // The agent is recognised from the program's and arguments' names.
        QStringList parts{view->m_command->cmd};
        parts += view->m_command->args;
        bool codex = false, claude = false;
        for (const auto& p : parts) {
            const QString last = p.section('/', -1).toLower();
            codex = codex || last == "codex" || last.startsWith("codex-");
            claude = claude || last == "claude" || last.startsWith("claude-");
        }
        if (codex) view->applyAgentKind(TerminalAgentKind::codex);
        else if (claude) view->applyAgentKind(TerminalAgentKind::claude);
    }
    connect(&ThemeManager::shared(), &ThemeManager::themeChanged, view, &TerminalView::handleThemeChanged);
    connect(&ConfigStore::shared(), &ConfigStore::fontChanged, view, &TerminalView::handleFontChanged);
    connect(&ConfigStore::shared(), &ConfigStore::lookChanged, view, &TerminalView::handleFontChanged);
    return view;
}

TerminalView::TerminalView(std::optional<LaunchCommand> command, QWidget* parent)
    : QWidget(parent), m_parseQueue(std::make_unique<SerialQueue>("brek.pane.parse")), m_command(std::move(command)) {
    m_palette = TerminalColors::buildPalette(TerminalAgentKind::shell, ThemeManager::shared().current());
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Frames are drawn only on request; the window keeps showing the last one
    // while a frame is held back (synchronized output, a deferred frame),
    // since nothing is swapped then.
    m_surface = new Surface(this);
    auto* container = QWidget::createWindowContainer(m_surface, this);
    container->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container);
    liveSet().insert(this);
    if (m_command && m_command->tmuxSessionId) m_published.tmuxSessionId = m_command->tmuxSessionId;
}

bool TerminalView::commonInit(const TerminalFactory& factory) {
    m_atlas = GlyphAtlas::select(QOpenGLContext::globalShareContext());
    QPointer<TerminalView> weak(this);
    m_atlas->addGlyphReadyObserver(this, [weak] {
        if (!weak) return;
        weak->m_glyphSlotCache.clear();
        weak->m_wideGlyphSlotCache.clear();
        weak->invalidateInstances();
        weak->markDirty();
    });

    if (factory) m_terminal = factory();
    else if (m_command) m_terminal = CoreTerminal::create(*m_command, uint16_t(m_gridCols), uint16_t(m_gridRows));
    else m_terminal = CoreTerminal::create(qEnvironmentVariable("SHELL"), uint16_t(m_gridCols), uint16_t(m_gridRows));
    if (!m_terminal) {
        BrekLog::writeLine("pty", "terminal allocation failed; refusing this view without closing its tmux session");
        return false;
    }
    const Theme& theme = ThemeManager::shared().current();
    brek_set_default_colors(m_terminal->handle(), theme.terminalDefaultFg.r, theme.terminalDefaultFg.g,
                            theme.terminalDefaultFg.b, theme.terminalDefaultBg.r, theme.terminalDefaultBg.g,
                            theme.terminalDefaultBg.b);
    resizeBuffers();
    startPtyReader();
    startExitTimer();
    return true;
}

TerminalView::~TerminalView() {
    cleanup();
    if (m_atlas) m_atlas->removeGlyphReadyObserver(this);
    liveSet().erase(this);
    if (m_glInitialized && makeCurrent()) {
        if (m_cellTexture) glDeleteTextures(1, &m_cellTexture);
        if (m_vao) glDeleteVertexArrays(1, &m_vao);
        doneCurrent();
    }
    // The parse queue is joined before the terminal goes: no pass may run on a freed handle.
    m_parseQueue.reset();
    m_terminal.reset();
}

void TerminalView::cleanup() {
    m_readerStopped = true;
    stopReader();
    if (m_exitTimer) {
        m_exitTimer->stop();
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
    }
    m_synchronizedOutputFallbackPending = false;
    m_synchronizedOutputFallbackFrameAllowed = false;
    if (!m_cleanedUp) {
        m_cleanedUp = true;
        // Output already read is dropped with the queue: nothing more is parsed.
        m_parseQueue->stop();
    }
}

std::vector<TerminalView*> TerminalView::liveViews() { return {liveSet().begin(), liveSet().end()}; }
double TerminalView::lastKeystrokeAt() { return s_lastKeystrokeAt; }

// ---------------------------------------------------------------- binding fields

TerminalView::Published TerminalView::published() const {
    std::lock_guard lock(m_publishedLock);
    return m_published;
}

void TerminalView::setPaneId(const QString& id) {
    std::lock_guard lock(m_publishedLock);
    m_published.paneId = id;
}

QString TerminalView::paneId() const { return published().paneId; }

std::optional<QString> TerminalView::tmuxSessionName() const { return published().tmuxSessionName; }

void TerminalView::setTmuxSessionName(const std::optional<QString>& name) {
    {
        std::lock_guard lock(m_publishedLock);
        m_published.tmuxSessionName = name;
    }
    if (m_terminal) m_terminal->setSession(name);
}

void TerminalView::setVisiblePane(bool visible) {
    if (visible == m_isVisiblePane) return;
    m_isVisiblePane = visible;
    syncParseVisibility();
    if (visible) {
        m_parseQueue->post([this] { scheduleProcessing(); });
        markDirty();
    }
}

// ---------------------------------------------------------------- reader

void TerminalView::startPtyReader() {
    const int fd = brek_master_fd(m_terminal->handle());
    m_readerStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_reader = std::thread([this, fd, stopFd = m_readerStopFd] { readLoop(fd, stopFd); });
}

void TerminalView::readLoop(int masterFd, int stopFd) {
    pthread_setname_np(pthread_self(), "brek.pane.read");
    BrekTerminal* handle = m_terminal->handle();
    std::vector<uint8_t> buffer(kReadBufferSize);
    for (;;) {
        pollfd fds[2] = {{masterFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        std::string chunk;
        bool ended = false;
        while (chunk.size() < kReadChunkLimit) {
            const int64_t n = brek_pty_read(handle, buffer.data(), buffer.size());
            if (n > 0) {
                chunk.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
                const auto pub = published();
                const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
                auto& activity = PaneActivity::shared();
                std::lock_guard lock(activity.lock);
                if (pub.tmuxSessionName && !pub.tmuxSessionName->isEmpty()) activity.lastOutput[*pub.tmuxSessionName] = now;
                if (pub.tmuxSessionId && *pub.tmuxSessionId > 0) activity.lastOutputById[*pub.tmuxSessionId] = now;
            } else if (n == 0 || n == -1) {
                BrekLog::writeLine("pty", QString("[%1] PTY EOF, stopping read source").arg(published().paneId));
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (m_readerStopped) return;
                        m_readerStopped = true;
                        // Ends the core's session log and reaps the child without waiting.
                        brek_end_session(m_terminal->handle());
                    },
                    Qt::QueuedConnection);
                ended = true;
                break;
            } else {
                break;  // nothing now (or an error the core logged): wait for the next wake-up
            }
        }
        if (!chunk.empty()) m_parseQueue->post([this, chunk = std::move(chunk)]() mutable { appendOutput(std::move(chunk)); });
        if (ended) break;
    }
    BrekLog::writeLine("pty", QString("[%1] read source CANCELLED").arg(published().paneId));
}

void TerminalView::stopReader() {
    if (m_readerStopFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_readerStopFd, &one, sizeof one);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_readerStopFd >= 0) {
        ::close(m_readerStopFd);
        m_readerStopFd = -1;
    }
}

void TerminalView::startExitTimer() {
    m_exitTimer = new QTimer(this);
    m_exitTimer->setSingleShot(false);
    connect(m_exitTimer, &QTimer::timeout, this, [this] {
        m_exitTimer->setInterval(5000);
        const int32_t status = brek_try_wait(m_terminal->handle());
        if (status == -1) return;
        BrekLog::writeLine("pty", QString("[%1] shell exited with status %2").arg(paneId()).arg(status));
        m_exitTimer->stop();
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
        const auto name = tmuxSessionName();
        if (isRemoteSession && name) {
            BrekLog::writeLine("pty", QString("[%1] remote session '%2' — requesting reattach").arg(paneId(), *name));
            return;
        }
        if (onShellExit) onShellExit();
    });
    m_exitTimer->start(3000);
}

// ---------------------------------------------------------------- parse queue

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
    while (m_pendingReadOffset < m_pendingPtyData.size()) {
        const size_t len = std::min(m_pendingPtyData.size() - m_pendingReadOffset, kProcessSlice);
        const auto* bytes = reinterpret_cast<const uint8_t*>(m_pendingPtyData.data() + m_pendingReadOffset);
        if (auto kind = m_agentStreamClassifier.ingest(bytes, std::ptrdiff_t(len))) detected = kind;
        brek_process(handle, bytes, len);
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
        },
        Qt::QueuedConnection);
}

void TerminalView::applyAgentKind(TerminalAgentKind kind) {
    if (kind == m_agentKind) return;
    m_agentKind = kind;
    m_palette = TerminalColors::buildPalette(kind, ThemeManager::shared().current());
    invalidateInstances();
    markDirty();
    if (onAgentKindChanged) onAgentKindChanged(kind);
}

// ---------------------------------------------------------------- frame schedule

bool TerminalView::isOnScreen() const { return isVisible() && window() && window()->windowHandle(); }

void TerminalView::syncParseVisibility() {
    const bool hidden = !(m_isVisiblePane && isOnScreen());
    m_parseQueue->post([this, hidden] { m_parseHidden = hidden; });
}

void TerminalView::markDirty() {
    m_dirty = true;
    if (!isOnScreen()) return;
    requestFrame();
}

void TerminalView::markDirtyThrottled() {
    m_dirty = true;
    if (!isOnScreen()) return;
    const double now = mediaTime();
    const double elapsed = now - m_lastDirtyAt;
    if (elapsed >= kFrameInterval) {
        m_lastDirtyAt = now;
        markDirty();
        return;
    }
    if (m_trailingDirtyScheduled) return;
    m_trailingDirtyScheduled = true;
    QPointer<TerminalView> weak(this);
    QTimer::singleShot(int(std::ceil((kFrameInterval - elapsed) * 1000)), this, [weak] {
        if (!weak) return;
        weak->m_trailingDirtyScheduled = false;
        weak->m_lastDirtyAt = mediaTime();
        weak->markDirty();
    });
}

void TerminalView::updateSynchronizedOutput(bool active) {
    if (!active) {
        m_synchronizedOutputFallbackPending = false;
        m_synchronizedOutputFallbackFrameAllowed = false;
        markDirtyThrottled();
        return;
    }
    m_dirty = true;
    if (m_synchronizedOutputFallbackPending) return;
    m_synchronizedOutputFallbackPending = true;
    QPointer<TerminalView> weak(this);
    // A program that never ends its synchronized update still gets one frame a second.
    QTimer::singleShot(1000, this, [weak] {
        if (!weak || !weak->m_synchronizedOutputFallbackPending) return;
        weak->m_synchronizedOutputFallbackPending = false;
        weak->m_synchronizedOutputFallbackFrameAllowed = true;
        weak->markDirtyThrottled();
    });
}

void TerminalView::scheduleRenderRetry(const QString& reason) {
    m_dirty = true;
    const double now = mediaTime();
    if (now - m_lastRenderRetryLogAt >= 1.0) {
        m_lastRenderRetryLogAt = now;
        BrekLog::writeLine("render", QString("[%1] retrying deferred frame: %2").arg(paneId(), reason));
    }
    if (!isOnScreen() || m_renderRetryScheduled) return;
    m_renderRetryScheduled = true;
    QPointer<TerminalView> weak(this);
    QTimer::singleShot(16, this, [weak] {
        if (!weak) return;
        weak->m_renderRetryScheduled = false;
        if (weak->m_dirty && weak->isOnScreen()) weak->requestFrame();
    });
}

// ---------------------------------------------------------------- settings and size

void TerminalView::handleFontChanged() {
    auto next = GlyphAtlas::select(QOpenGLContext::globalShareContext());
    if (next == m_atlas) return;
    m_atlas->removeGlyphReadyObserver(this);
    m_atlas = next;
    QPointer<TerminalView> weak(this);
    m_atlas->addGlyphReadyObserver(this, [weak] {
        if (!weak) return;
        weak->m_glyphSlotCache.clear();
        weak->m_wideGlyphSlotCache.clear();
        weak->invalidateInstances();
        weak->markDirty();
    });
    GlyphAtlas::evict(m_atlas->fontName(), m_atlas->fontSize());
    m_glyphSlotCache.clear();
    m_wideGlyphSlotCache.clear();
    invalidateInstances();
    recalcGrid();
    markDirty();
    QString size = QString::number(m_atlas->fontSize(), 'g', 16);
    if (!size.contains('.')) size += ".0";
    BrekLog::writeLine("render", QString("terminal font now %1 %2 pt").arg(m_atlas->fontName(), size));
}

void TerminalView::handleThemeChanged() {
    const Theme& theme = ThemeManager::shared().current();
    m_palette = TerminalColors::buildPalette(m_agentKind, theme);
    if (m_terminal)
        brek_set_default_colors(m_terminal->handle(), theme.terminalDefaultFg.r, theme.terminalDefaultFg.g,
                                theme.terminalDefaultFg.b, theme.terminalDefaultBg.r, theme.terminalDefaultBg.g,
                                theme.terminalDefaultBg.b);
    m_glyphSlotCache.clear();
    m_wideGlyphSlotCache.clear();
    invalidateInstances();
    markDirty();
}

void TerminalView::recalcGrid() {
    if (!m_atlas || !m_terminal) return;
    const double scale = window() && window()->windowHandle() ? devicePixelRatioF() : 2.0;
    const double pixelWidth = scale * std::max(width() - 16.0, 0.0);
    const double pixelHeight = scale * height();
    if (!(pixelWidth > 0) || !(pixelHeight > 0)) return;
    const QSizeF cell = m_atlas->cellSize();
    const int cols = std::clamp(int(pixelWidth / (scale * cell.width())), 1, 65535);
    const int rows = std::clamp(int(pixelHeight / (scale * cell.height())), 1, 65535);
    if (cols == m_gridCols && rows == m_gridRows) return;
    m_gridCols = cols;
    m_gridRows = rows;
    m_selectionStart.reset();
    m_selectionEnd.reset();
    resizeBuffers();
    brek_resize(m_terminal->handle(), uint16_t(cols), uint16_t(rows));
    markDirty();
}

void TerminalView::resizeBuffers() {
    const size_t count = size_t(m_gridCols) * size_t(m_gridRows);
    m_cellBuffer.assign(count, FfiCell{});
    m_previousCells.clear();
    m_instances.assign(count, CellInstance{});
    m_rowsToUpload.assign(size_t(m_gridRows), 1);
    m_rowsUnsettled.assign(size_t(m_gridRows), 0);
    invalidateInstances();
}

QPointF TerminalView::gridOrigin() const {
    // Half of the 16 points kept out of the columns goes to the left margin.
    return QPointF(8.0 * devicePixelRatioF(), 0);
}

QSizeF TerminalView::cellPixelSize() const {
    const QSizeF cell = m_atlas->cellSize();
    return QSizeF(cell.width() * devicePixelRatioF(), cell.height() * devicePixelRatioF());
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    recalcGrid();
}

void TerminalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncParseVisibility();
    recalcGrid();
    if (m_dirty) requestFrame();
}

void TerminalView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    syncParseVisibility();
}

// ---------------------------------------------------------------- drawing

bool TerminalView::makeCurrent() {
    if (!m_surface || !m_surface->handle()) return false;
    if (!m_context) {
        auto context = std::make_unique<QOpenGLContext>();
        context->setFormat(m_surface->requestedFormat());
        // The share group of every pane: atlases and pipelines are kept per group.
        context->setShareContext(QOpenGLContext::globalShareContext());
        if (!context->create()) return false;
        m_context = std::move(context);
    }
    return m_context->makeCurrent(m_surface);
}

void TerminalView::doneCurrent() {
    if (m_context) m_context->doneCurrent();
}

void TerminalView::initializeGL() {
    m_glInitialized = true;
    initializeOpenGLFunctions();
    m_pipelines = sharedPipelines();
    if (!m_pipelines.grid) {
        BrekLog::writeLine("render", "no render pipelines; refusing this view");
        m_pipelinesFailed = true;
        return;
    }
    // The grid and the cursor take no vertex attributes; core profile still wants a bound array.
    glGenVertexArrays(1, &m_vao);
    m_cellTextureCols = m_cellTextureRows = 0;
}

void TerminalView::requestFrame() {
    if (m_frameRequested) return;
    m_frameRequested = true;
    // Posted rather than drawn at once: several changes in one pass of the
    // event loop give one frame.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_frameRequested = false;
            renderNow(false);
        },
        Qt::QueuedConnection);
}

void TerminalView::renderNow(bool exposed) {
    // An unexposed surface draws when it is exposed.
    if (!m_surface->isExposed()) return;
    if (!makeCurrent()) {
        scheduleRenderRetry("drawable unavailable");
        return;
    }
    if (!m_glInitialized) initializeGL();
    if (exposed) {
        // The window system lost what was shown: draw it again, even in the
        // middle of a synchronized update.
        m_dirty = true;
        m_synchronizedOutputFallbackFrameAllowed = true;
    }
    QElapsedTimer timer;
    timer.start();
    if (drawFrame()) {
        emit frameDrawn();
        m_context->swapBuffers(m_surface);
    }
    m_lastFrameNanos = timer.nsecsElapsed();
}

QImage TerminalView::grabFramebuffer() {
    if (!m_surface->isExposed() || !makeCurrent()) return {};
    if (!m_glInitialized) initializeGL();
    m_dirty = true;
    if (!drawFrame()) return {};
    const double dpr = devicePixelRatioF();
    const int pw = int(std::lround(width() * dpr)), ph = int(std::lround(height() * dpr));
    QImage image(pw, ph, QImage::Format_RGBA8888);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // What was read is shown too, so the window matches the picture.
    m_context->swapBuffers(m_surface);
    image.setDevicePixelRatio(dpr);
    return image.mirrored();
}

bool TerminalView::drawFrame() {
    if (!m_dirty) return false;
    const Theme& theme = ThemeManager::shared().current();
    if (m_pipelinesFailed || !m_terminal) {
        glClearColor(theme.terminalDefaultBg.r / 255.f, theme.terminalDefaultBg.g / 255.f, theme.terminalDefaultBg.b / 255.f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        m_dirty = false;
        return true;
    }
    BrekTerminal* handle = m_terminal->handle();
    const uint32_t mode = brek_mode(handle);
    if ((mode & BREK_MODE_SYNCHRONIZED_OUTPUT) && !m_synchronizedOutputFallbackFrameAllowed) {
        // The program is mid-update: keep the previous frame until it ends (or the fallback fires).
        updateSynchronizedOutput(true);
        return false;
    }
    m_synchronizedOutputFallbackFrameAllowed = false;
    m_dirty = false;

    const double dpr = devicePixelRatioF();
    const int pw = int(std::lround(width() * dpr)), ph = int(std::lround(height() * dpr));
    if (pw < 1 || ph < 1 || pw > 16384 || ph > 16384) {
        scheduleRenderRetry(QString("invalid drawable size (%1, %2)").arg(double(pw), 0, 'f', 1).arg(double(ph), 0, 'f', 1));
        return false;
    }

    const size_t count = size_t(m_gridCols) * size_t(m_gridRows);
    // The previous snapshot is kept to find the rows that changed.
    std::swap(m_cellBuffer, m_previousCells);
    if (m_cellBuffer.size() < count) m_cellBuffer.assign(count, FfiCell{});
    brek_snapshot(handle, m_cellBuffer.data(), m_cellBuffer.size(), &m_cursorInfo);
    if (m_instances.size() != count) {
        m_instances.assign(count, CellInstance{});
        m_rebuildAllRows = true;
    }
    const uint32_t spaceSlot = m_atlas->glyphIndex(0x20);
    buildInstances(spaceSlot);

    glBindVertexArray(m_vao);
    // The atlas first: creating its texture binds on the active unit.
    const bool atlasBound = m_atlas->bindTexture(*this);
    if (!uploadCells()) {
        glActiveTexture(GL_TEXTURE0);
        glBindVertexArray(0);
        scheduleRenderRetry("instance buffer allocation failed");
        return false;
    }
    glViewport(0, 0, pw, ph);
    const QSizeF cell = cellPixelSize();
    const QPointF origin = gridOrigin();
    const QVector4D clearColor(theme.terminalDefaultBg.r / 255.f, theme.terminalDefaultBg.g / 255.f,
                               theme.terminalDefaultBg.b / 255.f, 1);
    glDisable(GL_BLEND);
    if (atlasBound) {
        // Every pixel of the pane is written by this pass: no clear needed.
        auto* g = m_pipelines.grid;
        g->bind();
        const QVector2D cellSize(float(cell.width()), float(cell.height()));
        const QVector2D glyphSize(float(m_atlas->glyphWidth()), float(m_atlas->glyphHeight()));
        g->setUniformValue("u_viewportHeight", float(ph));
        g->setUniformValue("u_cell", cellSize);
        g->setUniformValue("u_invCell", QVector2D(1, 1) / cellSize);
        g->setUniformValue("u_origin", QVector2D(float(origin.x()), float(origin.y())));
        glUniform2i(g->uniformLocation("u_gridSize"), m_gridCols, m_gridRows);
        g->setUniformValue("u_glyphSize", glyphSize);
        g->setUniformValue("u_glyphPerPixel", glyphSize / cellSize);
        g->setUniformValue("u_invAtlasSize",
                           QVector2D(1.f / float(m_atlas->textureWidth()), 1.f / float(m_atlas->textureHeight())));
        g->setUniformValue("u_atlas", 0);
        g->setUniformValue("u_cells", 1);
        const double pixelsPerAtlasPixel = cell.height() / m_atlas->glyphHeight();
        g->setUniformValue("u_baseline", float(m_atlas->ascent() * pixelsPerAtlasPixel));
        g->setUniformValue("u_lineWidth", float(std::max(1.0, std::round(dpr))));
        g->setUniformValue("u_clearColor", clearColor);
        glUniform1ui(g->uniformLocation("u_blankSlot"), spaceSlot);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    } else {
        glClearColor(clearColor.x(), clearColor.y(), clearColor.z(), 1);
        glClear(GL_COLOR_BUFFER_BIT);
        scheduleRenderRetry("glyph atlas texture unavailable");
    }

    if (m_cursorInfo.visible) {
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        auto* c = m_pipelines.cursor;
        c->bind();
        c->setUniformValue("u_viewport", QVector2D(float(pw), float(ph)));
        c->setUniformValue("u_cell", QVector2D(float(cell.width()), float(cell.height())));
        c->setUniformValue("u_origin", QVector2D(float(origin.x()), float(origin.y())));
        c->setUniformValue("u_cursorPos", QVector2D(float(m_cursorInfo.col), float(m_cursorInfo.row)));
        const auto color = TerminalColors::cursorColorForAgent(m_agentKind, theme);
        c->setUniformValue("u_color", QVector4D(color[0], color[1], color[2], color[3]));
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glDisable(GL_BLEND);
    }
    glBindVertexArray(0);
    return true;
}

bool TerminalView::uploadCells() {
    glActiveTexture(GL_TEXTURE1);
    if (!m_cellTexture) glGenTextures(1, &m_cellTexture);
    glBindTexture(GL_TEXTURE_2D, m_cellTexture);
    if (m_cellTextureCols != m_gridCols || m_cellTextureRows != m_gridRows) {
        while (glGetError() != GL_NO_ERROR) {
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32UI, m_gridCols, m_gridRows, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, nullptr);
        if (glGetError() != GL_NO_ERROR) {
            m_cellTextureCols = m_cellTextureRows = 0;
            m_rowsToUpload.assign(size_t(m_gridRows), 1);
            return false;
        }
        // Integer textures are read texel by texel.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        m_cellTextureCols = m_gridCols;
        m_cellTextureRows = m_gridRows;
        m_rowsToUpload.assign(size_t(m_gridRows), 1);
    }
    // Runs of changed rows, each in one call: a row is a whole texture line.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    for (int row = 0; row < m_gridRows;) {
        if (!m_rowsToUpload[size_t(row)]) {
            ++row;
            continue;
        }
        int end = row;
        while (end < m_gridRows && m_rowsToUpload[size_t(end)]) m_rowsToUpload[size_t(end++)] = 0;
        // The GPU copy marks cells behind a double-width glyph, so the shader
        // looks at a neighbour only there.
        const size_t first = size_t(row) * size_t(m_gridCols), n = size_t(end - row) * size_t(m_gridCols);
        m_uploadStaging.assign(m_instances.begin() + ptrdiff_t(first), m_instances.begin() + ptrdiff_t(first + n));
        for (size_t k = 0; k < n; ++k)
            if ((first + k) % size_t(m_gridCols) != 0 && (m_uploadStaging[k - 1].glyphIndex & 0x8000))
                m_uploadStaging[k].glyphIndex |= kBehindWideGlyph;
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row, m_gridCols, end - row, GL_RGBA_INTEGER, GL_UNSIGNED_INT,
                        m_uploadStaging.data());
        row = end;
    }
    glActiveTexture(GL_TEXTURE0);
    return true;
}

uint32_t TerminalView::glyphSlot(const FfiCell& cell, uint32_t spaceSlot) {
    if (cell.wide == 2) return spaceSlot;
    const uint32_t cp = cell.codepoint;
    if (cell.wide == 1) {
        if (auto it = m_wideGlyphSlotCache.find(cp); it != m_wideGlyphSlotCache.end()) return it->second | 0x8000;
        uint32_t slot;
        const auto& map = m_atlas->glyphMap();
        if (auto it = map.find(cp); it != map.end()) {
            slot = it->second;
        } else {
            if (cp != 0 && m_atlas->nextSlot() + 1 < GlyphAtlas::slotCount && m_atlas->pendingWide().insert(cp).second)
                m_atlas->scheduleWideRender(cp);
            auto space = map.find(0x20);
            slot = space == map.end() ? 0 : space->second;
        }
        if (slot != spaceSlot || cp == 0x20) m_wideGlyphSlotCache[cp] = slot;
        return slot | 0x8000;
    }
    const uint32_t style = ((cell.flags & BREK_CELL_BOLD) ? 1u : 0u) | ((cell.flags & BREK_CELL_ITALIC) ? 2u : 0u);
    const uint32_t key = cp | style << 24;
    if (auto it = m_glyphSlotCache.find(key); it != m_glyphSlotCache.end()) return it->second;
    const uint32_t slot = m_atlas->glyphIndex(cp, style);
    if (slot != spaceSlot || cp == 0x20) m_glyphSlotCache[key] = slot;
    return slot;
}

void TerminalView::buildInstances(uint32_t spaceSlot) {
    const Theme& theme = ThemeManager::shared().current();
    // Selection: ordered ends, clamped to the grid.
    BuiltWith with{m_atlas.get(), spaceSlot};
    if (m_selectionStart && m_selectionEnd) {
        QPoint a = *m_selectionStart, b = *m_selectionEnd;  // x = col, y = row
        if (b.y() < a.y() || (b.y() == a.y() && b.x() < a.x())) std::swap(a, b);
        with.selFirstRow = std::max(a.y(), 0);
        with.selLastRow = std::min(b.y(), m_gridRows - 1);
        with.selFirstCol = a.x();
        with.selLastCol = b.x();
        if (a.y() < 0) with.selFirstCol = 0;
    }
    const size_t cols = size_t(m_gridCols);
    const bool all = m_rebuildAllRows || !(with == m_builtWith) || m_previousCells.size() != m_cellBuffer.size() ||
                     m_rowsToUpload.size() != size_t(m_gridRows) || m_rowsUnsettled.size() != size_t(m_gridRows);
    if (all) {
        m_rowsToUpload.assign(size_t(m_gridRows), 0);
        m_rowsUnsettled.assign(size_t(m_gridRows), 0);
    }
    m_builtWith = with;
    m_rebuildAllRows = false;
    // Only rows whose cells changed since the last frame are built again, so a
    // frame costs what changed, not the whole grid.
    for (int r = 0; r < m_gridRows; ++r) {
        const size_t first = size_t(r) * cols;
        if (!all && !m_rowsUnsettled[size_t(r)] &&
            std::memcmp(m_cellBuffer.data() + first, m_previousCells.data() + first, cols * sizeof(FfiCell)) == 0)
            continue;
        buildRow(r, spaceSlot, theme);
        m_rowsToUpload[size_t(r)] = 1;
    }
}

void TerminalView::buildRow(int r, uint32_t spaceSlot, const Theme& theme) {
    const BuiltWith& sel = m_builtWith;
    int from = 1, to = 0;
    if (r >= sel.selFirstRow && r <= sel.selLastRow) {
        from = r == sel.selFirstRow ? std::max(sel.selFirstCol, 0) : 0;
        to = r == sel.selLastRow ? std::min(sel.selLastCol, m_gridCols - 1) : m_gridCols - 1;
    }
    bool unsettled = false;
    const size_t first = size_t(r) * size_t(m_gridCols);
    for (int c = 0; c < m_gridCols; ++c) {
        const size_t i = first + size_t(c);
        const FfiCell& cell = m_cellBuffer[i];
        uint32_t glyph = glyphSlot(cell, spaceSlot);
        // A glyph still being drawn shows blank and is asked for again next frame.
        if ((glyph & 0x7FFF) == spaceSlot && cell.wide != 2 && cell.codepoint != 0x20 && cell.codepoint != 0)
            unsettled = true;
        if (cell.flags & BREK_CELL_UNDERLINE) glyph |= 1u << 16;
        if (cell.flags & BREK_CELL_STRIKETHROUGH) glyph |= 1u << 17;
        uint32_t bg = packRgb(TerminalColors::resolveColor(cell.bg, true, m_palette, m_agentKind, theme));
        uint32_t fg = packRgb(TerminalColors::resolveColor(cell.fg, false, m_palette, m_agentKind, theme));
        if (cell.flags & BREK_CELL_INVERSE) std::swap(bg, fg);
        if (cell.flags & BREK_CELL_HIDDEN) fg = bg;
        else if (cell.flags & BREK_CELL_DIM) fg = TerminalColors::dimmed(fg, bg);
        if (c >= from && c <= to) {
            bg = theme.selectionBg;
            fg = theme.selectionFg;
        }
        m_instances[i] = CellInstance{uint32_t(r) << 16 | uint32_t(c), bg, fg, glyph};
    }
    m_rowsUnsettled[size_t(r)] = unsettled;
}

// ---------------------------------------------------------------- keyboard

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
    const auto mods = event->modifiers();
    // The Command chord of this platform: Super alone, or Ctrl+Shift as Linux terminals use it.
    const bool superChord = (mods & Qt::MetaModifier) && !(mods & Qt::ShiftModifier);
    const bool ctrlShiftChord = (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier);
    if (superChord || ctrlShiftChord) {
        if (event->key() == Qt::Key_C && m_selectionStart) {
            return;  // copying a selection arrives with selection itself
        }
        if (event->key() == Qt::Key_V) {
            paste();
            return;
        }
    }
    if (m_selectionStart || m_selectionEnd) {
        m_selectionStart.reset();
        m_selectionEnd.reset();
        markDirty();
    }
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

void TerminalView::markMacActive() {
    // The phone mirror is told the user is at this computer once it exists.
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

void TerminalView::paste() {
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty()) return;
    QByteArray bytes = text.toUtf8();
    // Line breaks are sent as carriage returns, as typed Return keys would be.
    bytes.replace("\r\n", "\r");
    bytes.replace('\n', '\r');
    if (brek_mode(m_terminal->handle()) & BREK_MODE_BRACKETED_PASTE) {
        // A pasted end marker must not end the bracket early.
        bytes.replace("\x1b[201~", "");
        bytes = "\x1b[200~" + bytes + "\x1b[201~";
    }
    if (holdsLineEnd(text.toUtf8())) logSubmission("paste");
    m_terminal->ptyWrite(bytes);
}
