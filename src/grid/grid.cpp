#include "grid/grid.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace brek::grid {

// ---------------------------------------------------------------- Row

static_assert(std::is_trivially_copyable_v<Cell>);

void Row::reset(const Cell& tmpl) {
    if (cells.empty()) return;
    // Cells are trivially copyable: seed one blank and double it with memcpy,
    // which runs at memory speed where a per-cell loop does not.
    cells[0] = Cell::blank_from(tmpl);
    size_t done = 1;
    while (done < cells.size()) {
        const size_t n = std::min(done, cells.size() - done);
        std::memcpy(static_cast<void*>(cells.data() + done), cells.data(), n * sizeof(Cell));
        done += n;
    }
}

std::string Row::text() const {
    std::string out;
    size_t keep = 0;
    for (const Cell& c : cells) {
        if (c.wide == Cell::kSpacer) continue;
        append_utf8(out, c.codepoint);
        for (size_t i = 0; i < c.combining_len; ++i) append_utf8(out, c.combining[i]);
        if (c.codepoint != U' ' || c.combining_len != 0) keep = out.size();
    }
    out.resize(keep);
    return out;
}

// ---------------------------------------------------------------- Storage

Storage::Storage(size_t screen_rows, size_t cols_, size_t scrollback_limit)
    : start(0), used(screen_rows), visible(screen_rows), cols(cols_), max_lines(screen_rows + scrollback_limit) {
    rows.reserve(std::max<size_t>(screen_rows, 1));
    for (size_t i = 0; i < std::max<size_t>(screen_rows, 1); ++i) rows.emplace_back(cols);
}

const Row* Storage::scrollback_line(size_t j) const {
    if (j >= used - visible) return nullptr;
    return &rows[(start + used - visible - 1 - j) % rows.size()];
}

void Storage::scroll_up_visible(const Cell& tmpl) {
    // A new row is allocated only while the history stays within its byte
    // budget; past it the oldest line is reused, as past the line limit.
    const size_t history_bytes = (used + 1 - visible) * cols * sizeof(Cell);
    if (used < max_lines && (used < rows.size() || history_bytes <= max_history_bytes)) {
        // Until the ring is full every allocated row is in use and start is 0,
        // so the new row goes at the end of the ring.
        if (used == rows.size()) rows.emplace_back(cols);
        ++used;
    } else {
        start = (start + 1) % rows.size();
    }
    Row& bottom = screen_line(visible - 1);
    if (bottom.cells.size() != cols) bottom.cells.resize(cols);
    bottom.reset(tmpl);
}

size_t Storage::heap_bytes() const {
    size_t cells = 0;
    for (const Row& r : rows) cells += r.cells.size();
    return rows.capacity() * sizeof(Row) + cells * sizeof(Cell);
}

// ---------------------------------------------------------------- Grid

Grid::Grid(size_t cols, size_t rows)
    : m_storage(std::max<size_t>(rows, 1), std::max<size_t>(cols, 1), kScrollbackLimit),
      m_cols(std::max<size_t>(cols, 1)),
      m_rows(std::max<size_t>(rows, 1)),
      m_scroll_bottom(m_rows - 1) {}

const Row& Grid::view_row(size_t i) const {
    const size_t d = m_display_offset;
    if (i < d) {
        if (const Row* r = scrollback_row(d - 1 - i)) return *r;
    }
    return row(std::min(i - std::min(i, d), m_rows - 1));
}

void Grid::cursor_to(size_t row, size_t col) {
    m_cursor_row = std::min(row, m_rows - 1);
    m_cursor_col = std::min(col, m_cols - 1);
    m_wrap_pending = false;
}

void Grid::cursor_to_col(size_t col) {
    m_cursor_col = std::min(col, m_cols - 1);
    m_wrap_pending = false;
}

void Grid::cursor_to_row(size_t row) {
    m_cursor_row = std::min(row, m_rows - 1);
    m_wrap_pending = false;
}

void Grid::cursor_up(size_t n) {
    const bool inside = m_cursor_row >= m_scroll_top && m_cursor_row <= m_scroll_bottom;
    const size_t limit = inside ? m_scroll_top : 0;
    m_cursor_row = m_cursor_row - std::min(n, m_cursor_row - limit);
    m_wrap_pending = false;
}

void Grid::cursor_down(size_t n) {
    const bool inside = m_cursor_row >= m_scroll_top && m_cursor_row <= m_scroll_bottom;
    const size_t limit = inside ? m_scroll_bottom : m_rows - 1;
    m_cursor_row = m_cursor_row + std::min(n, limit - m_cursor_row);
    m_wrap_pending = false;
}

void Grid::cursor_forward(size_t n) {
    m_cursor_col = m_cursor_col + std::min(n, m_cols - 1 - m_cursor_col);
    m_wrap_pending = false;
}

void Grid::cursor_back(size_t n) {
    m_cursor_col -= std::min(n, m_cursor_col);
    m_wrap_pending = false;
}

void Grid::tab() {
    m_cursor_col = std::min((m_cursor_col / 8 + 1) * 8, m_cols - 1);
    m_wrap_pending = false;
}

void Grid::backspace() {
    if (m_cursor_col > 0) {
        --m_cursor_col;
        m_wrap_pending = false;
    }
}

void Grid::cursor_save() {
    m_saved = SavedCursor{m_pen, m_cursor_row, m_cursor_col, m_cursor_visible, m_wrap_pending};
}

void Grid::cursor_restore() {
    if (!m_saved) return;
    m_pen = m_saved->pen;
    m_cursor_row = std::min(m_saved->row, m_rows - 1);
    m_cursor_col = std::min(m_saved->col, m_cols - 1);
    m_cursor_visible = m_saved->cursor_visible;
    m_wrap_pending = m_saved->wrap_pending;
}

// ---------------------------------------------------------------- printing

void Grid::blank_range(Row& r, size_t from, size_t to) {
    const Cell b = Cell::blank_from(m_pen);
    to = std::min(to, r.size());
    for (size_t i = from; i < to; ++i) r[i] = b;
}

// The partner is checked too: a half whose partner is already gone (an erase
// may cut a wide character) must not blank an unrelated neighbour.
void Grid::blank_left_half_of(Row& r, size_t col) {
    if (col > 0 && r[col].wide == Cell::kSpacer && r[col - 1].wide == Cell::kLeftHalf) blank(r, col - 1);
}

void Grid::blank_spacer_of(Row& r, size_t col) {
    if (r[col].wide == Cell::kLeftHalf && col + 1 < m_cols && r[col + 1].wide == Cell::kSpacer) blank(r, col + 1);
}

void Grid::clear_split_wide(Row& r, size_t col) {
    blank_left_half_of(r, col);
    blank_spacer_of(r, col);
}

void Grid::wrap_to_next_line() {
    m_wrap_pending = false;
    row(m_cursor_row)[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
    m_cursor_col = 0;
    linefeed();
}

void Grid::attach_combining(char32_t ch) {
    size_t target;
    if (m_wrap_pending) target = m_cols - 1;
    else if (m_cursor_col == 0) return;
    else target = m_cursor_col - 1;
    Row& r = row(m_cursor_row);
    while (target > 0 && r[target].wide == Cell::kSpacer) --target;
    Cell& c = r[target];
    if (c.combining_len < Cell::kMaxCombining) c.combining[c.combining_len++] = ch;
}

void Grid::print(char32_t ch) {
    int width = char_width(ch);
    if (width == 0) {
        attach_combining(ch);
        return;
    }
    // A one-column grid cannot hold a double-width character; show it narrow
    // rather than wrapping forever.
    if (width == 2 && m_cols < 2) width = 1;
    if (m_wrap_pending) wrap_to_next_line();

    Cell cell;
    cell.codepoint = ch;
    cell.fg = m_pen.fg;
    cell.bg = m_pen.bg;
    cell.hyperlink = m_pen.hyperlink;
    cell.flags = m_pen.flags;

    if (width == 1) {
        Row& r = row(m_cursor_row);
        if (r[m_cursor_col].wide != Cell::kNarrow) clear_split_wide(r, m_cursor_col);
        r[m_cursor_col] = cell;
        if (m_cursor_col + 1 < m_cols) ++m_cursor_col;
        else m_wrap_pending = true;
        return;
    }

    if (m_cursor_col + 1 >= m_cols) {
        // No room for both halves: the row wraps here, keeping its last cell.
        row(m_cursor_row)[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
        m_cursor_col = 0;
        linefeed();
    }
    Row& r = row(m_cursor_row);
    const size_t c = m_cursor_col;
    if (r[c].wide != Cell::kNarrow) clear_split_wide(r, c);
    blank_spacer_of(r, c + 1);
    cell.wide = Cell::kLeftHalf;
    r[c] = cell;
    cell.codepoint = U' ';
    cell.wide = Cell::kSpacer;
    r[c + 1] = cell;
    if (c + 2 < m_cols) m_cursor_col = c + 2;
    else {
        m_cursor_col = c + 1;
        m_wrap_pending = true;
    }
}

void Grid::print_ascii(const char* text, size_t len) {
    Cell cell;
    cell.fg = m_pen.fg;
    cell.bg = m_pen.bg;
    cell.hyperlink = m_pen.hyperlink;
    cell.flags = m_pen.flags;
    while (len > 0) {
        if (m_wrap_pending) wrap_to_next_line();
        Row& r = row(m_cursor_row);
        const size_t c = m_cursor_col;
        const size_t k = std::min(len, m_cols - c);
        // Only the ends of the run can cut a double-width character in two;
        // every one inside it is overwritten whole.
        blank_left_half_of(r, c);
        blank_spacer_of(r, c + k - 1);
        Cell* out = r.cells.data() + c;
        for (size_t i = 0; i < k; ++i) {
            cell.codepoint = static_cast<unsigned char>(text[i]);
            out[i] = cell;
        }
        text += k;
        len -= k;
        if (c + k < m_cols) {
            m_cursor_col = c + k;
        } else {
            m_cursor_col = m_cols - 1;
            m_wrap_pending = true;
        }
    }
}

// ---------------------------------------------------------------- lines and scrolling

void Grid::linefeed() {
    if (m_cursor_row == m_scroll_bottom) scroll_up_in_region(m_scroll_top, m_scroll_bottom, 1);
    else if (m_cursor_row + 1 < m_rows) ++m_cursor_row;
}

void Grid::reverse_index() {
    if (m_cursor_row == m_scroll_top) scroll_down_in_region(m_scroll_top, m_scroll_bottom, 1);
    else if (m_cursor_row > 0) --m_cursor_row;
}

void Grid::set_scroll_region(size_t top, size_t bottom) {
    const size_t end = bottom == 0 ? m_rows : bottom;
    if (!(top < end && end <= m_rows)) return;
    m_scroll_top = top;
    m_scroll_bottom = end - 1;
    m_wrap_pending = false;
    m_cursor_row = 0;
    m_cursor_col = 0;
}

void Grid::scroll_up_in_region(size_t top, size_t bottom, size_t n) {
    if (top > bottom || bottom >= m_rows) return;
    const size_t height = bottom - top + 1;
    n = std::min(n, height);
    if (n == 0) return;
    if (top == 0 && bottom == m_rows - 1) {
        // The whole screen: the ring advances and no cell moves.
        for (size_t i = 0; i < n; ++i) m_storage.scroll_up_visible(m_pen);
        return;
    }
    // Swapping row handles n apart leaves the region rotated by n; the n rows
    // that end up at the bottom are the ones scrolled out, blanked below.
    for (size_t i = top; i + n <= bottom; ++i) std::swap(row(i), row(i + n));
    for (size_t i = bottom + 1 - n; i <= bottom; ++i) row(i).reset(m_pen);
}

void Grid::scroll_down_in_region(size_t top, size_t bottom, size_t n) {
    if (top > bottom || bottom >= m_rows) return;
    const size_t height = bottom - top + 1;
    n = std::min(n, height);
    if (n == 0) return;
    for (size_t i = bottom; i >= top + n; --i) std::swap(row(i), row(i - n));
    for (size_t i = top; i < top + n; ++i) row(i).reset(m_pen);
}

void Grid::insert_lines(size_t n) {
    if (m_cursor_row < m_scroll_top || m_cursor_row > m_scroll_bottom) return;
    scroll_down_in_region(m_cursor_row, m_scroll_bottom, std::min(n, m_scroll_bottom - m_cursor_row + 1));
}

void Grid::delete_lines(size_t n) {
    if (m_cursor_row < m_scroll_top || m_cursor_row > m_scroll_bottom) return;
    scroll_up_in_region(m_cursor_row, m_scroll_bottom, std::min(n, m_scroll_bottom - m_cursor_row + 1));
}

// ---------------------------------------------------------------- erasing and editing

void Grid::erase_in_line(int mode) {
    Row& r = row(m_cursor_row);
    switch (mode) {
        case 0: blank_range(r, m_cursor_col, m_cols); break;
        case 1: blank_range(r, 0, m_cursor_col + 1); break;
        case 2: blank_range(r, 0, m_cols); break;
        default: break;
    }
}

void Grid::erase_in_display(int mode) {
    switch (mode) {
        case 0:
            blank_range(row(m_cursor_row), m_cursor_col, m_cols);
            for (size_t i = m_cursor_row + 1; i < m_rows; ++i) row(i).reset(m_pen);
            break;
        case 1:
            for (size_t i = 0; i < m_cursor_row; ++i) row(i).reset(m_pen);
            blank_range(row(m_cursor_row), 0, m_cursor_col + 1);
            break;
        case 2:
            for (size_t i = 0; i < m_rows; ++i) row(i).reset(m_pen);
            break;
        default: break;
    }
}

void Grid::erase_chars(size_t n) {
    Row& r = row(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t end = c + std::min(n, m_cols - c);
    blank_left_half_of(r, c);
    if (end > c) blank_spacer_of(r, end - 1);
    blank_range(r, c, end);
}

void Grid::insert_chars(size_t n) {
    Row& r = row(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t k = std::min(n, m_cols - c);
    if (k == 0) return;
    if (r[c].wide == Cell::kSpacer) {
        // Blank both halves: the spacer would otherwise move right as an orphan.
        blank_left_half_of(r, c);
        blank(r, c);
    }
    const size_t edge = m_cols - k;
    clear_split_wide(r, edge);
    // The soft wrap belongs to the row, not to whichever cell slides into the last column.
    const bool wrapped = r.wrapped();
    r[m_cols - 1].flags.remove(CellFlags::WRAPLINE);
    std::move_backward(r.cells.begin() + c, r.cells.begin() + edge, r.cells.begin() + m_cols);
    blank_range(r, c, c + k);
    if (wrapped) r[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
}

void Grid::delete_chars(size_t n) {
    Row& r = row(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t k = std::min(n, m_cols - c);
    if (k == 0) return;
    blank_left_half_of(r, c);
    // The right half of a character cut by the deletion would otherwise slide
    // left as an orphan spacer.
    if (c + k < m_cols && r[c + k].wide == Cell::kSpacer) blank(r, c + k);
    const bool wrapped = r.wrapped();
    r[m_cols - 1].flags.remove(CellFlags::WRAPLINE);
    std::move(r.cells.begin() + c + k, r.cells.begin() + m_cols, r.cells.begin() + c);
    blank_range(r, m_cols - k, m_cols);
    if (wrapped) r[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
}

// ---------------------------------------------------------------- view

void Grid::scroll_display_up(size_t n) {
    // Written to saturate: n may be "as far as it goes" (SIZE_MAX).
    const size_t room = scrollback_len() - std::min(m_display_offset, scrollback_len());
    m_display_offset += std::min(n, room);
}

void Grid::scroll_display_down(size_t n) { m_display_offset -= std::min(n, m_display_offset); }

// ---------------------------------------------------------------- resize

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool is_plain_space(const Cell& c) { return c.codepoint == U' ' && c.wide == Cell::kNarrow; }

// Cuts one logical line into rows of `width`. When the line holds the cursor
// (at source column `cursor_at`), reports the row (counted in `out`) and
// column where it lands.
void rewrap_line(const std::vector<Cell>& line, size_t width, std::vector<Row>& out, size_t cursor_at,
                 size_t& cursor_row, size_t& cursor_col) {
    size_t n = line.size();
    while (n > 0 && is_plain_space(line[n - 1])) --n;

    Row current;
    current.cells.reserve(width);
    size_t consumed = 0;  // source columns placed so far
    bool cursor_found = cursor_at == kNone;
    auto end_row = [&](bool wrapped) {
        if (wrapped && !current.cells.empty()) current.cells.back().flags.insert(CellFlags::WRAPLINE);
        out.push_back(std::move(current));
        current = Row();
        current.cells.reserve(width);
    };

    for (size_t i = 0; i < n; ++i) {
        const Cell& src = line[i];
        if (src.wide == Cell::kSpacer) continue;
        const bool wide = src.wide == Cell::kLeftHalf && width >= 2;
        const size_t need = wide ? 2 : 1;
        if (current.cells.size() + need > width) end_row(true);
        if (!cursor_found && cursor_at <= i + (src.wide == Cell::kLeftHalf ? 1 : 0)) {
            cursor_found = true;
            cursor_row = out.size();
            cursor_col = current.cells.size();
        }
        Cell c = src;
        c.flags.remove(CellFlags::WRAPLINE);
        if (!wide) c.wide = Cell::kNarrow;
        current.cells.push_back(c);
        if (wide) {
            Cell spacer;
            if (i + 1 < line.size() && line[i + 1].wide == Cell::kSpacer) {
                spacer = line[i + 1];
                spacer.flags.remove(CellFlags::WRAPLINE);
            } else {
                spacer.fg = src.fg;
                spacer.bg = src.bg;
                spacer.wide = Cell::kSpacer;
            }
            current.cells.push_back(spacer);
        }
        consumed = i + 1 + (src.wide == Cell::kLeftHalf ? 1 : 0);
    }
    if (!cursor_found) {
        // The cursor stands past the line's text (after trailing blanks, say):
        // keep its distance from the text on the last row, within the width.
        cursor_row = out.size();
        cursor_col = std::min(current.cells.size() + (cursor_at - std::min(cursor_at, consumed)), width - 1);
    }
    end_row(false);
}

}  // namespace

void Grid::resize(size_t cols, size_t rows) {
    cols = std::max<size_t>(cols, 1);
    rows = std::max<size_t>(rows, 1);
    if (cols == m_cols && rows == m_rows) return;

    // 1. Unwrap every line in use into logical lines, noting where the cursor is.
    std::vector<std::vector<Cell>> lines;
    std::vector<Cell> current;
    bool open = false;
    size_t cursor_line = kNone;
    size_t cursor_at = 0;
    const size_t total = m_storage.used;
    const size_t cursor_index = total - m_storage.visible + m_cursor_row;
    for (size_t k = 0; k < total; ++k) {
        const Row& r = m_storage.rows[(m_storage.start + k) % m_storage.rows.size()];
        if (k == cursor_index) {
            cursor_line = lines.size();
            cursor_at = current.size() + m_cursor_col + (m_wrap_pending ? 1 : 0);
        }
        const size_t first = current.size();
        current.insert(current.end(), r.cells.begin(), r.cells.end());
        for (size_t i = first; i < current.size(); ++i) current[i].flags.remove(CellFlags::WRAPLINE);
        open = r.wrapped();
        if (!open) {
            lines.push_back(std::move(current));
            current.clear();
        }
    }
    if (open) lines.push_back(std::move(current));

    // 2. Drop blank lines at the end, but never the cursor's line or one above it.
    auto is_blank = [](const std::vector<Cell>& line) {
        return std::all_of(line.begin(), line.end(), [](const Cell& c) { return c.codepoint == U' '; });
    };
    while (!lines.empty() && (cursor_line == kNone || lines.size() - 1 > cursor_line) && is_blank(lines.back()))
        lines.pop_back();

    // 3. Rewrap to the new width.
    std::vector<Row> wrapped;
    size_t new_cursor_row = 0;
    size_t new_cursor_col = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t r = 0, c = 0;
        rewrap_line(lines[i], cols, wrapped, i == cursor_line ? cursor_at : kNone, r, c);
        if (i == cursor_line) {
            new_cursor_row = r;
            new_cursor_col = c;
        }
    }
    lines.clear();

    // 4. Place: rows beyond the screen go to the scrollback, oldest first.
    Storage storage(rows, cols, kScrollbackLimit);
    const Cell default_cell;
    const size_t pushed = wrapped.size() > rows ? wrapped.size() - rows : 0;
    auto fit = [cols](Row& r) {
        const bool wrap = r.wrapped();
        if (wrap) r.cells.back().flags.remove(CellFlags::WRAPLINE);
        r.cells.resize(cols);
        if (wrap) r.cells.back().flags.insert(CellFlags::WRAPLINE);
    };
    for (size_t i = 0; i < pushed; ++i) {
        fit(wrapped[i]);
        std::swap(storage.screen_line(0), wrapped[i]);
        storage.scroll_up_visible(default_cell);
    }
    for (size_t i = pushed; i < wrapped.size(); ++i) {
        fit(wrapped[i]);
        std::swap(storage.screen_line(i - pushed), wrapped[i]);
    }

    // 5. Finish.
    m_storage = std::move(storage);
    m_cols = cols;
    m_rows = rows;
    m_scroll_top = 0;
    m_scroll_bottom = rows - 1;
    if (cursor_line != kNone) {
        m_cursor_row = new_cursor_row >= pushed ? new_cursor_row - pushed : 0;
        m_cursor_col = new_cursor_col;
    }
    m_cursor_row = std::min(m_cursor_row, rows - 1);
    m_cursor_col = std::min(m_cursor_col, cols - 1);
    m_wrap_pending = false;
    m_display_offset = 0;
}

}  // namespace brek::grid
