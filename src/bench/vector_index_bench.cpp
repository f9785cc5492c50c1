// Recall@10 and queries per second of the vector index on 100,000 random
// 256-value unit vectors, each query limited to a random 10% allow-list,
// beside exact float search over the same allow-list in the same run.
// Goals: recall@10 >= 0.95 and >= 10,000 queries/s on one core.

#include "vector_index/vector_index.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

using namespace brek;

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
    const size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2'000;
    const size_t allow_percent = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
    const size_t dim = 256, k = 10;
    char tmpl[] = "/tmp/brek-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("XDG_DATA_HOME", tmpl, 1);

    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::vector<float> floats(n * dim);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
        ids[i] = int64_t(i + 1);
        float s = 0;
        for (size_t j = 0; j < dim; ++j) {
            floats[i * dim + j] = normal(rng);
            s += floats[i * dim + j] * floats[i * dim + j];
        }
        for (size_t j = 0; j < dim; ++j) floats[i * dim + j] /= std::sqrt(s);
    }
    vector_index::VectorIndex index("bench", "bench.tvim", uint32_t(dim), 4);
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = index.rebuild(ids, floats); !r) {
        std::fprintf(stderr, "rebuild: %s\n", r.error().message.c_str());
        return 1;
    }
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::vector<std::vector<float>> qs(queries, std::vector<float>(dim));
    std::vector<std::optional<std::vector<int64_t>>> allow(queries);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    for (size_t q = 0; q < queries; ++q) {
        float s = 0;
        for (auto& x : qs[q]) {
            x = normal(rng);
            s += x * x;
        }
        for (auto& x : qs[q]) x /= std::sqrt(s);
        std::vector<int64_t> list(ids);
        std::shuffle(list.begin(), list.end(), rng);
        list.resize(n * allow_percent / 100);
        allow[q] = std::move(list);
    }

    // Exact: float dot products over the allow-list.
    std::vector<std::vector<int64_t>> truth(queries);
    t0 = std::chrono::steady_clock::now();
    for (size_t q = 0; q < queries; ++q) {
        std::vector<std::pair<float, int64_t>> scored;
        scored.reserve(allow[q]->size());
        for (int64_t id : *allow[q]) {
            const float* v = floats.data() + size_t(id - 1) * dim;
            float s = 0;
            for (size_t j = 0; j < dim; ++j) s += v[j] * qs[q][j];
            scored.emplace_back(s, id);
        }
        std::partial_sort(scored.begin(), scored.begin() + long(k), scored.end(),
                          [](auto& a, auto& b) { return a.first > b.first; });
        for (size_t i = 0; i < k; ++i) truth[q].push_back(scored[i].second);
    }
    const double exact_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    size_t found = 0;
    t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<std::pair<int64_t, float>>> got(queries);
    for (size_t q = 0; q < queries; ++q) got[q] = *index.search(qs[q], k, allow[q]);
    const double index_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (size_t q = 0; q < queries; ++q)
        for (const auto& [id, score] : got[q]) found += std::count(truth[q].begin(), truth[q].end(), id);

    const double recall = double(found) / double(queries * k);
    const double qps = double(queries) / index_s, exact_qps = double(queries) / exact_s;
    std::printf("vector index (%s): %zu vectors of %zu, allow-list %zu, %zu queries, built in %.2f s\n",
                index.status().backend.c_str(), n, dim, n * allow_percent / 100, queries, build_s);
    std::printf("recall@10            %.4f   (goal >= 0.95)\n", recall);
    std::printf("index queries/s      %.0f   (goal >= 10000, one core)\n", qps);
    std::printf("exact queries/s      %.0f\n", exact_qps);
    std::printf("speed ratio          %.2fx exact float search\n", qps / exact_qps);
    std::filesystem::remove_all(tmpl);
    return 0;
}
