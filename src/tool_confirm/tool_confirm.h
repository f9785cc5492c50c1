#pragma once
// Proof that a copy arrived whole: the size-and-digest texts read on both ends
// of a file transfer, and the verdict drawn from them. A copy is confirmed only
// when the destination shows the source's size and SHA-256.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::tool_confirm {

// Decimal digits with an optional "+" as a whole number; nothing for anything
// else, or for a number past 64 bits.
std::optional<uint64_t> unsigned_decimal(std::string_view s);

struct RemoteCheck {
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const RemoteCheck&) const = default;
};

// A check text: a line holding the size in bytes and a line whose first word is
// the digest; later lines override earlier ones. None unless both were found.
std::optional<RemoteCheck> parse_remote_check(std::string_view text);

// Success "{size} bytes, SHA-256 {first 12} on both ends", or the error that
// says why the copy is not confirmed.
Result<std::string> transfer_verdict(uint64_t size, std::string_view sha256, const std::optional<RemoteCheck>& dest);

}  // namespace brek::tool_confirm
