#include "grid/cell.h"

namespace brek::grid {

namespace detail {
// Definitions of the arrays cell.h declares, from the generated table.
#include "grid/char_width_table.inc"
}  // namespace detail

void append_utf8(std::string& out, char32_t ch) {
    if (ch >= 0x110000 || (ch >= 0xd800 && ch <= 0xdfff)) ch = 0xfffd;
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
    }
}

std::string Cell::as_string() const {
    std::string out;
    append_utf8(out, codepoint);
    for (size_t i = 0; i < combining_len && i < kMaxCombining; ++i) append_utf8(out, combining[i]);
    return out;
}

}  // namespace brek::grid
