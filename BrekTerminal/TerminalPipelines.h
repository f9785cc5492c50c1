#pragma once
// The three shared shader programs of the cell renderer: cell backgrounds,
// glyphs from the atlas (with underline and strike-through) and the cursor.
// Built once per GL share group on the main thread and never pruned.

class QOpenGLShaderProgram;

struct SharedPipelines {
    QOpenGLShaderProgram* background = nullptr;
    QOpenGLShaderProgram* glyph = nullptr;
    QOpenGLShaderProgram* cursor = nullptr;
};

// Null fields when the programs cannot be built (logged under "render").
// Needs a current context.
SharedPipelines sharedPipelines();
bool hasCachedPipelines();
