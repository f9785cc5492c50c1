#include "base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace brek::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet of every byte, -1 for bytes outside the alphabet ("=" included).
constexpr auto kSextets = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}();

}  // namespace

// Both directions write into a buffer sized once: vectors of model output run
// to hundreds of kilobytes per reply.
std::string encode(std::string_view bytes, bool pad) {
    const size_t whole = bytes.size() / 3;
    const size_t rest = bytes.size() - whole * 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    char* o = out.data();
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t g = 0; g < whole; ++g, b += 3) {
        const uint32_t v = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (rest == 1) {
        const uint32_t v = uint32_t(b[0]) << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (pad) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        if (pad) *o++ = '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text, Strictness strictness) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
    std::string out(text.size() / 4 * 3, '\0');
    size_t written = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        if (!last) {
            // The common case: four symbols of the alphabet, no padding.
            const auto* c = reinterpret_cast<const uint8_t*>(text.data() + i);
            const int a = kSextets[c[0]], b = kSextets[c[1]], d = kSextets[c[2]], e = kSextets[c[3]];
            if ((a | b | d | e) >= 0) {
                const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(d) << 6) | uint32_t(e);
                out[written++] = static_cast<char>((n >> 16) & 0xFF);
                out[written++] = static_cast<char>((n >> 8) & 0xFF);
                out[written++] = static_cast<char>(n & 0xFF);
                continue;
            }
        }
        int pad = 0;
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // "=" only closes the last group, as its last one or two symbols.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pad;
                n <<= 6;
                continue;
            }
            const int v = kSextets[static_cast<uint8_t>(c)];
            if (v < 0 || pad) return fail(fmt::format("invalid symbol {:?} at offset {}", c, i + k));
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        // Canonical form: the bits that padding leaves unused must be zero.
        if (strictness == Strictness::Canonical && ((pad == 2 && (n & 0xFFFF)) || (pad == 1 && (n & 0xFF))))
            return fail(fmt::format("non-canonical padding at offset {}", i));
        out[written++] = static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out[written++] = static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out[written++] = static_cast<char>(n & 0xFF);
    }
    out.resize(written);
    return out;
}

}  // namespace brek::base64
