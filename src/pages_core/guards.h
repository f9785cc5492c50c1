#pragma once
// The guards every path from a URL or from inside a page passes before a file
// of the user's disk is handed to another device: decoding, normalising,
// confining to a page's folder, regular files only, and secrets never.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pages_core {

// The "/"-separated segments of a path, empty ones included.
std::vector<std::string_view> segments(std::string_view path);

// %XX (either case) becomes its byte; any other "%" stays; "+" stays. Invalid
// UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// "a/./b" → "a/b", "a/../b" → "b", "a//b" → "a/b"; a root, a climb above the
// start, invalid UTF-8 or nothing left refuses.
std::optional<std::string> normalize_rel(std::string_view rel);

// The folder joined with `rel` when every step is a real entry (no link, no
// dot-folder, no node_modules, no secret) and the end is a regular file whose
// canonical path lies inside the canonical folder.
std::optional<std::filesystem::path> inside_folder(const std::filesystem::path& folder, std::string_view rel);

// The size of a regular file (links followed); nothing for anything else.
std::optional<uint64_t> regular_size(const std::filesystem::path& path);

// Key stores, credential folders and key files, by segment.
bool is_secret(std::string_view path);

// The name's extension after its last dot, lowercased; empty without one, for
// a dot-file or when it is not UTF-8.
std::string ext(const std::filesystem::path& path);

}  // namespace brek::pages_core
