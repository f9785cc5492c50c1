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
// strike-through (bit 17). Drawing every pixel once, opaque, keeps a software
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
uniform usampler2D u_cells;
uniform sampler2D u_atlas;
uniform vec2 u_viewport;
uniform vec2 u_cell;
uniform vec2 u_origin;
uniform ivec2 u_gridSize;
uniform vec2 u_glyphSize;
uniform vec2 u_atlasSize;
uniform uvec2 u_atlasGrid;
uniform float u_baseline;
uniform float u_lineWidth;
uniform vec4 u_clearColor;
out vec4 o_color;
vec4 unpackColor(uint c) {
    return vec4(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu), float((c >> 24) & 0xFFu)) / 255.0;
}
// Ink of a glyph record at `local`, in cells from the glyph's top-left corner
// (x reaches into the second cell of a double-width glyph).
float ink(uint glyph, vec2 local) {
    uint slot = glyph & 0x7FFFu;
    float width = (glyph & 0x8000u) != 0u ? 2.0 : 1.0;
    vec2 texel = vec2(float(slot % u_atlasGrid.x), float(slot / u_atlasGrid.x)) * u_glyphSize;
    vec2 uv = (texel + local * u_glyphSize) / u_atlasSize;
    // Sampling stays half a texel inside the slot, so filtering never picks
    // up ink from a neighbouring slot.
    vec2 lo = (texel + 0.5) / u_atlasSize;
    vec2 hi = (texel + vec2(width, 1.0) * u_glyphSize - 0.5) / u_atlasSize;
    float coverage = texture(u_atlas, clamp(uv, lo, hi)).r;
    float y = local.y * u_cell.y;
    if ((glyph & 0x10000u) != 0u && y >= u_baseline + u_lineWidth && y < u_baseline + 2.0 * u_lineWidth) coverage = 1.0;
    float strike = u_baseline * 0.66;
    if ((glyph & 0x20000u) != 0u && y >= strike && y < strike + u_lineWidth) coverage = 1.0;
    return coverage;
}
void main() {
    // Pixels from the top-left corner, y growing downwards.
    vec2 px = vec2(gl_FragCoord.x, u_viewport.y - gl_FragCoord.y);
    vec2 pos = (px - u_origin) / u_cell;
    ivec2 cell = ivec2(floor(pos));
    if (pos.x < 0.0 || pos.y < 0.0 || cell.x >= u_gridSize.x || cell.y >= u_gridSize.y) {
        o_color = u_clearColor;
        return;
    }
    vec2 local = pos - vec2(cell);
    uvec4 record = texelFetch(u_cells, cell, 0);
    vec3 color = unpackColor(record.y).rgb;
    // The right half of a double-width glyph that starts in the cell to the
    // left, in that cell's colour, then this cell's own glyph and lines.
    if (cell.x > 0) {
        uvec4 left = texelFetch(u_cells, cell - ivec2(1, 0), 0);
        if ((left.w & 0x8000u) != 0u) {
            vec4 fg = unpackColor(left.z);
            color = mix(color, fg.rgb, fg.a * ink(left.w, local + vec2(1.0, 0.0)));
        }
    }
    vec4 fg = unpackColor(record.z);
    color = mix(color, fg.rgb, fg.a * ink(record.w, local));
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
