#pragma once
// The terminal pane: one pseudo-terminal whose emulator lives in the core,
// drawn with the GPU. A reader thread gathers the child's output; the pane's
// serial parse queue feeds it to the emulator (at once while the pane is
// shown, in 100 ms batches while hidden) and answers terminal queries; the
// main thread draws frames on request from a snapshot of the grid: the
// records of the rows that changed go to a persistent cell texture, one pass
// draws every cell's background and glyph from the shared atlas, a second
// draws the cursor. The pane draws into a native GL surface of its own: a
// QOpenGLWidget would be drawn into a texture and composed into the window
// again each frame, which on a software rasteriser costs more than the
// terminal itself.

#include "CoreTerminal.h"
#include "TerminalAgentKind.h"
#include "TerminalAgentStreamClassifier.h"
#include "TerminalColors.h"
#include "TerminalPipelines.h"
#include "CodexFold.h"
#include "MessageMarks.h"
#include "TerminalText.h"
#include "brek_terminal.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QOpenGLExtraFunctions>
#include <QImage>
#include <QWidget>
#include <QPoint>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class GlyphAtlas;
class QLineEdit;
class QMenu;
class QOpenGLContext;
class QTimer;
class SerialQueue;

// One cell as the GPU reads it (one texel of the cell texture): 16 bytes.
struct CellInstance {
    uint32_t gridPos = 0;  // row << 16 | col
    uint32_t bgColor = 0;
    uint32_t fgColor = 0;
    uint32_t glyphIndex = 0;  // slot | 0x8000 double width | bit 16 underline | bit 17 strike-through
};
static_assert(sizeof(CellInstance) == 16);

class TerminalView : public QWidget, protected QOpenGLExtraFunctions {
    Q_OBJECT
public:
    using TerminalFactory = std::function<std::unique_ptr<CoreTerminal>()>;

    // A pane running the command, the factory's terminal, or the login shell
    // ($SHELL, else the account's shell). Null when no terminal can be made.
    static TerminalView* create(std::optional<LaunchCommand> command = std::nullopt, TerminalFactory factory = {},
                                QWidget* parent = nullptr);
    ~TerminalView() override;

    // Stops reading, processing and timers. Idempotent; the owner ends the
    // core session afterwards and the handle goes with the pane.
    void cleanup();

    // Binding fields the owner sets.
    void setPaneId(const QString& id);
    QString paneId() const;
    void setTmuxSessionName(const std::optional<QString>& name);
    std::optional<QString> tmuxSessionName() const;
    void setVisiblePane(bool visible);
    bool isVisiblePane() const { return m_isVisiblePane; }
    std::function<void()> onConnected;
    std::function<void()> onShellExit;
    std::function<void(const QString&)> onFocus;
    // Called at once with the current kind, then on every change.
    void setOnAgentKindChanged(std::function<void(TerminalAgentKind)> callback);
    QString sessionLabel;
    bool isRemoteSession = false;
    std::optional<QString> remoteMachineId;

    // Frame schedule.
    void markDirty();
    void markDirtyThrottled();
    void updateSynchronizedOutput(bool active);
    void scheduleRenderRetry(const QString& reason);
    void syncParseVisibility();

    // Settings and size.
    void handleFontChanged();
    void handleThemeChanged();
    void recalcGrid();

    // Typed input.
    void writeText(const QString& text, const QString& submissionSource);
    void sendKeys(const QStringList& keys, double gapSeconds);
    // The clipboard's text (bracketed when the program asked), else its
    // picture saved and its path typed.
    void paste();
    // The X11 primary selection's text, as a middle click pastes it.
    void pasteSelection();

    // Pointer and selection. Positions count from the top-left cell drawn.
    using GridPos = TerminalText::GridPos;
    GridPos gridPosition(const QPointF& point) const;
    std::optional<GridPos> selectionStart() const { return m_selectionStart; }
    std::optional<GridPos> selectionEnd() const { return m_selectionEnd; }
    void setSelection(std::optional<GridPos> start, std::optional<GridPos> end);
    // Puts the selected text on the clipboard (and the primary selection).
    void copySelection();
    QString selectedText() const;

    // The screen as text, for other parts of the application.
    QString extractLineText(int row) const;
    QStringList outputTail(int maxLines) const;
    QStringList visibleRowTexts() const;
    QString lastVisibleLine() const;

    // Links and file paths under a cell.
    std::optional<QString> urlUnderCursor(GridPos p) const;
    std::optional<QString> detectFilePath(GridPos p) const;
    void openTerminalURL(const QString& url);
    // A local file to show in the preview (set by the pane's owner).
    std::function<void(const QString&)> onOpenFile;

    // Files: a path typed quoted, a dropped or chosen file taken.
    bool typePathIntoPty(const QString& path);
    bool ingestFile(const QString& path);
    void presentUploadPanel();
    // What the last refused path said, for the owner to show.
    std::function<void(const QString&)> onRefusal;

    // Search over the visible screen.
    void toggleSearch();
    bool searchVisible() const { return m_searchBar != nullptr; }
    QLineEdit* searchBar() const { return m_searchBar; }
    void search(const QString& query);
    void stepSearch(bool backwards);
    const std::vector<std::pair<GridPos, int>>& searchMatches() const { return m_searchMatches; }
    int searchCurrentIndex() const { return m_searchCurrentIndex; }

    // The context menu for a secondary click at a point of the view.
    QMenu* contextMenu(const QPointF& point);

    CoreTerminal* terminal() const { return m_terminal.get(); }
    GlyphAtlas* atlas() const { return m_atlas.get(); }
    int gridCols() const { return m_gridCols; }
    int gridRows() const { return m_gridRows; }
    TerminalAgentKind agentKind() const { return m_agentKind; }
    bool isDirty() const { return m_dirty; }
    const std::vector<CellInstance>& instances() const { return m_instances; }
    // Where cell (0, 0) starts and how big a cell is, in device pixels.
    QPointF gridOrigin() const;
    QSizeF cellPixelSize() const;
    // Time the last frame took on the main thread, GPU submission included.
    qint64 lastFrameNanos() const { return m_lastFrameNanos; }
    // The pane's GL context on its surface; false before the surface exists.
    bool makeCurrent();
    void doneCurrent();
    // Draws the current grid and reads it back (device pixels); null when the
    // surface is not on screen.
    QImage grabFramebuffer();

    // The pane's registration with the terminal mirror ("db-<row id>", else a
    // random id); none before setup and after teardown.
    std::optional<std::string> mirrorSessionId() const { return published().mirrorSessionId; }
    bool phoneAttached() const { return m_phoneAttached; }
    // Process-tree check of the pane's own tmux session (local panes).
    void refreshAgentKindFromProcessTree();
    // Whether Codex runs in the pane's tmux session, answered from a check
    // less than 60 s old for the same session, else checked in the
    // background; sets the kind (shell when no agent is found). The
    // completion runs on the main thread, also when the pane went meanwhile.
    void detectCodexAvailability(std::function<void(bool isCodex, std::optional<QString> threadId)> completion);

    // What the capture, confirm-hold and idle steps call, and after how long;
    // the defaults are the core's flat calls and 8 s, 5 s, 3 s.
    struct CaptureServices {
        std::function<bool()> centralStreamEnabled;
        std::function<bool(const QString& tmuxName, const QString& machineId)> captureSession;
        std::function<void(const QString& tmuxName, const QString& machineId)> confirmTurnEnd;
        std::function<std::optional<QString>(const QString& tmuxName, const QString& screen, double idle)> watchOnIdle;
        int captureAfterMs = 8000;
        int confirmAfterMs = 5000;
        int idleAfterMs = 3000;
    };
    static CaptureServices& captureServices();

    // Message marks of the session's registry row (0 or less: none), read
    // from its marks file every 0.3 s and drawn in the pane's frame.
    void setMarksSessionId(qint64 sessionId);
    const std::vector<MessageMarks::RowMark>& markedRows() const { return m_markedRows; }
    CodexFoldController& codexFold() { return m_codexFold; }
    void marksTick();
    static CaptureServices defaultCaptureServices();

    static std::vector<TerminalView*> liveViews();
    // Seconds since boot of the last keystroke in any pane; 0 before the first.
    static double lastKeystrokeAt();

signals:
    // A frame was drawn (after the draws were submitted).
    void frameDrawn();
    // The shell of a remote pane ended: its owner reattaches the tmux session.
    void reattachRequested(const QString& paneId, const QString& tmuxSessionName);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    explicit TerminalView(std::optional<LaunchCommand> command, QWidget* parent);
    bool commonInit(const TerminalFactory& factory);
    void observeAtlas();
    void startPtyReader();
    void readLoop(int masterFd, int stopFd);
    void stopReader();
    void startExitTimer();
    bool isOnScreen() const;
    void applyAgentKind(TerminalAgentKind kind);
    void logSubmission(const QString& source);
    void submissionBookkeeping(const QString& source);
    void markMacActive();
    void noteSelectionOutsideGrid(GridPos a, GridPos b);
    void updateLinkCursor(Qt::KeyboardModifiers modifiers);
    std::optional<QString> tmuxPaneCwd() const;
    void writeBracketed(const QByteArray& bytes);
    bool saveImageAndTypePath(const QByteArray& png);
    void applyHighlights();
    void restartCaptureTimer();
    void restartIdleTimer();
    void captureStep();
    void armConfirmHold(const QString& session, const QString& machine, uint64_t gen);
    void idleStep();
    QString idleScreenText() const;
    void loadMarks();
    void drawMarks(int pixelWidth, int pixelHeight);
    void registerMirror();
    void unregisterMirror();
    void adoptExternalGridSize(int cols, int rows);
    void maybeEmitMirrorFrame();
    class Surface;
    void resizeBuffers();
    void initializeGL();
    void requestFrame();
    void renderNow(bool exposed);
    bool drawFrame();
    void buildInstances(uint32_t spaceSlot);
    void buildRow(int row, uint32_t spaceSlot, const Theme& theme);
    bool uploadCells();
    void invalidateInstances() { m_rebuildAllRows = true; }
    uint32_t glyphSlot(const FfiCell& cell, uint32_t spaceSlot);

    // Parse queue side (touched only on m_parseQueue).
    void appendOutput(std::string chunk);
    void scheduleProcessing();
    void processPendingData();

    // Fields read off the main thread, published under a lock.
    struct Published {
        QString paneId;
        std::optional<QString> tmuxSessionName;
        std::optional<int64_t> tmuxSessionId;
        std::optional<std::string> mirrorSessionId;
    };
    Published published() const;

    std::unique_ptr<CoreTerminal> m_terminal;
    std::shared_ptr<GlyphAtlas> m_atlas;
    Surface* m_surface = nullptr;
    std::unique_ptr<QOpenGLContext> m_context;
    bool m_glInitialized = false;
    bool m_frameRequested = false;
    SharedPipelines m_pipelines;
    bool m_pipelinesFailed = false;
    unsigned m_vao = 0;
    // The instances on the GPU: one RGBA32UI texel per cell, kept between
    // frames; only the rows marked in m_rowsToUpload are sent again.
    unsigned m_cellTexture = 0;
    int m_cellTextureCols = 0;
    int m_cellTextureRows = 0;
    std::vector<CellInstance> m_uploadStaging;

    TerminalAgentKind m_agentKind = TerminalAgentKind::shell;
    TerminalColors::Palette m_palette{};
    int m_gridCols = 80;
    int m_gridRows = 24;
    std::vector<FfiCell> m_cellBuffer;
    // The previous frame's snapshot: a row whose cells did not change keeps
    // its instances unless something every cell depends on changed.
    std::vector<FfiCell> m_previousCells;
    bool m_rebuildAllRows = true;
    std::vector<uint8_t> m_rowsToUpload;
    // Rows showing a glyph the atlas could not give yet: built again each frame.
    std::vector<uint8_t> m_rowsUnsettled;
    struct BuiltWith {
        const void* atlas = nullptr;
        uint32_t spaceSlot = 0;
        uint64_t highlightGen = 0;
        bool operator==(const BuiltWith&) const = default;
    } m_builtWith;
    FfiCursor m_cursorInfo{};
    std::vector<CellInstance> m_instances;
    std::unordered_map<uint32_t, uint32_t> m_glyphSlotCache;
    std::unordered_map<uint32_t, uint32_t> m_wideGlyphSlotCache;

    // Reader.
    std::thread m_reader;
    int m_readerStopFd = -1;
    bool m_readerStopped = false;
    QTimer* m_exitTimer = nullptr;

    // Parse queue and its state.
    std::unique_ptr<SerialQueue> m_parseQueue;
    TerminalAgentStreamClassifier m_agentStreamClassifier;
    std::string m_pendingPtyData;
    size_t m_pendingReadOffset = 0;
    bool m_processScheduled = false;
    bool m_parseHidden = false;

    // Frame schedule (main thread). Times in seconds of a monotonic clock.
    bool m_dirty = true;
    bool m_renderRetryScheduled = false;
    double m_lastRenderRetryLogAt = -1e9;
    bool m_synchronizedOutputFallbackPending = false;
    bool m_synchronizedOutputFallbackFrameAllowed = false;
    double m_lastDirtyAt = -1e9;
    bool m_trailingDirtyScheduled = false;
    qint64 m_lastFrameNanos = 0;

    // Binding and bookkeeping (main thread).
    mutable std::mutex m_publishedLock;
    Published m_published;
    std::optional<LaunchCommand> m_command;
    bool m_isVisiblePane = true;
    bool m_onConnectedFired = false;
    bool m_hadUserInput = false;
    qint64 m_outputBytesSinceInput = 0;
    bool m_notificationSent = false;
    std::optional<GridPos> m_selectionStart;
    std::optional<GridPos> m_selectionEnd;
    bool m_isSelecting = false;
    int m_clickCount = 0;
    qint64 m_lastClickAt = 0;
    double m_scrollAccumulator = 0;
    std::optional<QPointF> m_lastHoverPoint;
    bool m_showingLinkCursor = false;
    QLineEdit* m_searchBar = nullptr;
    std::vector<std::pair<GridPos, int>> m_searchMatches;
    int m_searchCurrentIndex = -1;
    uint64_t m_searchRequestCounter = 0;
    // Highlights per row (selection and search), rebuilt when m_highlightGen moves.
    struct Highlight {
        int lo, hi;
        uint32_t bg, fg;
    };
    std::vector<std::vector<Highlight>> m_rowHighlights;
    uint64_t m_highlightGen = 1;
    bool m_cleanedUp = false;

    // Mirror (main thread). The box is the context the core's callbacks get;
    // it outlives the registration.
    struct MirrorBox {
        QPointer<TerminalView> view;
    };
    std::unique_ptr<MirrorBox> m_mirrorBox;
    bool m_phoneAttached = false;
    double m_lastMirrorEmitAt = 0;

    // Capture, confirm hold and idle watch (main thread); one-shot timers
    // owned by the pane, so a step never runs after it.
    QTimer* m_captureTimer = nullptr;
    QTimer* m_confirmTimer = nullptr;
    QTimer* m_idleTimer = nullptr;
    qint64 m_outputSinceCapture = 0;
    uint64_t m_captureGen = 0;
    bool m_classifyInFlight = false;

    // Message marks (main thread).
    qint64 m_marksSessionId = -1;
    std::vector<MessageMarks::Mark> m_marks;
    std::optional<QDateTime> m_marksStamp;
    std::vector<MessageMarks::RowMark> m_markedRows;
    QTimer* m_marksTimer = nullptr;

    // Codex activity folding: the drawn grid may be folded; text operations
    // read the snapshot as the terminal holds it.
    CodexFoldController m_codexFold;
    std::vector<FfiCell> m_unfoldedCells;
    bool m_folded = false;

    std::function<void(TerminalAgentKind)> m_onAgentKindChanged;
    struct CodexDetect {
        std::chrono::steady_clock::time_point at;
        std::optional<QString> session;
        bool isCodex = false;
        std::optional<QString> threadId;
    };
    std::optional<CodexDetect> m_codexDetectCache;
    QString projectPathForStyle() const;
    const std::vector<FfiCell>& textCells() const { return m_folded ? m_unfoldedCells : m_cellBuffer; }
};
