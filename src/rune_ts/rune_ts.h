#pragma once
// Syntax-tree extraction of the Rune index: one file's text becomes its
// symbols and edges through the tree-sitter grammar of its language. The
// Rust, Swift and table-driven extractors share one per-file pipeline and the
// rules below (relative paths, bodies, docs, symbol lookup, calls, containment,
// ordering). Every walk is iterative and every parse has a time limit, so a
// hostile file costs bounded time and never exhausts the stack. No state is
// kept between calls: files may be extracted on any thread, several at once.

#include "rune/records.h"

#include <tree_sitter/api.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::rune_ts {

using rune::CodeEdge;
using rune::FileGraph;
using rune::Language;
using rune::Symbol;

// Body limits: at most this many lines, and fewer than this many bytes.
inline constexpr size_t kBodyMaxLines = 30;
inline constexpr size_t kBodyMaxBytes = 1500;
// Docs longer than this are cut (at a character boundary) and marked "...".
inline constexpr size_t kDocMaxBytes = 200;
// A parse that takes longer than this counts as a file without a tree.
inline constexpr uint64_t kParseTimeoutMicros = 5'000'000;

// The compiled grammar of a language (TSX for Tsx).
const TSLanguage* grammar(Language language);

// Tests stand a refused grammar in for a language's own; nullptr restores it.
void set_grammar_for_testing(Language language, const TSLanguage* replacement);
// Tests shorten the parse time limit to see a file go without a tree; 0 restores it.
void set_parse_timeout_for_testing(uint64_t micros);

// Per-file extractors: path, project name, project root and the file's text in.
FileGraph extract_rust_graph(const std::filesystem::path& path, std::string_view project,
                             const std::filesystem::path& root, std::string_view text);
FileGraph extract_swift_graph(const std::filesystem::path& path, std::string_view project,
                              const std::filesystem::path& root, std::string_view text);
// Nothing when the parser produced no tree (the caller falls back to patterns).
std::optional<FileGraph> extract_generic_graph(Language language, const std::filesystem::path& path,
                                               std::string_view project, const std::filesystem::path& root,
                                               std::string_view text);

// The path relative to the root, component by component (the whole path when
// it is not under the root), as text with invalid bytes replaced.
std::string relative_file(const std::filesystem::path& path, const std::filesystem::path& root);

// The first lines of a node's source: at most 30 lines and under 1500 bytes.
std::string node_body(TSNode node, std::string_view text);

// The doc cut to 200 bytes: 197 bytes (back to a character start) and "...".
std::string truncate_doc(std::string_view doc);

// Doc pieces gathered upwards from a declaration, put back in source order,
// joined with single spaces and cut to the doc limit.
std::string join_doc(std::vector<std::string> nearest_first);

// The symbol a declaration node made: same file and line, preferring the same
// body. `symbols` must be sorted by line (as every pipeline leaves them).
const Symbol* symbol_for_node(const std::vector<Symbol>& symbols, std::string_view file, TSNode node,
                              std::string_view text);

// The text of the last identifier-like node inside the node, in source order.
std::optional<std::string> collect_identifiers(TSNode node, std::string_view text);

// Appends a "calls" edge from `enclosing` for every call inside the node.
void collect_call_edges(TSNode node, std::string_view text, const Symbol& enclosing, std::vector<CodeEdge>& edges);

// Appends one "contains" edge per symbol whose qualified name has a container among the symbols.
void add_containment_edges(const std::vector<Symbol>& symbols, std::vector<CodeEdge>& edges);

// Sorts symbols by line then name and drops neighbours equal in both.
void sort_symbols(std::vector<Symbol>& symbols);

// Sorts edges and drops neighbours equal in source, target, relation and evidence.
void dedup_edges(std::vector<CodeEdge>& edges);

// Docs as each language's extractor reads them (exposed for their tests).
std::string leading_doc_rust(TSNode node, std::string_view text);
std::string leading_doc_swift(TSNode node, std::string_view text);
std::string clean_python_docstring(std::string_view literal);
// The foreign name of the first `_silgen_name` attribute in the text.
std::optional<std::string> silgen_target(std::string_view text);

}  // namespace brek::rune_ts
