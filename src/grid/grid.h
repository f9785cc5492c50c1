#pragma once
// The screen model of the terminal emulator: a ring of rows holding the screen
// and a bounded scrollback, the cursor with its pen, the scroll region, the
// saved cursor and the view's offset into the scrollback. Knows nothing of
// escape sequences or of any renderer.

#include "grid/cell.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brek::grid {

// Lines kept above the screen before the oldest is dropped.
inline constexpr size_t kScrollbackLimit = 10000;
// Bytes of cells the scrollback may hold, whatever the width: 10,000 lines of
// up to 200 columns fit; a wider terminal keeps fewer lines.
inline constexpr size_t kScrollbackBytes = 64u << 20;

// Row buffers come in a few sizes (steps of 4 cells for short lines, 16 for
// longer ones, and the full width), so that a buffer freed by one line fits
// the next line of about the same length.
inline constexpr size_t row_capacity_for(size_t n, size_t cols) {
    const size_t rounded = n <= 32 ? (n + 3) / 4 * 4 : (n + 15) / 16 * 16;
    return std::min(rounded, std::max(n, cols));
}

// One screen line. Only the cells up to the last one written are stored; the
// rest of the line reads as default blanks. Blanking a line with the default
// style therefore costs nothing whatever the width, and history keeps only
// what was printed.
struct Row {
    std::vector<Cell> cells;

    Row() = default;
    explicit Row(size_t cols) : cells(cols) {}

    // Every stored cell becomes a blank made from the template; a line blanked
    // in a style of its own is stored out to `cols`.
    void reset(const Cell& tmpl, size_t cols);
    void reset(const Cell& tmpl) { reset(tmpl, cells.size()); }

    // Stored cells; those from size() on are default blanks.
    size_t size() const { return cells.size(); }
    // Stores at least n cells, reserving the whole width at once when it grows.
    void ensure(size_t n, size_t cols) {
        if (cells.size() >= n) return;
        if (cells.capacity() < n) cells.reserve(row_capacity_for(std::max(n, cols), cols));
        cells.resize(n);
    }
    Cell& operator[](size_t i) {
        if (i >= cells.size()) cells.resize(i + 1);
        return cells[i];
    }
    const Cell& operator[](size_t i) const { return i < cells.size() ? cells[i] : kBlankCell; }
    // The row's text continues on the next row (it was soft-wrapped).
    bool wrapped() const { return !cells.empty() && cells.back().flags.contains(CellFlags::WRAPLINE); }
    // Drops stored default blanks at the end of the line.
    void trim();
    // The characters of the row as UTF-8, spacers skipped and trailing blanks trimmed.
    std::string text() const;
};

// The ring of rows behind one grid: the oldest scrollback line at `start`, the
// screen in the last `visible` of the `used` entries.
struct Storage {
    std::vector<Row> rows;
    size_t start = 0;
    size_t used = 0;
    size_t visible = 0;
    size_t cols = 0;
    size_t max_lines = 0;
    size_t max_history_bytes = kScrollbackBytes;  // cells above the screen

    Storage(size_t screen_rows, size_t cols, size_t scrollback_limit);

    // start < rows.size() and used <= rows.size(), so one subtraction wraps the index.
    size_t screen_index(size_t i) const {
        const size_t k = start + used - visible + i;
        return k >= rows.size() ? k - rows.size() : k;
    }
    Row& screen_line(size_t i) { return rows[screen_index(i)]; }
    const Row& screen_line(size_t i) const { return rows[screen_index(i)]; }
    // Line j counted upwards from the screen (0 just above it), or null past the oldest.
    const Row* scrollback_line(size_t j) const;
    size_t scrollback_len() const { return used - visible; }

    // Moves the top screen line into the scrollback; the new bottom line is a
    // blank from the template. Once full, the oldest line's storage is reused.
    void scroll_up_visible(const Cell& tmpl);
    // Buffers of lines that left the history, by size (capacity / 4),
    // waiting for lines of the same size to enter it: scrolling then costs no
    // allocation once the history is full.
    std::vector<std::vector<std::vector<Cell>>> pool;
    std::vector<Cell> take_buffer(size_t capacity);
    void give_back(std::vector<Cell>&& buffer);
    // Moves the line into a buffer fitted to it; returns the roomy one it had, if any.
    std::vector<Cell> fit_for_history(Row& r);
    // Forgets every line above the screen.
    void clear_scrollback();

    size_t heap_bytes() const;
};

struct SavedCursor {
    Cell pen;
    size_t row = 0;
    size_t col = 0;
    bool cursor_visible = true;
    bool wrap_pending = false;
    // Saved with the cursor for the terminal, which owns them: the G0 and G1
    // character sets, whether G1 is shifted in, and origin mode.
    uint8_t charset_g0 = 0;
    uint8_t charset_g1 = 0;
    bool shift_out = false;
    bool origin = false;
};

class Grid {
public:
    // Sizes below one are raised to one: a grid always has a cell to stand on.
    // The alternate screen passes a scrollback limit of 0.
    Grid(size_t cols, size_t rows, size_t scrollback_limit = kScrollbackLimit);

    size_t cols() const { return m_cols; }
    size_t rows() const { return m_rows; }

    Row& row(size_t i) { return m_storage.screen_line(i); }
    const Row& row(size_t i) const { return m_storage.screen_line(i); }
    const Row* scrollback_row(size_t j) const { return m_storage.scrollback_line(j); }
    size_t scrollback_len() const { return m_storage.scrollback_len(); }
    // View line i as shown with the current display offset.
    const Row& view_row(size_t i) const;
    const Storage& storage() const { return m_storage; }
    size_t heap_bytes() const { return m_storage.heap_bytes(); }

    Cell& pen() { return m_pen; }
    const Cell& pen() const { return m_pen; }
    size_t cursor_row() const { return m_cursor_row; }
    size_t cursor_col() const { return m_cursor_col; }
    bool cursor_visible() const { return m_cursor_visible; }
    void set_cursor_visible(bool visible) { m_cursor_visible = visible; }
    bool wrap_pending() const { return m_wrap_pending; }
    size_t scroll_top() const { return m_scroll_top; }
    size_t scroll_bottom() const { return m_scroll_bottom; }
    size_t display_offset() const { return m_display_offset; }
    const std::optional<SavedCursor>& saved_cursor() const { return m_saved; }
    void forget_saved_cursor() { m_saved.reset(); }
    std::optional<SavedCursor>& saved_cursor() { return m_saved; }

    // Modes that change how printing and addressing behave; the terminal sets them.
    bool insert_mode() const { return m_insert; }
    void set_insert_mode(bool on) { m_insert = on; }
    bool auto_wrap() const { return m_auto_wrap; }
    void set_auto_wrap(bool on) {
        m_auto_wrap = on;
        if (!on) m_wrap_pending = false;
    }
    bool origin_mode() const { return m_origin; }
    // Switching either way puts the cursor at the (new) home position.
    void set_origin_mode(bool on);
    // The cursor row as the child counts it: from the region's top in origin mode.
    size_t reported_row() const { return m_origin ? m_cursor_row - std::min(m_cursor_row, m_scroll_top) : m_cursor_row; }
    // Places the cursor exactly, as when another screen hands it over.
    void set_cursor(size_t row, size_t col, bool wrap_pending);

    // Cursor movement; each clears wrap pending.
    void cursor_to(size_t row, size_t col);
    void cursor_to_col(size_t col);
    void cursor_to_row(size_t row);
    void cursor_up(size_t n);
    void cursor_down(size_t n);
    void cursor_forward(size_t n);
    void cursor_back(size_t n);
    void tab();
    // Column - 1 when above 0; only then is wrap pending cleared.
    void backspace();
    void cursor_save();
    void cursor_restore();

    void print(char32_t ch);
    // Fills the screen with `ch` in the default style (the alignment test),
    // resets the region and homes the cursor.
    void fill_screen(char32_t ch);
    // Blanks the screen, drops the scrollback and the saved cursor and homes
    // the cursor with a default pen: a full reset.
    void reset_all();
    // Printable ASCII (0x20 to 0x7e) only: the common case, without width lookups.
    void print_ascii(const char* text, size_t len);
    void linefeed();
    void reverse_index();
    void set_scroll_region(size_t top, size_t bottom);
    void scroll_up(size_t n) { scroll_up_in_region(m_scroll_top, m_scroll_bottom, n); }
    void scroll_down(size_t n) { scroll_down_in_region(m_scroll_top, m_scroll_bottom, n); }
    void scroll_up_in_region(size_t top, size_t bottom, size_t n);
    void scroll_down_in_region(size_t top, size_t bottom, size_t n);
    void insert_lines(size_t n);
    void delete_lines(size_t n);
    void erase_in_line(int mode);
    void erase_in_display(int mode);
    void erase_chars(size_t n);
    void insert_chars(size_t n);
    void delete_chars(size_t n);

    void scroll_display_up(size_t n);
    void scroll_display_down(size_t n);
    void scroll_display_to_bottom() { m_display_offset = 0; }

    void clear_scrollback();

    // Reflows soft-wrapped lines to the new width; see grid.cpp.
    void resize(size_t cols, size_t rows);

private:
    void attach_combining(char32_t ch);
    // The cell a zero-width character would join, or null.
    Cell* join_target();
    Row& line(size_t i) { return m_storage.screen_line(i); }
    void wrap_to_next_line();
    void blank(Row& row, size_t col) { row[col].reset(m_pen); }
    void blank_range(Row& row, size_t from, size_t to);
    // Blanks the other half of any double-width character cut by writing at col.
    void clear_split_wide(Row& row, size_t col);
    void blank_left_half_of(Row& row, size_t col);
    void blank_spacer_of(Row& row, size_t col);

    Storage m_storage;
    Cell m_pen;
    size_t m_cursor_row = 0;
    size_t m_cursor_col = 0;
    bool m_cursor_visible = true;
    bool m_wrap_pending = false;
    std::optional<SavedCursor> m_saved;
    size_t m_cols;
    size_t m_rows;
    size_t m_scroll_top = 0;
    size_t m_scroll_bottom;
    size_t m_display_offset = 0;
    size_t m_scrollback_limit;
    bool m_insert = false;
    bool m_auto_wrap = true;
    bool m_origin = false;
    bool m_joining = false;  // a zero-width joiner was just attached
};

}  // namespace brek::grid
