#include "session_target/unicode.h"

#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace brek::session_target::unicode {
namespace {

locale_t utf8_locale() {
    // Opened once and kept for the process: the tables never change.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool ascii(char32_t c) {
    return c < 0x80;
}

}  // namespace

char32_t decode(std::string_view text, size_t i, size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    const size_t need = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (need == 0 || i + need > text.size()) return 0xFFFD;
    char32_t c = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b & 0x3F);
    }
    length = need;
    return c;
}

void append(std::string& out, char32_t c) {
    text::append_utf8(out, c);
}

char32_t lower(char32_t c) {
    if (ascii(c)) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    const locale_t loc = utf8_locale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool is_upper(char32_t c) {
    if (ascii(c)) return c >= 'A' && c <= 'Z';
    const locale_t loc = utf8_locale();
    return loc && iswupper_l(static_cast<wint_t>(c), loc);
}

bool is_lower(char32_t c) {
    if (ascii(c)) return c >= 'a' && c <= 'z';
    const locale_t loc = utf8_locale();
    return loc && iswlower_l(static_cast<wint_t>(c), loc);
}

bool is_digit(char32_t c) {
    if (ascii(c)) return c >= '0' && c <= '9';
    // Non-ASCII digits count as numerals of their script: alphanumeric but not letters.
    const locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(c), loc) && !iswalpha_l(static_cast<wint_t>(c), loc);
}

bool is_alnum(char32_t c) {
    if (ascii(c)) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(c), loc);
}

bool is_space(char32_t c) {
    if (ascii(c)) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    if (c == 0x85 || c == 0xA0) return true;
    const locale_t loc = utf8_locale();
    return loc && iswspace_l(static_cast<wint_t>(c), loc);
}

std::string_view trim(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len = 0;
        if (!is_space(decode(text, start, len))) break;
        start += len;
    }
    size_t end = start;
    for (size_t i = start; i < text.size();) {
        size_t len = 0;
        const bool space = is_space(decode(text, i, len));
        i += len;
        if (!space) end = i;
    }
    return text.substr(start, end - start);
}

}  // namespace brek::session_target::unicode
