#include "text.h"

#include <cstring>

#include <fmt/format.h>

#include <cstdint>

namespace brek::text {

namespace {

// Where decode_utf8 refuses a sequence: how many bytes form its maximal
// subpart (the longest prefix that could still have begun a valid character),
// all of which one U+FFFD replaces.
size_t invalid_prefix_len(const unsigned char* s, size_t avail) {
    const unsigned char lead = s[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) need = 1;
    else if (lead >= 0xe0 && lead <= 0xef) {
        need = 2;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 3;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 1;
    }
    size_t len = 1;
    for (size_t k = 1; k <= need && k < avail; ++k) {
        const unsigned char c = s[k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) break;
        len = k + 1;
    }
    return len;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* d = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, clean = 0;  // s[clean, i) is valid and not yet copied
    while (i < s.size()) {
        if (d[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t ch;
        if (const size_t n = decode_utf8(d + i, s.size() - i, ch)) {
            i += n;
            continue;
        }
        out.append(s.substr(clean, i - clean));
        out.append("\xEF\xBF\xBD");
        i += invalid_prefix_len(d + i, s.size() - i);
        clean = i;
    }
    out.append(s.substr(clean));
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// Exactly the sequences utf8_lossy keeps, checked in place: callers validate whole files.
bool is_valid_utf8(std::string_view s) {
    const auto* d = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII, the common case in terminal output, eight bytes at a time.
        while (i + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, d + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        char32_t ch;
        const size_t n = decode_utf8(d + i, s.size() - i, ch);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::u32string to_utf32(std::string_view bytes) {
    const std::string valid = utf8_lossy(bytes);
    const auto* d = reinterpret_cast<const unsigned char*>(valid.data());
    std::u32string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        char32_t ch = 0xFFFD;
        size_t n = decode_utf8(d + i, valid.size() - i, ch);
        if (n == 0) ch = 0xFFFD, n = 1;
        out.push_back(ch);
        i += n;
    }
    return out;
}

std::string from_utf32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool has_control_char(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

void append_utf8(std::string& out, char32_t c) {
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        auto line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

namespace {

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

// Stored hashes are compared with fresh ones, so this must stay bit for bit
// what earlier runs computed.
uint64_t siphash13(std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;
    const size_t n = data.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t(static_cast<uint8_t>(data[i + size_t(b)])) << (8 * b);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = uint64_t(n & 0xFF) << 56;
    for (int b = 0; i + size_t(b) < n; ++b) last |= uint64_t(static_cast<uint8_t>(data[i + size_t(b)])) << (8 * b);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Length of the white-space character that starts at `i`, 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
    char32_t ch = 0;
    const size_t n = decode_utf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, ch);
    return n != 0 && is_unicode_space(ch) ? n : 0;
}

// Length of the white-space character that ends just before `end`, 0 when there is none.
size_t space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t at = end - len;
        if ((static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) continue;
        return space_at(s, at) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_end_unicode(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        const size_t n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) {
    s = trim_end_unicode(s);
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    return s.substr(begin);
}

std::vector<std::string_view> unicode_words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const size_t n = space_at(s, i);
        if (n != 0) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace brek::text
