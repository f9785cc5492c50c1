#include "vector_index/vector_index.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

namespace brek {
namespace {

using testing::TempHome;
using vector_index::VectorIndex;

std::vector<float> random_unit(std::mt19937& rng, size_t dim = 256) {
    std::normal_distribution<float> n;
    std::vector<float> v(dim);
    float s = 0;
    for (auto& x : v) {
        x = n(rng);
        s += x * x;
    }
    for (auto& x : v) x /= std::sqrt(s);
    return v;
}

struct Data {
    std::vector<int64_t> ids;
    std::vector<float> floats;
    std::vector<std::vector<float>> vectors;
};

Data make_data(size_t n, int64_t first_id = 1, unsigned seed = 7) {
    std::mt19937 rng(seed);
    Data d;
    for (size_t i = 0; i < n; ++i) {
        d.ids.push_back(first_id + int64_t(i));
        d.vectors.push_back(random_unit(rng));
        d.floats.insert(d.floats.end(), d.vectors.back().begin(), d.vectors.back().end());
    }
    return d;
}

class VectorIndexTest : public ::testing::Test {
protected:
    TempHome home;
    VectorIndex index{"rune", "rune.tvim", 256, 4};
};

TEST_F(VectorIndexTest, SearchWithoutAnythingToSearchIsEmptyNotAnError) {
    EXPECT_TRUE(index.search(std::vector<float>(3), 0, std::nullopt)->empty());
    EXPECT_EQ(index.search(std::vector<float>(3), 5, std::nullopt).error().message,
              "rune: query dim 3 does not match index dim 256");
    EXPECT_TRUE(index.search(std::vector<float>(256, 0.1f), 5, std::nullopt)->empty());
    ASSERT_TRUE(index.rebuild({}, {}));
    EXPECT_TRUE(index.search(std::vector<float>(256, 0.1f), 5, std::nullopt)->empty());
}

TEST_F(VectorIndexTest, FindsTheNearestBestFirstWithinTheAllowList) {
    const Data d = make_data(2000);
    ASSERT_TRUE(index.rebuild(d.ids, d.floats));
    auto hits = index.search(d.vectors[10], 3, std::nullopt);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].first, d.ids[10]);
    EXPECT_NEAR((*hits)[0].second, 1.0f, 0.02f);
    EXPECT_GE((*hits)[0].second, (*hits)[1].second);
    EXPECT_GE((*hits)[1].second, (*hits)[2].second);

    // Only allowed ids, each once, unknown ones ignored.
    hits = index.search(d.vectors[10], 10, std::vector<int64_t>{d.ids[3], d.ids[4], d.ids[3], 999'999});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_NE((*hits)[0].first, (*hits)[1].first);
    EXPECT_TRUE(index.search(d.vectors[10], 10, std::vector<int64_t>{999'999})->empty());

    // Exact ranking by float dot products agrees with the quantised one.
    size_t found = 0;
    for (size_t q = 0; q < 50; ++q) {
        std::vector<std::pair<float, int64_t>> exact;
        for (size_t i = 0; i < d.vectors.size(); ++i) {
            float s = 0;
            for (size_t j = 0; j < 256; ++j) s += d.vectors[q * 7][j] * d.vectors[i][j] * (i == q * 7 ? 0 : 1);
            exact.emplace_back(s, d.ids[i]);
        }
        std::sort(exact.rbegin(), exact.rend());
        auto got = index.search(d.vectors[q * 7], 11, std::nullopt);
        for (size_t i = 0; i < 10; ++i)
            for (const auto& [id, score] : *got) found += id == exact[i].second;
    }
    EXPECT_GE(found, 50u * 10u * 95 / 100);
}

TEST_F(VectorIndexTest, LoadsOnlyAFileThatMatchesTheStore) {
    const Data d = make_data(20);
    ASSERT_TRUE(index.rebuild(d.ids, d.floats));
    struct stat st {};
    ASSERT_EQ(::stat(index.path()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    VectorIndex fresh{"rune", "rune.tvim", 256, 4};
    auto r = fresh.ensure_loaded(21);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "rune: stale index (file len=20, dim=256, db len=21, dim=256)");
    EXPECT_FALSE(fresh.is_loaded());
    EXPECT_EQ(*fresh.load_stale(), 20u);
    ASSERT_TRUE(fresh.ensure_loaded(20));
    // Loaded and matching: the file is not read again.
    std::filesystem::remove(*fresh.path());
    EXPECT_TRUE(fresh.ensure_loaded(20));

    VectorIndex other{"rune", "rune.tvim", 256, 4};
    EXPECT_EQ(other.ensure_loaded(20).error().message, "rune: index file not found");
}

TEST_F(VectorIndexTest, DamagedOrForeignSidecarsAreRefused) {
    const Data d = make_data(5);
    ASSERT_TRUE(index.rebuild(d.ids, d.floats));
    const auto file = *index.path();
    const auto size = std::filesystem::file_size(file);

    std::filesystem::resize_file(file, size - 3);
    VectorIndex a{"rune", "rune.tvim", 256, 4};
    auto r = a.ensure_loaded(5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("rune: failed to load index: ")) << r.error().message;
    EXPECT_FALSE(a.load_stale());

    ASSERT_TRUE(index.rebuild(d.ids, d.floats));
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(long(size) - 20);
        f.put('\x55');
    }
    EXPECT_TRUE(a.ensure_loaded(5).error().message.ends_with("checksum mismatch"));

    VectorIndex narrow{"rune", "rune.tvim", 128, 4};
    std::vector<float> small(128, 0.5f);
    ASSERT_TRUE(narrow.rebuild({1}, small));
    EXPECT_EQ(a.load_stale().error().message, "rune: sidecar dim 128 != 256");
    EXPECT_EQ(a.ensure_loaded(1).error().message, "rune: stale index (file len=1, dim=128, db len=1, dim=256)");
}

TEST_F(VectorIndexTest, DeltasApplyInMemoryUntilFlushed) {
    EXPECT_FALSE(*index.apply_delta({}, {1}, std::vector<float>(256)));
    EXPECT_EQ(index.apply_delta({}, {1, 2}, std::vector<float>(511)).error().message,
              "rune: vector buffer len 511 does not match 2 ids x dim 256");
    const Data d = make_data(10);
    ASSERT_TRUE(index.rebuild(d.ids, d.floats));
    const Data changed = make_data(1, d.ids[4], 99);
    ASSERT_TRUE(*index.apply_delta({d.ids[4], d.ids[5]}, changed.ids, changed.floats));
    EXPECT_EQ(*index.len(), 9u);
    auto hits = index.search(changed.vectors[0], 1, std::nullopt);
    EXPECT_EQ((*hits)[0].first, d.ids[4]);

    VectorIndex reader{"rune", "rune.tvim", 256, 4};
    EXPECT_FALSE(reader.ensure_loaded(9));  // the file still has the old 10
    ASSERT_TRUE(index.flush());
    ASSERT_TRUE(reader.ensure_loaded(9));
    EXPECT_EQ((*reader.search(changed.vectors[0], 1, std::nullopt))[0].first, d.ids[4]);
}

TEST_F(VectorIndexTest, StreamingRebuildChecksEveryChunk) {
    const Data d = make_data(6);
    auto n = index.rebuild_streaming([&](const vector_index::AddChunk& add) -> Result<void> {
        BREK_TRY_VOID(add({d.ids.begin(), d.ids.begin() + 4}, {d.floats.begin(), d.floats.begin() + 4 * 256}));
        BREK_TRY_VOID(add({}, {}));
        return add({d.ids.begin() + 4, d.ids.end()}, {d.floats.begin() + 4 * 256, d.floats.end()});
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6u);
    auto bad = index.rebuild_streaming([&](const vector_index::AddChunk& add) { return add({1, 2}, d.floats); });
    EXPECT_EQ(bad.error().message, "rune: chunk len 1536 does not match 2 ids x dim 256");
    EXPECT_EQ(*index.len(), 6u);  // the failed build replaced nothing
}

TEST_F(VectorIndexTest, FreshStatusClearAndFlush) {
    auto s = index.status();
    EXPECT_FALSE(s.in_memory_entries);
    EXPECT_FALSE(s.file_exists);
    ASSERT_TRUE(s.path);
    EXPECT_EQ(std::filesystem::path(*s.path), home.data_dir() / "indexes" / "rune.tvim");
    struct stat st {};
    ASSERT_EQ(::stat((home.data_dir() / "indexes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(s.dim, 256u);
    EXPECT_EQ(s.bit_width, 4u);
    EXPECT_TRUE(index.flush());
    EXPECT_FALSE(std::filesystem::exists(*s.path));
    EXPECT_TRUE(index.clear());
    EXPECT_FALSE(index.is_loaded());
    ASSERT_TRUE(index.rebuild({1}, std::vector<float>(256, 0.1f)));
    EXPECT_TRUE(index.clear());
    EXPECT_FALSE(index.is_loaded());
    EXPECT_FALSE(std::filesystem::exists(*s.path));
}

TEST_F(VectorIndexTest, AWriterKilledMidFlushLeavesAWholeFile) {
    const Data small = make_data(500), big = make_data(3000, 1, 11);
    ASSERT_TRUE(index.rebuild(small.ids, small.floats));
    for (int round = 0; round < 6; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            VectorIndex writer{"rune", "rune.tvim", 256, 4};
            for (;;) {
                (void)writer.rebuild(big.ids, big.floats);
                (void)writer.rebuild(small.ids, small.floats);
            }
        }
        ::usleep(useconds_t(5'000 + round * 7'000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        VectorIndex reader{"rune", "rune.tvim", 256, 4};
        auto n = reader.load_stale();
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_TRUE(*n == 500 || *n == 3000) << *n;
    }
}

}  // namespace
}  // namespace brek
