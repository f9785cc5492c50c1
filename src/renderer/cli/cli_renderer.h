#pragma once
// Draws a terminal grid onto a text terminal with ANSI sequences, writing only
// the cells that changed since the last frame.

#include "base/error.h"
#include "grid/cell.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::grid {
class Grid;
}

namespace brek::renderer::cli {

class CliRenderer {
public:
    static constexpr std::size_t kBufferSize = 16384;

    // Draws onto `out_fd` (standard output unless a test captures it).
    CliRenderer(std::uint16_t cols, std::uint16_t rows, int out_fd = STDOUT_FILENO);
    CliRenderer(const CliRenderer&) = delete;
    CliRenderer& operator=(const CliRenderer&) = delete;

    // Writes the cells of the live screen that differ from the last frame,
    // then places the cursor (when visible).
    Result<void> draw(const grid::Grid& grid, std::size_t cursor_row, std::size_t cursor_col, bool cursor_visible);
    // Forgets the last frame and clears the text terminal, so the next draw
    // repaints everything.
    Result<void> resize(std::uint16_t cols, std::uint16_t rows);

    // Appends the SGR parameters of a colour (";31", ";38;5;208", ...); nothing for Default.
    static void emit_color(std::string& out, const grid::Color& color, bool foreground);

    std::uint16_t cols() const { return m_cols; }
    std::uint16_t rows() const { return m_rows; }

private:
    struct Style {
        grid::Color fg;
        grid::Color bg;
        std::uint16_t flags = 0;
        bool operator==(const Style&) const = default;
    };

    void put(std::string_view bytes);
    Result<void> flush();

    int m_out;
    std::string m_buffer;
    std::vector<grid::Cell> m_last;
    std::uint16_t m_cols;
    std::uint16_t m_rows;
    Style m_style;
    std::optional<Error> m_write_error;
};

}  // namespace brek::renderer::cli
