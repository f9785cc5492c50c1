#include "web_vectors/web_vectors.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace brek {
namespace {

using testing::TempHome;

std::vector<float> vec(float first) {
    std::vector<float> v(256, 0.0f);
    v[0] = first;
    return v;
}

TEST(WebVectors, VectorIdIsStableAndSeesEveryByte) {
    EXPECT_EQ(web_vectors::vec_id("hello"), "f7b58addd057b955");
    EXPECT_NE(web_vectors::vec_id("hello"), web_vectors::vec_id("hello\n"));
}

TEST(WebVectors, FirstStoreMakesAPrivateFileAndLoadWithoutItLeavesNone) {
    TempHome home;
    const auto path = home.data_dir() / "web-agent" / "vectors.db";
    EXPECT_TRUE(web_vectors::load({"a"}).empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    web_vectors::store({{"a", vec(1)}});
    ASSERT_TRUE(std::filesystem::exists(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(web_vectors::load({"a", "b"}).at("a"), vec(1));
}

TEST(WebVectors, StoringTwiceKeepsTheFirstAndOtherWidthsAreNeverRead) {
    TempHome home;
    const auto db = home.path() / "v.db";
    ::setenv("BREK_WEB_VECTORS_DB", db.c_str(), 1);
    web_vectors::store({{"a", vec(1)}});
    web_vectors::store({{"a", vec(2)}, {"b", vec(3)}});
    web_vectors::store({{"narrow", std::vector<float>(255, 1.0f)}});
    const auto got = web_vectors::load({"a", "b", "narrow"});
    ::unsetenv("BREK_WEB_VECTORS_DB");
    EXPECT_EQ(got.at("a"), vec(1));
    EXPECT_EQ(got.at("b"), vec(3));
    EXPECT_FALSE(got.contains("narrow"));
}

TEST(WebVectors, ManyTextsAreReadInChunks) {
    TempHome home;
    std::vector<std::pair<std::string, std::vector<float>>> pairs;
    std::vector<std::string> texts;
    for (int i = 0; i < 1200; ++i) {
        texts.push_back("t" + std::to_string(i));
        pairs.emplace_back(texts.back(), vec(float(i)));
    }
    web_vectors::store(pairs);
    const auto got = web_vectors::load(texts);
    ASSERT_EQ(got.size(), 1200u);
    EXPECT_EQ(got.at("t1199"), vec(1199));
}

}  // namespace
}  // namespace brek
