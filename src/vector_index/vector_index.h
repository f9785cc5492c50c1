#pragma once
// An on-disk vector index beside a SQLite store that holds the same vectors
// as its record of truth. Searched in memory, saved as a sidecar file, and
// checked against the store (entry count and width) when it is loaded.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::vector_index {

class FlatIndex;

struct VectorIndexStatus {
    std::optional<uint64_t> in_memory_entries;
    std::optional<std::string> path;
    std::string backend;
    uint32_t bit_width = 0;
    uint32_t dim = 0;
    bool file_exists = false;
};

// Hands a chunk of ids and their floats (ids × dim) to the index being built.
using AddChunk = std::function<Result<void>(const std::vector<int64_t>& ids, const std::vector<float>& floats)>;
using Producer = std::function<Result<void>(const AddChunk& add)>;

class VectorIndex {
public:
    VectorIndex(std::string label, std::string file_name, uint32_t dim, uint32_t bit_width);
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    const std::string& label() const { return m_label; }
    uint32_t dim() const { return m_dim; }

    Result<std::filesystem::path> path() const;
    Result<void> ensure_loaded(uint64_t expected);
    Result<uint64_t> load_stale();
    Result<bool> apply_delta(const std::vector<int64_t>& removed, const std::vector<int64_t>& ids,
                             const std::vector<float>& floats);
    Result<void> rebuild(const std::vector<int64_t>& ids, const std::vector<float>& floats);
    Result<uint64_t> rebuild_streaming(const Producer& producer);
    Result<std::vector<std::pair<int64_t, float>>> search(const std::vector<float>& query, size_t k,
                                                          const std::optional<std::vector<int64_t>>& allowed);
    VectorIndexStatus status();
    Result<void> flush();
    Result<void> clear();
    std::optional<uint64_t> len();
    bool is_loaded();

private:
    Result<std::unique_ptr<FlatIndex>> read_file(const std::filesystem::path& file) const;

    const std::string m_label;
    const std::string m_file_name;
    const uint32_t m_dim;
    const uint32_t m_bit_width;
    std::mutex m_mutex;
    std::unique_ptr<FlatIndex> m_state;
};

// The index folder: <data folder>/indexes (0700).
Result<std::filesystem::path> index_dir();

// The two process-wide instances.
VectorIndex& rune_vectors();      // "rune", rune.tvim, 256, 4 bits
VectorIndex& research_vectors();  // "research", research_cache.tvim, 256, 4 bits

}  // namespace brek::vector_index
