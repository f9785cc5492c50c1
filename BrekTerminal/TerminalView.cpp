// The pane's owner: creation and teardown, binding fields, the frame
// schedule and the grid size. The reader (TerminalViewReader.cpp), the output
// pipeline (TerminalViewPipeline.cpp), drawing (TerminalViewDrawing.cpp) and
// input (TerminalViewInput.cpp) are the view's other parts.

#include "TerminalView.h"

#include "BrekLog.h"
#include "ConfigStore.h"
#include "GlyphAtlas.h"
#include "SerialQueue.h"
#include "TerminalViewSurface.h"
#include "Theme.h"
#include "brek_mirror.h"

#include <QOpenGLContext>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

constexpr double kFrameInterval = 1.0 / 60.0;

double mediaTime() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

std::set<TerminalView*>& liveSet() {
    static std::set<TerminalView*> s_views;
    return s_views;
}

}  // namespace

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
    setAcceptDrops(true);
    setMouseTracking(true);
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

// A glyph the atlas finished drawing may be on screen: rebuild every row.
void TerminalView::observeAtlas() {
    QPointer<TerminalView> weak(this);
    m_atlas->addGlyphReadyObserver(this, [weak] {
        if (!weak) return;
        weak->m_glyphSlotCache.clear();
        weak->m_wideGlyphSlotCache.clear();
        weak->invalidateInstances();
        weak->markDirty();
    });
}

bool TerminalView::commonInit(const TerminalFactory& factory) {
    m_atlas = GlyphAtlas::select(QOpenGLContext::globalShareContext());
    observeAtlas();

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
    registerMirror();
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
    unregisterMirror();
    m_readerStopped = true;
    stopReader();
    if (m_exitTimer) {
        m_exitTimer->stop();
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
    }
    m_synchronizedOutputFallbackPending = false;
    m_synchronizedOutputFallbackFrameAllowed = false;
    for (QTimer* t : {m_idleTimer, m_captureTimer, m_confirmTimer, m_marksTimer})
        if (t) t->stop();
    if (!m_cleanedUp) {
        m_cleanedUp = true;
        // Output already read is dropped with the queue: nothing more is parsed.
        m_parseQueue->stop();
    }
}

std::vector<TerminalView*> TerminalView::liveViews() { return {liveSet().begin(), liveSet().end()}; }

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
    m_codexDetectCache.reset();
    if (m_terminal) m_terminal->setSession(name);
    if (const auto id = mirrorSessionId(); id && name)
        brek_mirror_set_tmux_name(id->c_str(), name->toUtf8().constData());
    QPointer<TerminalView> weak(this);
    QTimer::singleShot(250, this, [weak] {
        if (weak) weak->refreshAgentKindFromProcessTree();
    });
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
    observeAtlas();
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
    setSelection(std::nullopt, std::nullopt);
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

