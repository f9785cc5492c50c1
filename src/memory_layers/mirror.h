#pragma once
// Mirrors: facts that live outside the memory table (the coding agent's own
// memory files, house rules, handover notes, CLAUDE.md files) kept as one
// memory row per item under a source reference, ended when the item goes;
// and the one-time import of the older operator memory as candidates.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::memory_layers {

struct MirrorItem {
    std::string source_ref;
    std::string title;
    std::string body;
    std::string layer;
    std::string kind;
    std::string status;
    double created_at = 0;
    bool operator==(const MirrorItem&) const = default;
};

struct MirrorStats {
    int64_t inserted = 0;
    int64_t updated = 0;
    int64_t retired = 0;
    bool operator==(const MirrorStats&) const = default;
};

struct HandoverFile {
    std::string name;
    std::string text;
    double modified = 0;
};

struct LtmImport {
    int64_t imported = 0;
    int64_t skipped = 0;
    bool operator==(const LtmImport&) const = default;
};

struct MissingEmbedding {
    int64_t id = 0;
    std::string title;
    std::string body;
};

// Reconciles the rows under `prefix` with the items, in one transaction.
Result<MirrorStats> sync_mirror(sql::Connection& conn, const std::string& table, int64_t project_id,
                                std::string_view prefix, const std::vector<MirrorItem>& items, double now);

// Passwords, API keys, one-time codes and private-key blocks.
bool looks_secret(std::string_view text);
std::optional<MirrorItem> automem_item(std::string_view stem, std::string_view text, bool user_project, double modified);
std::optional<MirrorItem> automem_item_with(std::string_view stem, std::string_view text, bool user_project,
                                            bool confirmed, double modified);
std::optional<MirrorItem> house_rule_item(int64_t rule_id, std::string_view text, bool user_project, double created_at);
std::vector<MirrorItem> handover_items(const std::vector<HandoverFile>& files, bool user_project);
std::vector<MirrorItem> claude_md_items(std::string_view scope, std::string_view text, double modified);
std::vector<std::string> split_bullets(std::string_view text);
std::filesystem::path claude_memory_dir(const std::filesystem::path& home, std::string_view project_path);

// Rows with no vector or one of an older version, those without first.
Result<std::vector<MissingEmbedding>> rows_missing_embedding(sql::Connection& conn, const std::string& table,
                                                             int64_t project_id, int64_t limit);
Result<LtmImport> import_ltm(sql::Connection& conn, const std::string& table, int64_t project_id);

}  // namespace brek::memory_layers
