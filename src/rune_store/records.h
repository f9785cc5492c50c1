#pragma once
// The two code index records the store reads and writes. These mirror the
// records of the extraction module field for field and stand in for them
// until both are built together; the store uses nothing else of them.

#include <cstdint>
#include <optional>
#include <string>

namespace brek::rune {

struct Symbol {
    std::string name;
    std::string natural_name;
    std::string file;
    uint32_t line = 0;
    std::string project;
    std::string doc;
    std::string body;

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

    bool operator==(const CodeEdge&) const = default;
};

}  // namespace brek::rune
