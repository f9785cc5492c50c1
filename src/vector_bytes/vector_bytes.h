#pragma once
// The one byte form of a float vector, shared by the model service's wire
// format and every store that keeps vectors: 4 bytes per value, IEEE-754
// single precision, little-endian, in order, no header.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brek::vector_bytes {

inline std::string from_floats(std::span<const float> values) {
    std::string out(values.size() * 4, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        const auto u = std::bit_cast<uint32_t>(values[i]);
        for (int b = 0; b < 4; ++b) out[i * 4 + size_t(b)] = static_cast<char>((u >> (8 * b)) & 0xFF);
    }
    return out;
}

// A trailing remainder of fewer than 4 bytes is ignored.
inline std::vector<float> to_floats(std::span<const uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* p = bytes.data() + i * 4;
        out[i] =
            std::bit_cast<float>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    return out;
}

inline std::vector<float> to_floats(std::string_view bytes) {
    return to_floats(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace brek::vector_bytes
