#pragma once
// The entry points through which indexing obtains symbols and edges: one
// file, a whole project under a symbol cap, or a project's symbols alone.
// None of them fails: what cannot be read or parsed contributes nothing, and
// a table-driven language whose file yields no tree is read by line patterns.

#include "rune/records.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace brek::rune {

// Symbols kept per project; whole files past it are left out and counted.
inline constexpr size_t kProjectSymbolCap = 20000;

FileGraph extract_file_graph(const std::filesystem::path& path, std::string_view project,
                             const std::filesystem::path& root, Language language);

ProjectGraph extract_project_graph(const std::filesystem::path& root, std::string_view project);

std::vector<Symbol> extract_symbols(const std::filesystem::path& root, std::string_view project);

// The symbols of one Rust or Swift file from its text.
std::vector<Symbol> extract_rust(const std::filesystem::path& path, std::string_view project,
                                 const std::filesystem::path& root, std::string_view text);
std::vector<Symbol> extract_swift(const std::filesystem::path& path, std::string_view project,
                                  const std::filesystem::path& root, std::string_view text);

// Declarations found by line patterns, for a file the parser gave no tree.
FileGraph pattern_fallback(const std::filesystem::path& path, std::string_view project,
                           const std::filesystem::path& root, Language language, std::string_view text);

}  // namespace brek::rune
