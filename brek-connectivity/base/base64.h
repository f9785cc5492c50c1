#pragma once
// Standard Base64 (RFC 4648 alphabet), one encoder and one decoder for every library.

#include "error.h"

#include <string>
#include <string_view>

namespace brek::base64 {

// `pad` adds the "=" padding.
std::string encode(std::string_view bytes, bool pad = true);

enum class Strictness {
    Padded,     // padded groups of four; stray bits under the padding are ignored
    Canonical,  // as Padded, and those bits must be zero: only the encoder's own output decodes
};

// The bytes of padded Base64; the error says what is wrong and where.
Result<std::string> decode(std::string_view text, Strictness strictness = Strictness::Padded);

}  // namespace brek::base64
