#include "grid/grid.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace brek::grid {

// ---------------------------------------------------------------- Row

static_assert(std::is_trivially_copyable_v<Cell>);

void Row::reset(const Cell& tmpl, size_t cols) {
    const Cell b = Cell::blank_from(tmpl);
    if (b == kBlankCell) {
        cells.clear();
        return;
    }
    cells.assign(cols, b);
}

void Row::trim() {
    size_t n = cells.size();
    while (n > 0 && cells[n - 1] == kBlankCell) --n;
    cells.resize(n);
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
    rows.resize(std::max<size_t>(screen_rows, 1));
}

const Row* Storage::scrollback_line(size_t j) const {
    if (j >= used - visible) return nullptr;
    return &rows[(start + used - visible - 1 - j) % rows.size()];
}

namespace {
constexpr size_t kPoolDepth = 4;  // buffers kept per size
}  // namespace

std::vector<Cell> Storage::take_buffer(size_t capacity) {
    std::vector<Cell> buffer;
    if (capacity == 0) return buffer;
    const size_t k = (capacity + 3) / 4;
    if (k < pool.size() && !pool[k].empty()) {
        buffer = std::move(pool[k].back());
        pool[k].pop_back();
        return buffer;
    }
    buffer.reserve(capacity);
    return buffer;
}

void Storage::give_back(std::vector<Cell>&& buffer) {
    const size_t capacity = buffer.capacity();
    std::vector<Cell> dropped = std::move(buffer);
    // Only buffers of the sizes handed out are kept, each size in its own bucket.
    if (capacity == 0 || capacity > cols || capacity != row_capacity_for(capacity, cols)) return;
    const size_t k = (capacity + 3) / 4;
    if (pool.size() <= k) pool.resize(k + 1);
    if (pool[k].size() >= kPoolDepth) return;
    dropped.clear();
    pool[k].push_back(std::move(dropped));
}

// History keeps only what was written: a line entering the scrollback moves
// into a buffer fitted to it, and the roomy buffer it was printed in goes on
// to the new bottom line, so a screen line reaches full width without
// growing step by step and history costs what it shows.
std::vector<Cell> Storage::fit_for_history(Row& r) {
    r.trim();
    const size_t want = row_capacity_for(r.cells.size(), cols);
    if (r.cells.capacity() <= want) return {};
    std::vector<Cell> fitted = take_buffer(want);
    fitted.assign(r.cells.begin(), r.cells.end());
    std::vector<Cell> roomy = std::move(r.cells);
    r.cells = std::move(fitted);
    roomy.clear();
    return roomy;
}

void Storage::scroll_up_visible(const Cell& tmpl) {
    std::vector<Cell> spare;
    if (max_lines > visible) spare = fit_for_history(screen_line(0));
    // A new row is allocated only while the history stays within its byte
    // budget (counted at full width, an upper bound of fitted rows); past it
    // the oldest line is reused, as past the line limit.
    const size_t history_bytes = (used + 1 - visible) * cols * sizeof(Cell);
    if (used < max_lines && (used < rows.size() || history_bytes <= max_history_bytes)) {
        // Until the ring is full every allocated row is in use and start is 0,
        // so the new row goes at the end of the ring.
        if (used == rows.size()) rows.emplace_back();
        ++used;
    } else {
        start = (start + 1) % rows.size();
    }
    // The new bottom line is the oldest history line's storage (or a fresh
    // row): its fitted buffer goes back to the pool for a later line, and the
    // line gets a roomy one.
    Row& bottom = screen_line(visible - 1);
    if (max_lines > visible) {
        if (bottom.cells.capacity() < cols) {
            give_back(std::move(bottom.cells));
            bottom.cells = spare.capacity() ? std::move(spare) : take_buffer(cols);
        } else if (spare.capacity()) {
            give_back(std::move(spare));
        }
    }
    bottom.reset(tmpl, cols);
}

void Storage::clear_scrollback() {
    std::vector<Row> screen;
    screen.reserve(visible);
    for (size_t i = 0; i < visible; ++i) screen.push_back(std::move(screen_line(i)));
    rows = std::move(screen);
    start = 0;
    used = visible;
}

size_t Storage::heap_bytes() const {
    size_t cells = 0;
    for (const Row& r : rows) cells += r.cells.capacity();
    for (const auto& bucket : pool)
        for (const auto& b : bucket) cells += b.capacity();
    return rows.capacity() * sizeof(Row) + cells * sizeof(Cell);
}

// ---------------------------------------------------------------- Grid

Grid::Grid(size_t cols, size_t rows, size_t scrollback_limit)
    : m_storage(std::max<size_t>(rows, 1), std::max<size_t>(cols, 1), scrollback_limit),
      m_cols(std::max<size_t>(cols, 1)),
      m_rows(std::max<size_t>(rows, 1)),
      m_scroll_bottom(m_rows - 1),
      m_scrollback_limit(scrollback_limit) {}

const Row& Grid::view_row(size_t i) const {
    const size_t d = m_display_offset;
    if (i < d) {
        if (const Row* r = scrollback_row(d - 1 - i)) return *r;
    }
    return row(std::min(i - std::min(i, d), m_rows - 1));
}

void Grid::cursor_to(size_t row, size_t col) {
    cursor_to_row(row);
    m_cursor_col = std::min(col, m_cols - 1);
}

void Grid::cursor_to_col(size_t col) {
    m_cursor_col = std::min(col, m_cols - 1);
    m_wrap_pending = false;
}

void Grid::cursor_to_row(size_t row) {
    // In origin mode rows count from the region's top and stay inside it.
    if (m_origin) m_cursor_row = std::min(m_scroll_top + std::min(row, m_rows), m_scroll_bottom);
    else m_cursor_row = std::min(row, m_rows - 1);
    m_wrap_pending = false;
}

void Grid::set_origin_mode(bool on) {
    m_origin = on;
    cursor_to(0, 0);
}

void Grid::set_cursor(size_t row, size_t col, bool wrap_pending) {
    m_cursor_row = std::min(row, m_rows - 1);
    m_cursor_col = std::min(col, m_cols - 1);
    m_wrap_pending = wrap_pending && m_auto_wrap;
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
    m_saved->origin = m_origin;
}

void Grid::cursor_restore() {
    if (!m_saved) return;
    m_origin = m_saved->origin;
    m_pen = m_saved->pen;
    m_cursor_row = std::min(m_saved->row, m_rows - 1);
    m_cursor_col = std::min(m_saved->col, m_cols - 1);
    m_cursor_visible = m_saved->cursor_visible;
    m_wrap_pending = m_saved->wrap_pending && m_auto_wrap;
}

// ---------------------------------------------------------------- printing

namespace {
constexpr char32_t kZeroWidthJoiner = 0x200D;

// Writes a run of ASCII cells in one style. The cell is three machine words
// and the character sits in the low bits of the first, so each cell is three
// plain stores: building it field by field would go through memory with a
// narrow store and a wide load, a forwarding stall on every character.
// The bits of the first word that hold the character.
const uint64_t kCodepointBits = [] {
    Cell a, b;
    a.codepoint = 0;
    b.codepoint = 0x1fffff;
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x ^ y;
}();

void write_ascii_run(Cell* out, const char* text, size_t k, const Cell& style) {
    static_assert(sizeof(Cell) == 3 * sizeof(uint64_t));
    uint64_t words[3];
    std::memcpy(words, &style, sizeof words);
    const uint64_t head = words[0] & ~kCodepointBits;
    for (size_t i = 0; i < k; ++i) {
        const uint64_t first = head | static_cast<unsigned char>(text[i]);
        std::memcpy(reinterpret_cast<char*>(out + i), &first, 8);
        std::memcpy(reinterpret_cast<char*>(out + i) + 8, &words[1], 16);
    }
}
}  // namespace

void Grid::blank_range(Row& r, size_t from, size_t to) {
    const Cell b = Cell::blank_from(m_pen);
    to = std::min(to, m_cols);
    if (from >= to) return;
    if (b == kBlankCell) {
        // Default blanks need no storage: a range reaching past the stored
        // cells shortens the row instead.
        if (from >= r.size()) return;
        if (to >= r.size()) {
            r.cells.resize(from);
            return;
        }
    } else {
        r.ensure(to, m_cols);
    }
    std::fill(r.cells.begin() + from, r.cells.begin() + to, b);
}

// The partner is checked too: a half whose partner is already gone (an erase
// may cut a wide character) must not blank an unrelated neighbour.
void Grid::blank_left_half_of(Row& r, size_t col) {
    const Row& cr = r;
    if (col > 0 && cr[col].wide == Cell::kSpacer && cr[col - 1].wide == Cell::kLeftHalf) blank(r, col - 1);
}

void Grid::blank_spacer_of(Row& r, size_t col) {
    const Row& cr = r;
    if (cr[col].wide == Cell::kLeftHalf && col + 1 < m_cols && cr[col + 1].wide == Cell::kSpacer) blank(r, col + 1);
}

void Grid::clear_split_wide(Row& r, size_t col) {
    blank_left_half_of(r, col);
    blank_spacer_of(r, col);
}

void Grid::wrap_to_next_line() {
    m_wrap_pending = false;
    line(m_cursor_row)[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
    m_cursor_col = 0;
    linefeed();
}

Cell* Grid::join_target() {
    size_t target;
    if (m_wrap_pending) target = m_cols - 1;
    else if (m_cursor_col == 0) return nullptr;
    else target = m_cursor_col - 1;
    Row& r = line(m_cursor_row);
    const Row& cr = r;
    while (target > 0 && cr[target].wide == Cell::kSpacer) --target;
    if (target >= r.size()) return nullptr;  // a default blank: nothing printed there to join
    return &r.cells[target];
}

void Grid::attach_combining(char32_t ch) {
    Cell* c = join_target();
    if (c && c->combining_len < Cell::kMaxCombining) {
        c->combining.set(c->combining_len, ch);
        c->combining_len = c->combining_len + 1;
    }
    if (ch == kZeroWidthJoiner) m_joining = true;
}

// Flattened: the per-character path of all text outside ASCII.
[[gnu::flatten]] void Grid::print(char32_t ch) {
    int width = char_width(ch);
    if (width == 0) {
        attach_combining(ch);
        return;
    }
    // A character after a zero-width joiner belongs to the same glyph (an
    // emoji sequence such as a family), drawn in the first one's cells.
    if (m_joining) {
        m_joining = false;
        if (const Cell* t = join_target();
            t && t->combining_len > 0 && t->combining[t->combining_len - 1] == kZeroWidthJoiner) {
            attach_combining(ch);
            return;
        }
    }
    // A one-column grid cannot hold a double-width character; show it narrow
    // rather than wrapping forever.
    if (width == 2 && m_cols < 2) width = 1;
    if (m_wrap_pending) wrap_to_next_line();

    // Cells are copied from the pen (it holds exactly the style a printed
    // character takes) and then given their character: assembling one field
    // by field would stall on the narrow stores into the shared first word.
    if (width == 1) {
        if (m_insert) insert_chars(1);
        Row& r = line(m_cursor_row);
        const size_t c = m_cursor_col;
        if (c == r.size()) {
            // Appending to the stored cells, the usual case: nothing to split.
            if (r.cells.capacity() == c) r.cells.reserve(row_capacity_for(m_cols, m_cols));
            r.cells.push_back(m_pen);
        } else {
            if (static_cast<const Row&>(r)[c].wide != Cell::kNarrow) clear_split_wide(r, c);
            r[c] = m_pen;
        }
        r.cells[c].codepoint = ch;
        if (c + 1 < m_cols) ++m_cursor_col;
        else m_wrap_pending = m_auto_wrap;
        return;
    }

    if (m_cursor_col + 1 >= m_cols) {
        // Without auto-wrap a character that does not fit is not shown.
        if (!m_auto_wrap) return;
        // No room for both halves: the row wraps here, keeping its last cell.
        line(m_cursor_row)[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
        m_cursor_col = 0;
        linefeed();
    }
    if (m_insert) insert_chars(2);
    Row& r = line(m_cursor_row);
    const size_t c = m_cursor_col;
    if (c == r.size()) {
        // Appending, the usual case: nothing stored to the right to repair.
        if (r.cells.capacity() < c + 2) r.cells.reserve(row_capacity_for(m_cols, m_cols));
        r.cells.push_back(m_pen);
        r.cells.push_back(m_pen);
    } else {
        r.ensure(c + 2, m_cols);
        if (r[c].wide != Cell::kNarrow) clear_split_wide(r, c);
        blank_spacer_of(r, c + 1);
        r.cells[c] = m_pen;
        r.cells[c + 1] = m_pen;
    }
    r.cells[c].codepoint = ch;
    r.cells[c].wide = Cell::kLeftHalf;
    r.cells[c + 1].wide = Cell::kSpacer;  // the pen's space
    if (c + 2 < m_cols) m_cursor_col = c + 2;
    else {
        m_cursor_col = c + 1;
        m_wrap_pending = m_auto_wrap;
    }
}

void Grid::print_ascii(const char* text, size_t len) {
    if (m_insert) {
        for (size_t i = 0; i < len; ++i) print(static_cast<unsigned char>(text[i]));
        return;
    }
    // The pen is the printed cells' style (its character is replaced).
    while (len > 0) {
        if (m_wrap_pending) wrap_to_next_line();
        Row& r = line(m_cursor_row);
        const size_t c = m_cursor_col;
        const size_t k = std::min(len, m_cols - c);
        // Only the ends of the run can cut a double-width character in two;
        // every one inside it is overwritten whole.
        if (c < r.size()) {
            blank_left_half_of(r, c);
            if (c + k - 1 < r.size()) blank_spacer_of(r, c + k - 1);
        }
        r.ensure(c + k, m_cols);
        write_ascii_run(r.cells.data() + c, text, k, m_pen);
        text += k;
        len -= k;
        if (c + k < m_cols) {
            m_cursor_col = c + k;
        } else {
            m_cursor_col = m_cols - 1;
            m_wrap_pending = m_auto_wrap;
            if (!m_auto_wrap && len > 0) {
                // Without auto-wrap everything past the edge lands on the last
                // column, where only the final character remains.
                text += len - 1;
                len = 1;
            }
        }
    }
}

void Grid::fill_screen(char32_t ch) {
    Cell cell;
    cell.codepoint = ch;
    for (size_t i = 0; i < m_rows; ++i) line(i).cells.assign(m_cols, cell);
    m_scroll_top = 0;
    m_scroll_bottom = m_rows - 1;
    m_cursor_row = 0;
    m_cursor_col = 0;
    m_wrap_pending = false;
}

void Grid::reset_all() {
    *this = Grid(m_cols, m_rows, m_scrollback_limit);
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
    cursor_to(0, 0);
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
    for (size_t i = top; i + n <= bottom; ++i) std::swap(line(i), line(i + n));
    for (size_t i = bottom + 1 - n; i <= bottom; ++i) line(i).reset(m_pen, m_cols);
}

void Grid::scroll_down_in_region(size_t top, size_t bottom, size_t n) {
    if (top > bottom || bottom >= m_rows) return;
    const size_t height = bottom - top + 1;
    n = std::min(n, height);
    if (n == 0) return;
    for (size_t i = bottom; i >= top + n; --i) std::swap(line(i), line(i - n));
    for (size_t i = top; i < top + n; ++i) line(i).reset(m_pen, m_cols);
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
    Row& r = line(m_cursor_row);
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
            blank_range(line(m_cursor_row), m_cursor_col, m_cols);
            for (size_t i = m_cursor_row + 1; i < m_rows; ++i) line(i).reset(m_pen, m_cols);
            break;
        case 1:
            for (size_t i = 0; i < m_cursor_row; ++i) line(i).reset(m_pen, m_cols);
            blank_range(line(m_cursor_row), 0, m_cursor_col + 1);
            break;
        case 2:
            for (size_t i = 0; i < m_rows; ++i) line(i).reset(m_pen, m_cols);
            break;
        case 3: clear_scrollback(); break;
        default: break;
    }
}

void Grid::clear_scrollback() {
    m_storage.clear_scrollback();
    m_display_offset = 0;
}

void Grid::erase_chars(size_t n) {
    Row& r = line(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t end = c + std::min(n, m_cols - c);
    blank_left_half_of(r, c);
    if (end > c) blank_spacer_of(r, end - 1);
    blank_range(r, c, end);
}

void Grid::insert_chars(size_t n) {
    Row& r = line(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t k = std::min(n, m_cols - c);
    if (k == 0) return;
    const Row& cr = r;
    if (cr[c].wide == Cell::kSpacer) {
        // Blank both halves: the spacer would otherwise move right as an orphan.
        blank_left_half_of(r, c);
        blank(r, c);
    }
    const size_t edge = m_cols - k;
    clear_split_wide(r, edge);
    if (c >= r.size() && Cell::blank_from(m_pen) == kBlankCell) return;  // only default blanks move
    // The soft wrap belongs to the row, not to whichever cell slides into the last column.
    const bool wrapped = r.wrapped();
    r.ensure(m_cols, m_cols);
    r[m_cols - 1].flags.remove(CellFlags::WRAPLINE);
    std::move_backward(r.cells.begin() + c, r.cells.begin() + edge, r.cells.begin() + m_cols);
    blank_range(r, c, c + k);
    if (wrapped) r[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
    r.trim();
}

void Grid::delete_chars(size_t n) {
    Row& r = line(m_cursor_row);
    const size_t c = m_cursor_col;
    const size_t k = std::min(n, m_cols - c);
    if (k == 0) return;
    blank_left_half_of(r, c);
    // The right half of a character cut by the deletion would otherwise slide
    // left as an orphan spacer.
    const Row& cr = r;
    if (c + k < m_cols && cr[c + k].wide == Cell::kSpacer) blank(r, c + k);
    const bool wrapped = r.wrapped();
    r.ensure(m_cols, m_cols);
    r[m_cols - 1].flags.remove(CellFlags::WRAPLINE);
    std::move(r.cells.begin() + c + k, r.cells.begin() + m_cols, r.cells.begin() + c);
    // Cells shifted in from the right edge are blanks in the pen's style.
    const Cell b = Cell::blank_from(m_pen);
    std::fill(r.cells.begin() + (m_cols - k), r.cells.end(), b);
    if (wrapped) r[m_cols - 1].flags.insert(CellFlags::WRAPLINE);
    r.trim();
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

// Rewraps a stream of logical lines into rows of the new width, appending
// them to `out`. Rows are moved, not copied, whenever a line fits as it is.
class Rewrapper {
public:
    Rewrapper(size_t width, std::vector<Row>& out) : m_width(width), m_out(out) {}

    // One logical line. When it holds the cursor (at source column
    // `cursor_at`), reports the row (counted in `out`) and column where it lands.
    void line(std::vector<Cell>&& cells, size_t cursor_at, size_t& cursor_row, size_t& cursor_col) {
        size_t n = cells.size();
        while (n > 0 && is_plain_space(cells[n - 1])) --n;
        // The common case: a line no wider than the screen, without a wide
        // character cut at the edge, moves over whole.
        if (n <= m_width) {
            cells.resize(n);
            // A line joined from several rows grew by doubling; history keeps it fitted.
            if (cells.capacity() > row_capacity_for(n, m_width)) {
                std::vector<Cell> fitted;
                fitted.reserve(row_capacity_for(n, m_width));
                fitted.assign(cells.begin(), cells.end());
                cells = std::move(fitted);
            }
            for (Cell& c : cells) c.flags.remove(CellFlags::WRAPLINE);
            if (cursor_at != kNone) {
                cursor_row = m_out.size();
                cursor_col = std::min(cursor_at, m_width - 1);
            }
            Row r;
            r.cells = std::move(cells);
            m_out.push_back(std::move(r));
            return;
        }
        Row current;
        size_t consumed = 0;
        bool cursor_found = cursor_at == kNone;
        auto end_row = [&](bool wrapped) {
            // A soft-wrapped row is full: one cut short by a wide character
            // that moved down is padded, and the mark goes on its last column.
            if (wrapped && !current.cells.empty()) {
                current.cells.resize(m_width);
                current.cells.back().flags.insert(CellFlags::WRAPLINE);
            }
            m_out.push_back(std::move(current));
            current = Row();
        };
        for (size_t i = 0; i < n; ++i) {
            const Cell& src = cells[i];
            if (src.wide == Cell::kSpacer) continue;
            const bool wide = src.wide == Cell::kLeftHalf && m_width >= 2;
            const size_t need = wide ? 2 : 1;
            if (current.cells.size() + need > m_width) {
                // A wide character that no longer fits leaves a padded edge.
                end_row(true);
            }
            if (current.cells.empty()) current.cells.reserve(row_capacity_for(std::min(m_width, n - i + 1), m_width));
            if (!cursor_found && cursor_at <= i + (src.wide == Cell::kLeftHalf ? 1 : 0)) {
                cursor_found = true;
                cursor_row = m_out.size();
                cursor_col = current.cells.size();
            }
            Cell c = src;
            c.flags.remove(CellFlags::WRAPLINE);
            if (!wide) c.wide = Cell::kNarrow;
            current.cells.push_back(c);
            if (wide) {
                Cell spacer;
                if (i + 1 < cells.size() && cells[i + 1].wide == Cell::kSpacer) {
                    spacer = cells[i + 1];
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
            cursor_row = m_out.size();
            cursor_col = std::min(current.cells.size() + (cursor_at - std::min(cursor_at, consumed)), m_width - 1);
        }
        end_row(false);
        std::vector<Cell>().swap(cells);
    }

private:
    size_t m_width;
    std::vector<Row>& m_out;
};

}  // namespace

// Reflow streams the old lines, oldest first, into the new rows: each old row
// is released as soon as its line is rewrapped, so the extra memory is one
// logical line, not a second copy of the history. A narrower screen needs
// more rows for the same text; the ring grows to hold them rather than drop
// history the user could see a moment ago.
void Grid::resize(size_t cols, size_t rows) {
    cols = std::max<size_t>(cols, 1);
    rows = std::max<size_t>(rows, 1);
    if (cols == m_cols && rows == m_rows) return;

    const size_t total = m_storage.used;
    const size_t cursor_index = total - m_storage.visible + m_cursor_row;
    const size_t cursor_at_row = m_cursor_col + (m_wrap_pending ? 1 : 0);

    // The last line that holds anything: blank lines below it (and below the
    // cursor) are not carried over.
    size_t keep = total;
    while (keep > cursor_index + 1) {
        const Row& r = m_storage.rows[(m_storage.start + keep - 1) % m_storage.rows.size()];
        const bool blank = std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.codepoint == U' '; });
        if (!blank) break;
        --keep;
    }

    std::vector<Row> out;
    out.reserve(std::max(keep, rows) + 1);
    Rewrapper rewrap(cols, out);
    size_t new_cursor_row = kNone, new_cursor_col = 0;
    std::vector<Cell> current;
    size_t cursor_at = kNone;
    for (size_t k = 0; k < keep; ++k) {
        Row& r = m_storage.rows[(m_storage.start + k) % m_storage.rows.size()];
        const bool open = r.wrapped();
        if (k == cursor_index) cursor_at = current.size() + cursor_at_row;
        if (current.empty()) {
            current = std::move(r.cells);
            // A wrapped row was stored to its last column; a short one ends the line.
        } else {
            current.insert(current.end(), r.cells.begin(), r.cells.end());
        }
        std::vector<Cell>().swap(r.cells);
        if (open) {
            // Rows that continue are full width: pad a shortened one so columns line up.
            if (current.size() % m_cols != 0) current.resize((current.size() / m_cols + 1) * m_cols);
            continue;
        }
        size_t cr = 0, cc = 0;
        rewrap.line(std::move(current), cursor_at, cr, cc);
        if (cursor_at != kNone) {
            new_cursor_row = cr;
            new_cursor_col = cc;
        }
        current = {};
        cursor_at = kNone;
    }
    if (!current.empty() || cursor_at != kNone) {
        size_t cr = 0, cc = 0;
        rewrap.line(std::move(current), cursor_at, cr, cc);
        if (cursor_at != kNone) {
            new_cursor_row = cr;
            new_cursor_col = cc;
        }
    }

    // Place: the last `rows` rows (or fewer) form the screen, from its top;
    // everything above is scrollback, within the limit the ring can hold.
    const size_t content = out.size();
    size_t first = 0;
    const size_t history = content > rows ? content - rows : 0;
    const size_t limit = m_scrollback_limit == 0 ? 0 : std::max(m_scrollback_limit, history);
    if (history > limit) first = history - limit;
    Storage storage(rows, cols, limit);
    storage.rows.clear();
    for (size_t i = first; i < content; ++i) {
        Row& r = out[i];
        if (r.cells.size() > cols) r.cells.resize(cols);
        storage.rows.push_back(std::move(r));
    }
    while (storage.rows.size() < rows + (content - first > rows ? content - first - rows : 0))
        storage.rows.emplace_back();
    storage.used = storage.rows.size();
    storage.visible = rows;
    storage.start = 0;
    const size_t pushed = content > rows ? content - rows : 0;

    m_storage = std::move(storage);
    m_cols = cols;
    m_rows = rows;
    m_scroll_top = 0;
    m_scroll_bottom = rows - 1;
    if (new_cursor_row != kNone) {
        m_cursor_row = new_cursor_row >= pushed ? new_cursor_row - pushed : 0;
        m_cursor_col = new_cursor_col;
    }
    m_cursor_row = std::min(m_cursor_row, rows - 1);
    m_cursor_col = std::min(m_cursor_col, cols - 1);
    m_wrap_pending = false;
    m_display_offset = 0;
}

}  // namespace brek::grid
