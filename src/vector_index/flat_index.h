#pragma once
// A compact vector index: vectors of one width kept as 8-bit codes with one
// scale each, searched exactly over the allowed ids (or all of them) with
// integer dot products. The sidecar file carries a header (width, count) and
// a checksum, so a truncated or mangled file is refused on load.
//
// Why not a graph index: searches here are nearly always limited to one
// project's symbols, a small share of the index, and a graph walk with such
// a filter loses recall; a flat scan of 8-bit codes over the allowed rows is
// exact but for the quantisation and fast enough at this size. Why 8 bits:
// at 4 bits the neighbours of 256-value vectors reorder too often.

#include "base/error.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brek::vector_index {

// Large code arrays are read row by row in an order set by the allow-list:
// backed by huge pages where the kernel allows, so each row costs no page walk.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t) { std::free(p); }
    bool operator==(const HugePageAllocator&) const { return true; }
};

class FlatIndex {
public:
    static constexpr const char* kBackend = "brek-flat-int8";

    static Result<FlatIndex> create(size_t dim, size_t bit_width);
    static Result<FlatIndex> load(const std::filesystem::path& path);
    Result<void> write(const std::filesystem::path& path) const;

    // Adds (or replaces) one vector per id; floats.size() must be ids.size() × dim.
    Result<void> add(std::span<const float> floats, std::span<const int64_t> ids);
    void remove(int64_t id);
    bool contains(int64_t id) const { return row_of(id).has_value(); }
    // Rebuilds the id lookup after changes.
    void prepare();

    size_t size() const { return m_ids.size(); }
    size_t dim() const { return m_dim; }
    size_t bit_width() const { return m_bit_width; }

    struct Hits {
        std::vector<float> scores;
        std::vector<int64_t> ids;
    };
    // At most k hits, best first; with `allowed`, only those ids (each once).
    Hits search(std::span<const float> query, size_t k, const std::vector<int64_t>* allowed) const;

private:
    FlatIndex(size_t dim, size_t bit_width) : m_dim(dim), m_bit_width(bit_width) {}
    std::optional<uint32_t> row_of(int64_t id) const {
        if (!m_direct.empty()) {
            if (id < 0 || static_cast<uint64_t>(id) >= m_direct.size()) return std::nullopt;
            const uint32_t r = m_direct[static_cast<size_t>(id)];
            return r == 0 ? std::nullopt : std::optional<uint32_t>(r - 1);
        }
        auto it = m_rows.find(id);
        return it == m_rows.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }

    size_t m_dim = 0;
    size_t m_bit_width = 0;
    std::vector<int64_t> m_ids;
    std::vector<float> m_scales;
    std::vector<uint8_t, HugePageAllocator<uint8_t>> m_codes;  // value + 128, m_dim per row
    std::unordered_map<int64_t, uint32_t> m_rows;
    // Dense ids are looked up in a table indexed by id (row + 1, 0 for none).
    std::vector<uint32_t> m_direct;
};

}  // namespace brek::vector_index
