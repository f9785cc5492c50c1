#include "vector_index/flat_index.h"

#include "base/paths.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <queue>

namespace brek::vector_index {
namespace {

constexpr char kMagic[8] = {'B', 'R', 'K', 'V', 'I', 'D', 'X', '1'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 8 + 4 + 4 + 4 + 8;  // magic, version, dim, bit width, count

// A fast 64-bit checksum of the file body (not cryptographic: it tells a
// damaged file from a whole one).
uint64_t checksum(std::string_view bytes) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, bytes.data() + i, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<uint8_t>(bytes[i])) * 0x100000001B3ull;
    return h;
}

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
template <typename T>
T get(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

using DotFn = int32_t (*)(const uint8_t* codes, const int8_t* q, const int16_t* q16, size_t dim);

int32_t dot_scalar(const uint8_t* codes, const int8_t* q, const int16_t*, size_t dim) {
    int32_t s = 0;
    for (size_t i = 0; i < dim; ++i) s += int32_t(codes[i]) * q[i];
    return s;
}

__attribute__((target("avx2"))) int32_t dot_avx2(const uint8_t* codes, const int8_t* q, const int16_t* q16,
                                                 size_t dim) {
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= dim; i += 16) {
        const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q16 + i));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(c, w));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    int32_t total = _mm_cvtsi128_si32(s);
    for (; i < dim; ++i) total += int32_t(codes[i]) * q[i];
    return total;
}

// GCC 12's header for the lane sum trips its own -Wuninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t dot_vnni(const uint8_t* codes, const int8_t* q,
                                                                        const int16_t*, size_t dim) {
    __m512i a = _mm512_setzero_si512(), b = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 128 <= dim; i += 128) {
        a = _mm512_dpbusd_epi32(a, _mm512_loadu_si512(codes + i), _mm512_loadu_si512(q + i));
        b = _mm512_dpbusd_epi32(b, _mm512_loadu_si512(codes + i + 64), _mm512_loadu_si512(q + i + 64));
    }
    for (; i + 64 <= dim; i += 64) a = _mm512_dpbusd_epi32(a, _mm512_loadu_si512(codes + i), _mm512_loadu_si512(q + i));
    int32_t total = _mm512_reduce_add_epi32(_mm512_add_epi32(a, b));
    for (; i < dim; ++i) total += int32_t(codes[i]) * q[i];
    return total;
}
#pragma GCC diagnostic pop

DotFn pick_dot() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw")) return dot_vnni;
    if (__builtin_cpu_supports("avx2")) return dot_avx2;
    return dot_scalar;
}

const DotFn g_dot = pick_dot();

}  // namespace

template <typename T>
T* HugePageAllocator<T>::allocate(size_t n) {
    constexpr size_t kHuge = 2u << 20;
    const size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
        if (void* p = std::malloc(bytes ? bytes : 1)) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(p);
}
template struct HugePageAllocator<uint8_t>;

Result<FlatIndex> FlatIndex::create(size_t dim, size_t bit_width) {
    if (dim == 0) return fail("width must be positive");
    if (bit_width == 0 || bit_width > 8) return fail("bit width " + std::to_string(bit_width) + " out of range 1..8");
    return FlatIndex(dim, bit_width);
}

Result<void> FlatIndex::add(std::span<const float> floats, std::span<const int64_t> ids) {
    if (floats.size() != ids.size() * m_dim)
        return fail("buffer of " + std::to_string(floats.size()) + " values for " + std::to_string(ids.size()) +
                    " ids of width " + std::to_string(m_dim));
    for (size_t k = 0; k < ids.size(); ++k) {
        const float* v = floats.data() + k * m_dim;
        float peak = 0;
        for (size_t i = 0; i < m_dim; ++i) {
            if (!std::isfinite(v[i])) return fail("vector for id " + std::to_string(ids[k]) + " is not finite");
            peak = std::max(peak, std::fabs(v[i]));
        }
        const float scale = peak > 0 ? peak / 127.0f : 1.0f;
        remove(ids[k]);
        const auto row = static_cast<uint32_t>(m_ids.size());
        m_ids.push_back(ids[k]);
        m_scales.push_back(scale);
        for (size_t i = 0; i < m_dim; ++i) m_codes.push_back(static_cast<uint8_t>(std::lround(v[i] / scale) + 128));
        m_rows[ids[k]] = row;
        m_direct.clear();
    }
    return {};
}

void FlatIndex::remove(int64_t id) {
    auto it = m_rows.find(id);
    if (it == m_rows.end()) return;
    const uint32_t row = it->second;
    const uint32_t last = static_cast<uint32_t>(m_ids.size() - 1);
    m_rows.erase(it);
    if (row != last) {
        m_ids[row] = m_ids[last];
        m_scales[row] = m_scales[last];
        std::memcpy(m_codes.data() + size_t(row) * m_dim, m_codes.data() + size_t(last) * m_dim, m_dim);
        m_rows[m_ids[row]] = row;
    }
    m_ids.pop_back();
    m_scales.pop_back();
    m_codes.resize(m_ids.size() * m_dim);
    m_direct.clear();
}

void FlatIndex::prepare() {
    m_direct.clear();
    if (m_ids.empty()) return;
    const auto [lo, hi] = std::minmax_element(m_ids.begin(), m_ids.end());
    // Row ids of a SQLite table are dense: index them directly when the table
    // stays within a few times the entry count.
    if (*lo < 0 || static_cast<uint64_t>(*hi) >= 4 * m_ids.size() + 4096) return;
    m_direct.assign(static_cast<size_t>(*hi) + 1, 0);
    for (size_t r = 0; r < m_ids.size(); ++r) m_direct[static_cast<size_t>(m_ids[r])] = static_cast<uint32_t>(r + 1);
}

FlatIndex::Hits FlatIndex::search(std::span<const float> query, size_t k, const std::vector<int64_t>* allowed) const {
    Hits hits;
    if (k == 0 || m_ids.empty() || query.size() != m_dim) return hits;
    float peak = 0;
    for (float x : query) peak = std::max(peak, std::isfinite(x) ? std::fabs(x) : 0.0f);
    const float qscale = peak > 0 ? peak / 127.0f : 1.0f;
    std::vector<int8_t> q(m_dim);
    std::vector<int16_t> q16(m_dim);
    int32_t qsum = 0;
    for (size_t i = 0; i < m_dim; ++i) {
        const float x = std::isfinite(query[i]) ? query[i] : 0.0f;
        q[i] = static_cast<int8_t>(std::clamp<long>(std::lround(x / qscale), -127, 127));
        q16[i] = q[i];
        qsum += q[i];
    }
    using Entry = std::pair<float, int64_t>;
    auto worse = [](const Entry& a, const Entry& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> top(worse);
    auto consider = [&](uint32_t row) {
        const int32_t d = g_dot(m_codes.data() + size_t(row) * m_dim, q.data(), q16.data(), m_dim) - 128 * qsum;
        const float score = static_cast<float>(d) * m_scales[row] * qscale;
        if (top.size() < k) {
            top.emplace(score, m_ids[row]);
        } else if (score > top.top().first) {
            top.pop();
            top.emplace(score, m_ids[row]);
        }
    };
    const uint8_t* codes = m_codes.data();
    auto prefetch = [&](uint32_t row) {
        const auto* p = reinterpret_cast<const char*>(codes + size_t(row) * m_dim);
        for (size_t off = 0; off < m_dim; off += 64) __builtin_prefetch(p + off);
    };
    if (allowed) {
        // Allowed rows are marked in a bitmap and then visited in row order:
        // each row once, and memory read front to back with prefetching.
        std::vector<uint64_t> marks((m_ids.size() + 63) / 64, 0);
        for (int64_t id : *allowed)
            if (const auto row = row_of(id)) marks[*row / 64] |= uint64_t(1) << (*row % 64);
        constexpr size_t kAhead = 16;
        uint32_t pending[kAhead];
        size_t head = 0, queued = 0;
        for (size_t w = 0; w < marks.size(); ++w) {
            for (uint64_t bits = marks[w]; bits; bits &= bits - 1) {
                const auto row = static_cast<uint32_t>(w * 64 + size_t(std::countr_zero(bits)));
                prefetch(row);
                if (queued == kAhead) {
                    consider(pending[head]);
                    pending[head] = row;
                    head = (head + 1) % kAhead;
                } else {
                    pending[queued++] = row;
                }
            }
        }
        for (size_t i = 0; i < queued; ++i) consider(pending[(head + i) % kAhead]);
    } else {
        for (uint32_t row = 0; row < m_ids.size(); ++row) {
            if (row + 8 < m_ids.size()) prefetch(row + 8);
            consider(row);
        }
    }
    hits.scores.resize(top.size());
    hits.ids.resize(top.size());
    for (size_t i = top.size(); i-- > 0;) {
        hits.scores[i] = top.top().first;
        hits.ids[i] = top.top().second;
        top.pop();
    }
    return hits;
}

Result<void> FlatIndex::write(const std::filesystem::path& path) const {
    std::string out;
    out.reserve(kHeader + m_ids.size() * (12 + m_dim) + 8);
    out.append(kMagic, 8);
    put<uint32_t>(out, kVersion);
    put<uint32_t>(out, static_cast<uint32_t>(m_dim));
    put<uint32_t>(out, static_cast<uint32_t>(m_bit_width));
    put<uint64_t>(out, m_ids.size());
    for (int64_t id : m_ids) put<int64_t>(out, id);
    for (float s : m_scales) put<float>(out, s);
    out.append(reinterpret_cast<const char*>(m_codes.data()), m_codes.size());
    put<uint64_t>(out, checksum(out));
    // Written beside and renamed into place: a reader, or a load after a
    // crash, sees the old file or the new one.
    return paths::write_atomic(path, out, 0600);
}

Result<FlatIndex> FlatIndex::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < kHeader + 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) return fail("not an index file");
    if (get<uint32_t>(bytes.data() + 8) != kVersion) return fail("unsupported index file version");
    const size_t dim = get<uint32_t>(bytes.data() + 12);
    const size_t bit_width = get<uint32_t>(bytes.data() + 16);
    const uint64_t count = get<uint64_t>(bytes.data() + 20);
    if (dim == 0 || bit_width == 0 || bit_width > 8) return fail("index file header is damaged");
    const uint64_t per_row = 12 + dim;
    if (count > (bytes.size() - kHeader) / per_row || kHeader + count * per_row + 8 != bytes.size())
        return fail("index file is truncated or overlong");
    const std::string_view body(bytes.data(), bytes.size() - 8);
    if (checksum(body) != get<uint64_t>(bytes.data() + body.size())) return fail("index file checksum mismatch");
    FlatIndex index(dim, bit_width);
    const char* p = bytes.data() + kHeader;
    index.m_ids.resize(count);
    index.m_scales.resize(count);
    index.m_codes.resize(count * dim);
    std::memcpy(index.m_ids.data(), p, count * 8);
    std::memcpy(index.m_scales.data(), p + count * 8, count * 4);
    std::memcpy(index.m_codes.data(), p + count * 12, count * dim);
    index.m_rows.reserve(count);
    for (size_t r = 0; r < count; ++r) {
        if (!index.m_rows.emplace(index.m_ids[r], static_cast<uint32_t>(r)).second)
            return fail("index file repeats id " + std::to_string(index.m_ids[r]));
    }
    return index;
}

}  // namespace brek::vector_index
