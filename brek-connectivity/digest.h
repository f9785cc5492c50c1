#pragma once
// SHA-256 and Base64, the two encodings that host identities, configuration
// revisions and pinned executables are named by.

#include "base/base64.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::digest {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

// Lower-case hexadecimal of any byte string.
std::string hex(std::string_view bytes);
inline std::string hex(const Sha256& d) { return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

inline std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

// SHA-256 over bytes fed in pieces, for files streamed block by block.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    // The digest of everything fed so far, as lower-case hexadecimal.
    std::string finish_hex();

private:
    void* m_ctx;
};

// Standard Base64 (RFC 4648 alphabet); `pad` adds the "=" padding.
inline std::string base64_encode(std::string_view bytes, bool pad = true) { return base64::encode(bytes, pad); }

// Strict decoding of padded standard Base64: only the canonical encoding of
// some byte string is accepted (no white space, no stray bits, no missing "=").
inline std::optional<std::string> base64_decode_canonical(std::string_view text) {
    auto bytes = base64::decode(text, base64::Strictness::Canonical);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace brek::digest
