#include "TerminalPipelines.h"

#include "BrekLog.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>

#include <map>

namespace {

// The grid is one triangle covering the whole pane; each fragment finds its
// cell and reads that cell's record from an integer texture of gridCols x
// gridRows texels, one per cell in the instance layout: gridPos, background,
// foreground, glyph. Colours are packed R | G << 8 | B << 16 | A << 24; glyph
// = atlas slot (bits 0-14), double width (bit 15), underline (bit 16),
// strike-through (bit 17), and on the GPU copy only: the cell lies behind a
// double-width glyph that starts in the cell to its left (bit 18). Drawing every pixel once, opaque, keeps a software
// rasteriser to one pass with no blending and no per-cell geometry; only the
// records of changed rows are uploaded.
const char* kGridVertex = R"(#version 330 core
void main() {
    // A triangle that covers the viewport: (-1,-1), (3,-1), (-1,3).
    vec2 p = vec2(float((gl_VertexID & 1) << 2), float((gl_VertexID & 2) << 1)) - 1.0;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

const char* kGridFragment = R"(#version 330 core
// Per-pixel work is kept to one cell read, one atlas read and a few
// multiplies: no integer division, no division by uniforms, no derivatives.
uniform usampler2D u_cells;
uniform sampler2D u_atlas;
uniform float u_viewportHeight;
uniform vec2 u_cell;
uniform vec2 u_invCell;
uniform vec2 u_origin;
uniform ivec2 u_gridSize;
uniform vec2 u_glyphSize;
uniform vec2 u_glyphPerPixel;
uniform vec2 u_invAtlasSize;
uniform float u_baseline;
uniform float u_lineWidth;
uniform vec4 u_clearColor;
uniform uint u_blankSlot;
out vec4 o_color;
const uint kAtlasColumnBits = 7u;  // 128 slots per atlas row
vec4 unpackColor(uint c) {
    return vec4(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu), float((c >> 24) & 0xFFu)) / 255.0;
}
// Ink of a glyph record at `at`, in pixels from the glyph's top-left corner
// (x reaches into the second cell of a double-width glyph).
float ink(uint glyph, vec2 at) {
    uint slot = glyph & 0x7FFFu;
    float width = (glyph & 0x8000u) != 0u ? 2.0 : 1.0;
    vec2 texel = vec2(float(slot & ((1u << kAtlasColumnBits) - 1u)), float(slot >> kAtlasColumnBits)) * u_glyphSize;
    // Sampling stays half a texel inside the slot, so filtering never picks
    // up ink from a neighbouring slot.
    vec2 lo = texel + 0.5;
    vec2 hi = texel + vec2(width, 1.0) * u_glyphSize - 0.5;
    vec2 uv = clamp(texel + at * u_glyphPerPixel, lo, hi) * u_invAtlasSize;
    // Level 0 given outright: no derivatives to work out.
    float coverage = textureLod(u_atlas, uv, 0.0).r;
    float y = at.y;
    if ((glyph & 0x10000u) != 0u && y >= u_baseline + u_lineWidth && y < u_baseline + 2.0 * u_lineWidth) coverage = 1.0;
    float strike = u_baseline * 0.66;
    if ((glyph & 0x20000u) != 0u && y >= strike && y < strike + u_lineWidth) coverage = 1.0;
    return coverage;
}
void main() {
    // Pixels from the grid's top-left corner, y growing downwards.
    vec2 px = vec2(gl_FragCoord.x, u_viewportHeight - gl_FragCoord.y) - u_origin;
    ivec2 cell = ivec2(floor(px * u_invCell));
    if (px.x < 0.0 || px.y < 0.0 || cell.x >= u_gridSize.x || cell.y >= u_gridSize.y) {
        o_color = u_clearColor;
        return;
    }
    vec2 at = px - vec2(cell) * u_cell;
    uvec4 record = texelFetch(u_cells, cell, 0);
    vec3 color = unpackColor(record.y).rgb;
    // A cell behind a double-width glyph (bit 18) first shows the glyph's
    // right half in the colour of the cell to its left.
    if ((record.w & 0x40000u) != 0u && cell.x > 0) {
        uvec4 left = texelFetch(u_cells, cell - ivec2(1, 0), 0);
        vec4 fg = unpackColor(left.z);
        color = mix(color, fg.rgb, fg.a * ink(left.w, at + vec2(u_cell.x, 0.0)));
    }
    // Blank cells (most of a typical screen) are their background alone.
    if ((record.w & 0x3FFFFu) != u_blankSlot) {
        vec4 fg = unpackColor(record.z);
        color = mix(color, fg.rgb, fg.a * ink(record.w, at));
    }
    o_color = vec4(color, 1.0);
}
)";

const char* kCursorVertex = R"(#version 330 core
uniform vec2 u_viewport;
uniform vec2 u_cell;
uniform vec2 u_origin;
uniform vec2 u_cursorPos;
const vec2 kCorners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
void main() {
    vec2 px = u_origin + (u_cursorPos + kCorners[gl_VertexID]) * u_cell;
    vec2 ndc = px / u_viewport * 2.0 - 1.0;
    gl_Position = vec4(ndc.x, -ndc.y, 0.0, 1.0);
}
)";

const char* kCursorFragment = R"(#version 330 core
uniform vec4 u_color;
out vec4 o_color;
void main() { o_color = u_color; }
)";

std::map<const void*, SharedPipelines>& cache() {
    static std::map<const void*, SharedPipelines> s_cache;
    return s_cache;
}

QOpenGLShaderProgram* build(const QString& vertex, const QString& fragment, const char* name) {
    auto* program = new QOpenGLShaderProgram;
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment) || !program->link()) {
        BrekLog::writeLine("render", QString("cannot build render pipelines from %1 shaders: %2").arg(name, program->log()));
        delete program;
        return nullptr;
    }
    return program;
}

}  // namespace

bool hasCachedPipelines() {
    auto* context = QOpenGLContext::currentContext();
    return context && cache().contains(context->shareGroup());
}

SharedPipelines sharedPipelines() {
    auto* context = QOpenGLContext::currentContext();
    if (!context) return {};
    if (auto it = cache().find(context->shareGroup()); it != cache().end()) return it->second;
    QElapsedTimer timer;
    timer.start();
    SharedPipelines p;
    p.grid = build(kGridVertex, kGridFragment, "grid");
    p.cursor = p.grid ? build(kCursorVertex, kCursorFragment, "cursor") : nullptr;
    if (!p.cursor) {
        delete p.grid;
        return {};
    }
    cache()[context->shareGroup()] = p;
    BrekLog::writeLine("render", QString::asprintf("shaders + 2 pipelines built in %.1f ms (cache miss)",
                                                   double(timer.nsecsElapsed()) / 1e6));
    return p;
}
