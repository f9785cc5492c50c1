#pragma once
// One character position of the screen model: colours, attributes, the base
// character with its combining marks, and the half of a double-width character
// it holds. Kept at 32 bytes so a row of cells stays cheap to copy and blank.

#include <array>
#include <cstdint>
#include <string>

namespace brek::grid {

struct Color {
    enum class Kind : uint8_t { Named, Indexed, Rgb, Default };

    Kind kind = Kind::Default;
    uint8_t v0 = 0;  // basic colour or palette index; red for Rgb
    uint8_t v1 = 0;  // green for Rgb
    uint8_t v2 = 0;  // blue for Rgb

    static constexpr Color named(uint8_t index) { return {Kind::Named, static_cast<uint8_t>(index & 15), 0, 0}; }
    static constexpr Color indexed(uint8_t index) { return {Kind::Indexed, index, 0, 0}; }
    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }
    static constexpr Color default_color() { return {}; }

    constexpr bool is_default() const { return kind == Kind::Default; }
    constexpr bool operator==(const Color&) const = default;
};
static_assert(sizeof(Color) == 4);

struct CellFlags {
    uint16_t bits = 0;

    static const CellFlags BOLD;
    static const CellFlags DIM;
    static const CellFlags ITALIC;
    static const CellFlags UNDERLINE;
    static const CellFlags INVERSE;
    static const CellFlags HIDDEN;
    static const CellFlags STRIKETHROUGH;
    static const CellFlags WRAPLINE;
    // With UNDERLINE: its style (single when none of these is set).
    static const CellFlags DOUBLE_UNDERLINE;
    static const CellFlags CURLY_UNDERLINE;
    static const CellFlags DOTTED_UNDERLINE;
    static const CellFlags DASHED_UNDERLINE;
    static const CellFlags UNDERLINE_STYLES;
    static const CellFlags BLINK;
    static const CellFlags OVERLINE;
    // The attributes a pen can carry; WRAPLINE belongs to rows, never to a pen.
    static const CellFlags PEN_ATTRIBUTES;

    constexpr bool contains(CellFlags f) const { return (bits & f.bits) == f.bits && f.bits != 0; }
    constexpr bool empty() const { return bits == 0; }
    constexpr void insert(CellFlags f) { bits = static_cast<uint16_t>(bits | f.bits); }
    constexpr void remove(CellFlags f) { bits = static_cast<uint16_t>(bits & ~f.bits); }
    constexpr CellFlags operator|(CellFlags o) const { return {static_cast<uint16_t>(bits | o.bits)}; }
    constexpr CellFlags operator&(CellFlags o) const { return {static_cast<uint16_t>(bits & o.bits)}; }
    constexpr bool operator==(const CellFlags&) const = default;
};
inline constexpr CellFlags CellFlags::BOLD{0x1};
inline constexpr CellFlags CellFlags::DIM{0x2};
inline constexpr CellFlags CellFlags::ITALIC{0x4};
inline constexpr CellFlags CellFlags::UNDERLINE{0x8};
inline constexpr CellFlags CellFlags::INVERSE{0x10};
inline constexpr CellFlags CellFlags::HIDDEN{0x20};
inline constexpr CellFlags CellFlags::STRIKETHROUGH{0x40};
inline constexpr CellFlags CellFlags::WRAPLINE{0x80};
inline constexpr CellFlags CellFlags::DOUBLE_UNDERLINE{0x100};
inline constexpr CellFlags CellFlags::CURLY_UNDERLINE{0x200};
inline constexpr CellFlags CellFlags::DOTTED_UNDERLINE{0x400};
inline constexpr CellFlags CellFlags::DASHED_UNDERLINE{0x800};
inline constexpr CellFlags CellFlags::UNDERLINE_STYLES{0xf00};
inline constexpr CellFlags CellFlags::BLINK{0x1000};
inline constexpr CellFlags CellFlags::OVERLINE{0x2000};
inline constexpr CellFlags CellFlags::PEN_ATTRIBUTES{0x3f7f};

// Up to three zero-width characters attached to a cell, 21 bits each, packed
// in eight bytes. Reads like a small array (cell.combining[i], or a range-for
// over all three, unused ones 0); written with set().
struct CombiningMarks {
    static constexpr size_t kSize = 3;
    uint32_t lo = 0;
    uint32_t hi = 0;

    constexpr char32_t operator[](size_t i) const {
        const uint64_t v = (uint64_t{hi} << 32) | lo;
        return static_cast<char32_t>((v >> (21 * i)) & 0x1fffff);
    }
    constexpr void set(size_t i, char32_t ch) {
        uint64_t v = (uint64_t{hi} << 32) | lo;
        v &= ~(uint64_t{0x1fffff} << (21 * i));
        v |= uint64_t{ch & 0x1fffff} << (21 * i);
        lo = static_cast<uint32_t>(v);
        hi = static_cast<uint32_t>(v >> 32);
    }
    static constexpr size_t size() { return kSize; }

    struct iterator {
        const CombiningMarks* marks;
        size_t i;
        constexpr char32_t operator*() const { return (*marks)[i]; }
        constexpr iterator& operator++() {
            ++i;
            return *this;
        }
        constexpr bool operator==(const iterator& o) const { return i == o.i; }
    };
    constexpr iterator begin() const { return {this, 0}; }
    constexpr iterator end() const { return {this, kSize}; }
    constexpr bool operator==(const CombiningMarks&) const = default;
};

struct Cell {
    // Values of `wide`.
    static constexpr uint8_t kNarrow = 0;
    static constexpr uint8_t kLeftHalf = 1;
    static constexpr uint8_t kSpacer = 2;
    static constexpr size_t kMaxCombining = CombiningMarks::kSize;

    // 24 bytes: the scalar, the half and the mark count share one word, the
    // marks pack into two. History is most of a terminal's memory, and every
    // byte here is paid ten thousand times a hundred.
    char32_t codepoint : 21 = U' ';
    uint8_t wide : 2 = kNarrow;
    uint8_t combining_len : 2 = 0;
    CombiningMarks combining;
    Color fg;
    Color bg;
    CellFlags flags;
    uint16_t hyperlink = 0;  // 0 none, else 1-based number of a terminal's hyperlink target

    // A blank in the template's colours and pen attributes: what erasing,
    // inserting and scrolling leave behind.
    static constexpr Cell blank_from(const Cell& tmpl) {
        Cell c;
        c.fg = tmpl.fg;
        c.bg = tmpl.bg;
        c.flags = tmpl.flags & CellFlags::PEN_ATTRIBUTES;
        return c;
    }
    void reset(const Cell& tmpl) { *this = blank_from(tmpl); }

    // The base character followed by the combining characters, as UTF-8.
    std::string as_string() const;

    bool operator==(const Cell&) const = default;
    // A default blank: what a row holds past its stored cells.
    bool is_default_blank() const { return *this == Cell{}; }
};
static_assert(sizeof(Cell) == 24);

// What every row shows past its stored cells.
inline constexpr Cell kBlankCell{};

namespace detail {
// The generated two-stage width table (char_width_table.inc), defined in cell.cpp.
extern const unsigned char kWidthStage1[4352];
extern const unsigned char kWidthStage2[];
}  // namespace detail

// Display width of a lone character in a terminal: 0 for controls, combining
// marks and other zero-width characters, 2 for East Asian wide and full-width
// characters, 1 for the rest. Inline: printing asks it for every character
// outside ASCII.
inline int char_width(char32_t ch) {
    if (ch < 0x7f) return ch < 0x20 ? 0 : 1;
    if (ch >= 0x110000) return 1;
    return detail::kWidthStage2[static_cast<size_t>(detail::kWidthStage1[ch >> 8]) * 256 + (ch & 0xff)];
}

// Appends the UTF-8 encoding of `ch` (U+FFFD for a value that is not a scalar).
void append_utf8(std::string& out, char32_t ch);

}  // namespace brek::grid
