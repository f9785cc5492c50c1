#include "vector_index/vector_index.h"

#include "base/log.h"
#include "base/paths.h"
#include "vector_index/flat_index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace brek::vector_index {
namespace {

constexpr const char* kTarget = "brek_core::vector_index";

}  // namespace

Result<std::filesystem::path> index_dir() {
    auto base = paths::app_support_dir();
    if (!base) return std::unexpected(base.error());
    const auto dir = *base / "indexes";
    BREK_TRY_VOID(paths::ensure_private_dir(dir));
    return dir;
}

VectorIndex::VectorIndex(std::string label, std::string file_name, uint32_t dim, uint32_t bit_width)
    : m_label(std::move(label)), m_file_name(std::move(file_name)), m_dim(dim), m_bit_width(bit_width) {}

VectorIndex::~VectorIndex() = default;

Result<std::filesystem::path> VectorIndex::path() const {
    auto dir = index_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / m_file_name;
}

Result<std::unique_ptr<FlatIndex>> VectorIndex::read_file(const std::filesystem::path& file) const {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(m_label + ": index file not found");
    auto loaded = FlatIndex::load(file);
    if (!loaded) return fail(m_label + ": failed to load index: " + loaded.error().message);
    return std::make_unique<FlatIndex>(std::move(*loaded));
}

Result<void> VectorIndex::ensure_loaded(uint64_t expected) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state && m_state->size() == expected && m_state->dim() == m_dim) return {};
    }
    const auto file = BREK_TRY(path());
    auto index = BREK_TRY(read_file(file));
    if (index->size() != expected || index->dim() != m_dim)
        return fail(m_label + ": stale index (file len=" + std::to_string(index->size()) +
                    ", dim=" + std::to_string(index->dim()) + ", db len=" + std::to_string(expected) +
                    ", dim=" + std::to_string(m_dim) + ")");
    index->prepare();
    std::lock_guard lock(m_mutex);
    m_state = std::move(index);
    return {};
}

Result<uint64_t> VectorIndex::load_stale() {
    const auto file = BREK_TRY(path());
    auto index = BREK_TRY(read_file(file));
    if (index->dim() != m_dim)
        return fail(m_label + ": sidecar dim " + std::to_string(index->dim()) + " != " + std::to_string(m_dim));
    index->prepare();
    const uint64_t n = index->size();
    std::lock_guard lock(m_mutex);
    m_state = std::move(index);
    return n;
}

Result<bool> VectorIndex::apply_delta(const std::vector<int64_t>& removed, const std::vector<int64_t>& ids,
                                      const std::vector<float>& floats) {
    if (floats.size() != ids.size() * m_dim)
        return fail(m_label + ": vector buffer len " + std::to_string(floats.size()) + " does not match " +
                    std::to_string(ids.size()) + " ids x dim " + std::to_string(m_dim));
    std::lock_guard lock(m_mutex);
    if (!m_state) return false;
    for (int64_t id : removed) m_state->remove(id);
    for (int64_t id : ids) m_state->remove(id);
    if (!ids.empty()) {
        if (auto r = m_state->add(floats, ids); !r) {
            m_state->prepare();
            return fail(m_label + ": add vectors failed: " + r.error().message);
        }
    }
    m_state->prepare();
    return true;
}

Result<void> VectorIndex::rebuild(const std::vector<int64_t>& ids, const std::vector<float>& floats) {
    if (floats.size() != ids.size() * m_dim)
        return fail(m_label + ": vector buffer len " + std::to_string(floats.size()) + " does not match " +
                    std::to_string(ids.size()) + " ids x dim " + std::to_string(m_dim));
    auto created = FlatIndex::create(m_dim, m_bit_width);
    if (!created) return fail(m_label + ": failed to create index: " + created.error().message);
    auto index = std::make_unique<FlatIndex>(std::move(*created));
    if (!ids.empty()) {
        if (auto r = index->add(floats, ids); !r) return fail(m_label + ": add vectors failed: " + r.error().message);
    }
    index->prepare();
    const auto file = BREK_TRY(path());
    if (auto r = index->write(file); !r) return fail(m_label + ": failed to write index: " + r.error().message);
    {
        std::lock_guard lock(m_mutex);
        m_state = std::move(index);
    }
    log::info(kTarget, "{}: rebuilt vector index with {} entries", m_label, ids.size());
    return {};
}

Result<uint64_t> VectorIndex::rebuild_streaming(const Producer& producer) {
    auto created = FlatIndex::create(m_dim, m_bit_width);
    if (!created) return fail(m_label + ": failed to create index: " + created.error().message);
    auto index = std::make_unique<FlatIndex>(std::move(*created));
    const AddChunk add = [&](const std::vector<int64_t>& ids, const std::vector<float>& floats) -> Result<void> {
        if (floats.size() != ids.size() * m_dim)
            return fail(m_label + ": chunk len " + std::to_string(floats.size()) + " does not match " +
                        std::to_string(ids.size()) + " ids x dim " + std::to_string(m_dim));
        if (ids.empty()) return {};
        if (auto r = index->add(floats, ids); !r) return fail(m_label + ": add vectors failed: " + r.error().message);
        return {};
    };
    BREK_TRY_VOID(producer(add));
    index->prepare();
    const uint64_t n = index->size();
    const auto file = BREK_TRY(path());
    if (auto r = index->write(file); !r) return fail(m_label + ": failed to write index: " + r.error().message);
    {
        std::lock_guard lock(m_mutex);
        m_state = std::move(index);
    }
    log::info(kTarget, "{}: rebuilt vector index by streaming with {} entries", m_label, n);
    return n;
}

Result<std::vector<std::pair<int64_t, float>>> VectorIndex::search(const std::vector<float>& query, size_t k,
                                                                   const std::optional<std::vector<int64_t>>& allowed) {
    std::vector<std::pair<int64_t, float>> out;
    if (k == 0) return out;
    if (query.size() != m_dim)
        return fail(m_label + ": query dim " + std::to_string(query.size()) + " does not match index dim " +
                    std::to_string(m_dim));
    std::lock_guard lock(m_mutex);
    if (!m_state || m_state->size() == 0) return out;
    // Ids the index does not hold are passed over inside the search itself.
    const auto hits = m_state->search(query, k, allowed ? &*allowed : nullptr);
    out.reserve(hits.ids.size());
    for (size_t i = 0; i < hits.ids.size(); ++i) out.emplace_back(hits.ids[i], hits.scores[i]);
    return out;
}

VectorIndexStatus VectorIndex::status() {
    VectorIndexStatus s;
    const auto file = path();
    if (file) s.path = file->string();
    {
        std::lock_guard lock(m_mutex);
        if (m_state) s.in_memory_entries = m_state->size();
    }
    struct stat st {};
    s.file_exists = file && ::stat(file->c_str(), &st) == 0;
    s.backend = FlatIndex::kBackend;
    s.bit_width = m_bit_width;
    s.dim = m_dim;
    return s;
}

Result<void> VectorIndex::flush() {
    std::lock_guard lock(m_mutex);
    if (!m_state) return {};
    const auto file = BREK_TRY(path());
    if (auto r = m_state->write(file); !r) return fail(m_label + ": failed to write index: " + r.error().message);
    return {};
}

Result<void> VectorIndex::clear() {
    std::lock_guard lock(m_mutex);
    m_state.reset();
    const auto file = BREK_TRY(path());
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail(m_label + ": remove " + file.string() + ": " + std::strerror(errno));
    return {};
}

std::optional<uint64_t> VectorIndex::len() {
    std::lock_guard lock(m_mutex);
    if (!m_state) return std::nullopt;
    return m_state->size();
}

bool VectorIndex::is_loaded() {
    std::lock_guard lock(m_mutex);
    return m_state != nullptr;
}

VectorIndex& rune_vectors() {
    static VectorIndex instance("rune", "rune.tvim", 256, 4);
    return instance;
}

VectorIndex& research_vectors() {
    static VectorIndex instance("research", "research_cache.tvim", 256, 4);
    return instance;
}

}  // namespace brek::vector_index
