#include "text.h"

#include <cstdint>

namespace brek::text {

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        size_t n = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2; min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3; min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4; min = 0x10000;
        }
        // Take the longest valid prefix of a sequence; an invalid one becomes one U+FFFD.
        size_t len = 1;
        bool ok = n != 0;
        uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < n; ++k) {
            if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (byte(i + k) & 0x3F);
            // Reject overlong forms, surrogates and values past U+10FFFF as early as the second byte allows.
            if (k == 1) {
                const unsigned char b = byte(i + 1);
                if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) || (c == 0xF4 && b > 0x8F)) {
                    ok = false; break;
                }
            }
            len = k + 1;
        }
        if (ok && cp >= min) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += ok ? n : len;
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace brek::text
