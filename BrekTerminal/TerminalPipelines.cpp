#include "TerminalPipelines.h"

#include "BrekLog.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>

#include <map>

namespace {

// Every instance is one cell: gridPos = row << 16 | col; colours packed
// R | G << 8 | B << 16 | A << 24; glyph = atlas slot (bits 0-14), double width
// (bit 15), underline (bit 16), strike-through (bit 17). Vertices 0 to 5 are
// the two triangles of the cell's rectangle, y growing downwards.
const char* kCommon = R"(#version 330 core
layout(location = 0) in uint a_gridPos;
layout(location = 1) in uint a_bg;
layout(location = 2) in uint a_fg;
layout(location = 3) in uint a_glyph;
uniform vec2 u_viewport;
uniform vec2 u_cell;
uniform vec2 u_origin;
const vec2 kCorners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
vec4 unpackColor(uint c) {
    return vec4(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu), float((c >> 24) & 0xFFu)) / 255.0;
}
vec4 toClip(vec2 px) {
    vec2 ndc = px / u_viewport * 2.0 - 1.0;
    return vec4(ndc.x, -ndc.y, 0.0, 1.0);
}
)";

const char* kBgVertex = R"(
out vec4 v_color;
void main() {
    vec2 corner = kCorners[gl_VertexID];
    vec2 cell = vec2(float(a_gridPos & 0xFFFFu), float(a_gridPos >> 16));
    gl_Position = toClip(u_origin + (cell + corner) * u_cell);
    v_color = unpackColor(a_bg);
}
)";

const char* kBgFragment = R"(#version 330 core
in vec4 v_color;
out vec4 o_color;
void main() { o_color = v_color; }
)";

const char* kGlyphVertex = R"(
uniform vec2 u_glyphSize;
uniform vec2 u_atlasSize;
uniform uvec2 u_atlasGrid;
out vec4 v_color;
out vec2 v_uv;
out vec2 v_local;
flat out uint v_decor;
flat out vec4 v_slotRect;
void main() {
    vec2 corner = kCorners[gl_VertexID];
    uint slot = a_glyph & 0x7FFFu;
    float width = (a_glyph & 0x8000u) != 0u ? 2.0 : 1.0;
    vec2 cell = vec2(float(a_gridPos & 0xFFFFu), float(a_gridPos >> 16));
    vec2 size = vec2(width, 1.0);
    gl_Position = toClip(u_origin + (cell + corner * size) * u_cell);
    vec2 texel = vec2(float(slot % u_atlasGrid.x), float(slot / u_atlasGrid.x)) * u_glyphSize;
    v_uv = (texel + corner * size * u_glyphSize) / u_atlasSize;
    // Sampling stays half a texel inside the slot, so filtering never picks
    // up ink from a neighbouring slot.
    v_slotRect = vec4((texel + 0.5) / u_atlasSize, (texel + size * u_glyphSize - 0.5) / u_atlasSize);
    v_local = corner * vec2(1.0, u_cell.y);
    v_color = unpackColor(a_fg);
    v_decor = (a_glyph >> 16) & 3u;
}
)";

const char* kGlyphFragment = R"(#version 330 core
uniform sampler2D u_atlas;
uniform float u_baseline;
uniform float u_lineWidth;
in vec4 v_color;
in vec2 v_uv;
in vec2 v_local;
flat in uint v_decor;
flat in vec4 v_slotRect;
out vec4 o_color;
void main() {
    float coverage = texture(u_atlas, clamp(v_uv, v_slotRect.xy, v_slotRect.zw)).r;
    float y = v_local.y;
    if ((v_decor & 1u) != 0u && y >= u_baseline + u_lineWidth && y < u_baseline + 2.0 * u_lineWidth) coverage = 1.0;
    float strike = u_baseline * 0.66;
    if ((v_decor & 2u) != 0u && y >= strike && y < strike + u_lineWidth) coverage = 1.0;
    o_color = vec4(v_color.rgb, v_color.a * coverage);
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
    p.background = build(QString(kCommon) + kBgVertex, kBgFragment, "background");
    p.glyph = p.background ? build(QString(kCommon) + kGlyphVertex, kGlyphFragment, "glyph") : nullptr;
    p.cursor = p.glyph ? build(kCursorVertex, kCursorFragment, "cursor") : nullptr;
    if (!p.cursor) {
        delete p.background;
        delete p.glyph;
        return {};
    }
    cache()[context->shareGroup()] = p;
    BrekLog::writeLine("render", QString::asprintf("shaders + 3 pipelines built in %.1f ms (cache miss)",
                                                   double(timer.nsecsElapsed()) / 1e6));
    return p;
}
