#include "session_snapshot/text.h"

#include "base/text.h"
#include "session_target/unicode.h"

#include <cstdio>
#include <vector>

namespace brek::session_snapshot {
namespace {

namespace uc = session_target::unicode;

constexpr char kEsc = '\x1b';

bool ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool blank(std::string_view line) {
    return uc::trim(line).empty();
}

// Keeps a trimmed line unless it is noise: fewer than 3 letters or digits, or
// letters and digits under 15 % of its characters.
bool is_noise(std::string_view trimmed) {
    size_t chars = 0, alnum = 0;
    for (size_t i = 0; i < trimmed.size();) {
        size_t len = 1;
        const char32_t c = uc::decode(trimmed, i, len);
        ++chars;
        if (uc::is_alnum(c)) ++alnum;
        i += len;
    }
    return alnum < 3 || alnum * 100 < chars * 15;
}

std::string_view trim_end(std::string_view line) {
    const std::string_view t = uc::trim(line);
    if (t.empty()) return {};
    return line.substr(0, static_cast<size_t>(t.data() - line.data()) + t.size());
}

}  // namespace

std::string strip_ansi(std::string_view s) {
    // Bytes rather than characters: every byte tested here is ASCII, and UTF-8
    // never uses an ASCII byte inside a longer character.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c != kEsc) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        const char next = s[i + 1];
        if (next == '[') {
            size_t j = i + 2;
            while (j < n && !ascii_letter(s[j])) ++j;
            i = j < n ? j + 1 : n;
        } else if (next == ']') {
            size_t j = i + 2;
            while (j < n && s[j] != '\x07' && s[j] != kEsc) ++j;
            if (j >= n) {
                i = n;
            } else if (s[j] == '\x07') {
                i = j + 1;
            } else {
                i = j + 1;
                if (i < n && s[i] == '\\') ++i;
            }
        } else {
            i += 2;
        }
    }
    return out;
}

std::string denoise(std::string_view text) {
    std::string first;
    first.reserve(text.size());
    for (const std::string_view line : text::lines(text)) {
        const std::string_view trimmed = uc::trim(line);
        if (trimmed.empty()) {
            first += '\n';
            continue;
        }
        if (is_noise(trimmed)) continue;
        first += trim_end(line);
        first += '\n';
    }
    std::string second;
    second.reserve(first.size());
    bool previous_blank = false;
    for (const std::string_view line : text::lines(first)) {
        const bool is_blank = blank(line);
        if (is_blank && previous_blank) continue;
        previous_blank = is_blank;
        second += line;
        second += '\n';
    }
    return std::string(uc::trim(second));
}

std::string tail_screen(std::string_view text) {
    constexpr size_t kLines = 50;
    constexpr size_t kChars = 4000;
    const std::vector<std::string_view> all = text::lines(text);
    const size_t from = all.size() > kLines ? all.size() - kLines : 0;
    std::string kept;
    for (size_t i = from; i < all.size(); ++i) {
        if (i > from) kept += '\n';
        kept += all[i];
    }
    bool cut = from > 0;
    // Characters, not bytes: count from the end back to the 4000th start byte.
    size_t chars = 0, start = kept.size();
    while (start > 0 && chars < kChars) {
        --start;
        if ((static_cast<unsigned char>(kept[start]) & 0xC0) != 0x80) ++chars;
    }
    if (start > 0) {
        kept.erase(0, start);
        cut = true;
    }
    if (!cut) return std::string(text);
    return "\xE2\x80\xA6\n" + kept;
}

std::string content_hash(std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\xFF');
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(text::siphash13(bytes)));
    return hex;
}

std::string user_query_hash(std::string_view text) {
    return "uq_" + content_hash(text);
}

}  // namespace brek::session_snapshot
