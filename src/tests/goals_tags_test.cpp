#include "goals/tags.h"

#include <gtest/gtest.h>

namespace brek {
namespace {

using Tags = std::vector<std::string>;

TEST(TagNormalisation, OneFormForEveryList) {
    EXPECT_EQ(goals::normalize_tags({"#Voice UI", "build_93", "\u00c4rger", "##x", "  ", "a.b", "#"}),
              (Tags{"voice-ui", "build-93", "x"}));
    EXPECT_EQ(goals::normalize_tags({std::string(25, 'a'), std::string(24, 'b')}), (Tags{std::string(24, 'b')}));
    EXPECT_EQ(goals::normalize_tags({"Voice-UI", "voice ui", " voice__ui "}), (Tags{"voice-ui"}));
    EXPECT_EQ(goals::normalize_tags({"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}),
              (Tags{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}));
}

TEST(TagNormalisation, StoredFormRoundTrips) {
    EXPECT_EQ(goals::split_tags(std::string("a,,b")), (Tags{"a", "b"}));
    EXPECT_EQ(goals::split_tags(std::string(" a")), (Tags{" a"}));  // no trimming
    EXPECT_TRUE(goals::split_tags(std::nullopt).empty());
    EXPECT_EQ(goals::join_tags({"a", "b"}), "a,b");
    EXPECT_EQ(goals::join_tags({}), std::nullopt);
}

}  // namespace
}  // namespace brek
