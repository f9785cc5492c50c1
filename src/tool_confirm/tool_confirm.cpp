#include "tool_confirm/tool_confirm.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cctype>

namespace brek::tool_confirm {
namespace {

std::optional<std::string> digest_word(std::string_view line) {
    size_t end = 0;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end != 64) return std::nullopt;
    std::string word(line.substr(0, end));
    for (char& c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<uint64_t> unsigned_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<RemoteCheck> parse_remote_check(std::string_view text) {
    std::optional<uint64_t> size;
    std::optional<std::string> digest;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view raw = text.substr(start, nl - start);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        start = nl + 1;
        const std::string line = text::trim(raw);
        if (line.empty()) continue;
        if (auto n = unsigned_decimal(line)) {
            size = n;
        } else if (auto d = digest_word(line)) {
            digest = std::move(d);
        }
    }
    if (!size || !digest) return std::nullopt;
    return RemoteCheck{*size, std::move(*digest)};
}

Result<std::string> transfer_verdict(uint64_t size, std::string_view sha256, const std::optional<RemoteCheck>& dest) {
    if (!dest) return fail("the copy finished but the file could not be read back on the destination");
    if (dest->size != size)
        return fail(fmt::format("the copy is {} bytes on the destination, {} here", dest->size, size));
    const std::string_view there = std::string_view(dest->sha256).substr(0, 12);
    if (same_ignoring_case(dest->sha256, sha256)) return fmt::format("{} bytes, SHA-256 {} on both ends", size, there);
    return fail(
        fmt::format("the copy's SHA-256 differs ({} on the destination, {} here)", there, sha256.substr(0, 12)));
}

}  // namespace brek::tool_confirm
