#pragma once
// The whole live screen as escape sequences that redraw it on a cleared text
// terminal: what a client that attaches late replays to catch up. Unlike the
// renderer's frames it assumes nothing about what the other side shows.

#include <cstddef>
#include <string>

namespace brek::grid {
class Grid;
}

namespace brek::renderer::cli {

struct ScreenCursor {
    std::size_t row = 0;
    std::size_t col = 0;
    bool visible = true;
};

// The live screen (whatever the view's scroll position), then the cursor;
// empty for an empty grid.
std::string encode_screen(const grid::Grid& grid, ScreenCursor cursor);

}  // namespace brek::renderer::cli
