#pragma once
// The shared shader programs of the cell renderer: the grid (every cell's
// background, its glyph from the atlas, underline and strike-through, in one
// pass over the pane) and the cursor. Built once per GL share group on the
// main thread and never pruned.

class QOpenGLShaderProgram;

struct SharedPipelines {
    QOpenGLShaderProgram* grid = nullptr;
    QOpenGLShaderProgram* cursor = nullptr;
};

// Null fields when the programs cannot be built (logged under "render").
// Needs a current context.
SharedPipelines sharedPipelines();
bool hasCachedPipelines();
