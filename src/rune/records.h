#pragma once
// The records every part of the Rune index passes around: a file's language,
// its symbols (named declarations with their docs and first source lines), the
// directed edges between symbols, and the graphs of one file and of a project.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::rune {

enum class Language { Rust, Swift, Python, JavaScript, TypeScript, Tsx, Go, Java, Ruby, C };

// The value's name as written above ("Rust", "Tsx", ...), for log lines.
std::string_view language_name(Language language);

// The language of a file by its extension, compared case-sensitively; none
// for any other extension, a name without one, or a hidden name like ".rs".
std::optional<Language> detect_language(const std::filesystem::path& path);

// The readable words of an identifier: camel case and "-"/"_" split into
// lowercase words joined by single spaces ("loadFileIndex" -> "load file index").
std::string natural_name(std::string_view text);

struct Symbol {
    std::string name;
    std::string natural_name;
    std::string file;
    uint32_t line = 0;
    std::string project;
    std::string doc;
    std::string body;

    // "project:file:name"; names a symbol in messages and queries, not unique.
    std::string stable_key() const;

    bool operator==(const Symbol&) const = default;
};

struct CodeEdge {
    std::string project;
    std::string source_file;
    std::string source_name;
    uint32_t source_line = 0;
    std::string raw_target;
    std::string relation;
    std::string provenance;
    std::string resolution;
    std::optional<std::string> target_file;
    std::optional<std::string> target_name;
    std::optional<uint32_t> target_line;
    uint32_t evidence_line = 0;

    // An edge of which only the target's text at the place of use is known.
    static CodeEdge unresolved(std::string_view project, std::string_view source_file, uint32_t source_line,
                               std::string_view source_name, std::string_view raw_target, std::string_view relation,
                               uint32_t evidence_line);
    // An edge between two known symbols.
    static CodeEdge resolved(const Symbol& source, const Symbol& target, std::string_view relation,
                             uint32_t evidence_line);

    bool operator==(const CodeEdge&) const = default;
};

struct FileGraph {
    std::vector<Symbol> symbols;
    std::vector<CodeEdge> edges;

    bool empty() const { return symbols.empty() && edges.empty(); }
    bool operator==(const FileGraph&) const = default;
};

struct ProjectGraph {
    std::vector<Symbol> symbols;
    std::vector<CodeEdge> edges;
    uint64_t files_left_out = 0;

    bool operator==(const ProjectGraph&) const = default;
};

void to_json(nlohmann::json& j, const Symbol& s);
void to_json(nlohmann::json& j, const CodeEdge& e);
void to_json(nlohmann::json& j, const FileGraph& g);
void to_json(nlohmann::json& j, const ProjectGraph& g);

// Reads a symbol from its object form or from an array of its values in field
// order; "body" may be missing (empty), every other member is required.
Result<Symbol> symbol_from_json(const nlohmann::json& j);

// The one symbol of `symbols` that a typed reference names: by stable key, else
// by name, else by the last segment of the name; the first tier with a match
// decides. The error is the sentence shown to the caller.
Result<Symbol> resolve_graph_symbol(const std::vector<Symbol>& symbols, std::string_view query,
                                    std::optional<std::string_view> project = std::nullopt);

// The last non-empty piece of a name split at every ":" and "." ("Store::load" -> "load").
std::string_view last_segment(std::string_view name);

}  // namespace brek::rune
