// The pane's drawing: the GL context on its surface, the cell texture kept
// between frames, and the two passes of a frame (grid, then cursor).

#include "TerminalView.h"

#include "BrekLog.h"
#include "GlyphAtlas.h"
#include "TerminalViewSurface.h"
#include "Theme.h"
#include "UserDefaults.h"

#include <QOpenGLContext>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Glyph bit of the GPU copy of an instance: the cell continues the double-width glyph to its left.
constexpr uint32_t kBehindWideGlyph = 1u << 18;
static_assert(GlyphAtlas::atlasColumns == 128, "the grid shader splits slots into 7 column bits");

}  // namespace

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
        maybeEmitMirrorFrame();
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
    {
        // A Codex pane at the bottom of its history folds its activity, unless
        // the user searches or selects: what is copied must match what is shown.
        const bool wideSelection = m_selectionStart && m_selectionEnd && *m_selectionStart != *m_selectionEnd;
        const bool eligible = m_agentKind == TerminalAgentKind::codex && UserDefaults::flag("codexActivityFolding") &&
                              brek_display_offset(handle) == 0 && m_searchMatches.empty() && !wideSelection;
        const std::optional<int> cursorRow =
            m_cursorInfo.row < uint32_t(m_gridRows) ? std::optional<int>(int(m_cursorInfo.row)) : std::nullopt;
        const FfiCell* folded = m_codexFold.apply(m_cellBuffer.data(), m_gridRows, m_gridCols, cursorRow, handle, eligible);
        m_folded = folded != nullptr;
        if (m_folded) {
            m_unfoldedCells.assign(m_cellBuffer.begin(), m_cellBuffer.begin() + ptrdiff_t(count));
            std::copy_n(folded, count, m_cellBuffer.data());
        }
    }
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
    drawMarks(pw, ph);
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
    BuiltWith with{m_atlas.get(), spaceSlot, m_highlightGen};
    if (!(with == m_builtWith) || m_rowHighlights.size() != size_t(m_gridRows)) applyHighlights();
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
    static const std::vector<Highlight> none;
    const auto& highlights = size_t(r) < m_rowHighlights.size() ? m_rowHighlights[size_t(r)] : none;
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
        // Later highlights win: the selection is drawn over search matches.
        for (const Highlight& h : highlights)
            if (c >= h.lo && c <= h.hi) {
                bg = h.bg;
                fg = h.fg;
            }
        m_instances[i] = CellInstance{uint32_t(r) << 16 | uint32_t(c), bg, fg, glyph};
    }
    m_rowsUnsettled[size_t(r)] = unsettled;
}


void TerminalView::applyHighlights() {
    const Theme& theme = ThemeManager::shared().current();
    m_rowHighlights.assign(size_t(std::max(m_gridRows, 0)), {});
    for (int i = 0; i < int(m_searchMatches.size()); ++i) {
        const auto& [pos, len] = m_searchMatches[size_t(i)];
        if (pos.row < 0 || pos.row >= m_gridRows) continue;
        const uint32_t bg = i == m_searchCurrentIndex ? theme.searchCurrent : theme.searchOther;
        m_rowHighlights[size_t(pos.row)].push_back({pos.col, pos.col + len - 1, bg, theme.searchFg});
    }
    if (m_selectionStart && m_selectionEnd) {
        noteSelectionOutsideGrid(*m_selectionStart, *m_selectionEnd);
        for (const auto& span : TerminalText::selectionSpans(*m_selectionStart, *m_selectionEnd, m_gridRows, m_gridCols))
            m_rowHighlights[size_t(span.row)].push_back({span.lo, span.hi, theme.selectionBg, theme.selectionFg});
    }
}
