#pragma once
// The code index store: one SQLite file (rune_index.sqlite3 in the data
// folder) holding every indexed project's symbols, their reference edges and
// one vector per symbol. The handle keeps only the file's path; every
// operation opens a connection of its own, so any thread may use the store.

#include "base/error.h"
#include "base/sqlite.h"
#include "rune/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brek::rune {

// SipHash-1-3 (zero key) over name, natural_name, doc and body, each
// followed by a 0xFF byte, as 16 lower-case hex digits.
std::string symbol_hash(const Symbol& symbol);

// 4 bytes per value, IEEE-754 single precision, little-endian, no header.
std::string floats_to_blob(const std::vector<float>& values);

struct SymbolRow {
    std::string project, file, name, natural_name, doc, body, hash;
    uint32_t line = 0;

    static SymbolRow from_symbol(const Symbol& symbol);
};

struct PendingRow {
    int64_t id = 0;
    std::string project, name, natural_name, doc;

    // "project: name natural_name doc" with every NUL removed.
    std::string embed_text() const;
};

// <data folder>/rune_index.sqlite3
std::filesystem::path default_db_path();

class RuneStore {
public:
    static Result<RuneStore> open_default();
    static Result<RuneStore> open_at(std::filesystem::path path);
    // The default file when it exists, without the folder and schema work of
    // opening: for reads on a hot path (a search) once the store is known.
    static Result<RuneStore> existing_default();

    const std::filesystem::path& path() const { return m_path; }

    Result<sql::Connection> conn() const;
    Result<void> migrate() const;
    // (symbol rows, rows with a vector)
    Result<std::pair<uint64_t, uint64_t>> counts() const;
    Result<bool> is_empty() const;
    Result<void> vacuum() const;
    Result<std::optional<uint32_t>> graph_version() const;
    Result<void> set_graph_version(uint32_t version) const;
    Result<std::optional<double>> last_full_pass() const;
    Result<void> set_last_full_pass(double unix_seconds) const;
    Result<std::map<std::string, std::string>> project_paths() const;
    Result<void> upsert_project_path(const std::string& project, const std::string& path) const;

    // Symbol rows.
    Result<void> replace_file(const std::string& project, const std::string& file,
                              const std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>>& rows) const;
    Result<std::pair<uint64_t, uint64_t>> reconcile_project(const std::string& project,
                                                            const std::vector<SymbolRow>& rows) const;
    Result<std::pair<uint64_t, uint64_t>> drop_files(
        const std::vector<std::pair<std::string, std::string>>& files) const;
    Result<uint64_t> delete_file(const std::string& project, const std::string& file) const;
    Result<uint64_t> delete_project(const std::string& project) const;
    Result<std::vector<int64_t>> ids_for_file(const std::string& project, const std::string& file) const;
    Result<std::vector<int64_t>> ids_for_project(const std::string& project) const;
    Result<std::vector<std::pair<int64_t, Symbol>>> symbols_by_ids(const std::vector<int64_t>& ids) const;
    Result<std::vector<std::tuple<std::string, std::string, uint64_t>>> file_symbol_counts() const;
    Result<std::vector<std::pair<std::string, uint64_t>>> project_symbol_counts() const;

    // Embedding rows.
    Result<std::vector<PendingRow>> pending(uint32_t limit) const;
    Result<uint64_t> pending_count() const;
    Result<void> bump_attempt(int64_t id) const;
    Result<void> set_embedding(int64_t id, const std::vector<float>& values) const;
    Result<void> set_embeddings(const std::vector<std::pair<int64_t, std::vector<float>>>& rows) const;
    Result<uint64_t> embedded_count() const;
    using ChunkCallback =
        std::function<Result<void>(const std::vector<int64_t>& ids, const std::vector<float>& floats)>;
    Result<uint64_t> for_each_embedded_chunk(uint32_t chunk, const ChunkCallback& callback) const;
    Result<std::vector<std::tuple<int64_t, Symbol, std::vector<float>>>> load_embedded_rows() const;
    Result<std::unordered_map<std::string, std::vector<float>>> file_embeddings_by_hash(const std::string& project,
                                                                                        const std::string& file) const;
    Result<std::pair<std::vector<int64_t>, std::vector<float>>> embedded_vectors_for_file(
        const std::string& project, const std::string& file) const;
    Result<uint64_t> clear_embeddings_chunk(uint32_t limit) const;

    // Reference edges. The write_ and remove_ forms leave resolution to the
    // caller; replace_ and delete_ resolve the project afterwards.
    Result<uint64_t> write_file_edges(const std::string& project, const std::string& file,
                                      const std::vector<CodeEdge>& edges) const;
    Result<uint64_t> replace_file_edges(const std::string& project, const std::string& file,
                                        const std::vector<CodeEdge>& edges) const;
    Result<uint64_t> remove_file_edges(const std::string& project, const std::string& file) const;
    Result<uint64_t> delete_file_edges(const std::string& project, const std::string& file) const;
    Result<uint64_t> replace_project_edges(const std::string& project, const std::vector<CodeEdge>& edges) const;
    Result<void> resolve_project_edges(const std::string& project) const;
    Result<std::vector<CodeEdge>> load_graph_edges(const std::optional<std::string>& project) const;
    Result<std::vector<Symbol>> load_graph_symbols(const std::optional<std::string>& project) const;
    Result<uint64_t> edge_count() const;

private:
    explicit RuneStore(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Writes the project's edges of `edges` (others are skipped) on the caller's
// connection or transaction, replacing any edge with the same identity.
Result<uint64_t> insert_edges(sql::Connection& c, const std::string& project, const std::vector<CodeEdge>& edges);

// The part of a name before its last "::", else before its last "."; none
// when it has neither.
std::optional<std::string> graph_parent_name(std::string_view name);

// A written target as resolution looks it up: references, "mut", generic
// arguments and crate/self/super prefixes taken off.
std::string clean_edge_target(std::string_view raw);

namespace detail {
// Blob bytes as consecutive little-endian floats; a trailing remainder is ignored.
std::vector<float> blob_to_floats(const std::vector<uint8_t>& blob);
int64_t now_unix();
}  // namespace detail

}  // namespace brek::rune
