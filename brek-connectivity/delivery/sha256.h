#pragma once
// SHA-256 of a byte string. The queue keys every stored envelope by this digest
// and keeps its own small routine so the library needs no crypto dependency
// for one hash.

#include <array>
#include <cstdint>
#include <string_view>

namespace brek::delivery::detail {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view bytes);

}  // namespace brek::delivery::detail
