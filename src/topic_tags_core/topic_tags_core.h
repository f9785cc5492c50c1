#pragma once
// Topics: what the user talks about, one of seven fixed topics or none, found
// by a nearest-neighbour vote over a built-in pool of labelled example
// sentences. This part is the pool text, the text preparation, the vote and
// the decision; the stored vectors and the worker live in topic_tags.

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::topic_tags_core {

inline constexpr size_t kTopics = 8;  // seven topics and "none"
inline constexpr std::array<std::string_view, kTopics> kNames{"brek-app", "ml-models", "servers", "career",
                                                              "family",   "money",     "health",  "none"};
inline constexpr std::string_view kPoolVersion = "brek-pool-664x8-v1";
using Scores = std::array<float, kTopics>;

// The built-in pool: "topic<TAB>example" per line.
std::string_view pool_text();

struct Example {
    uint32_t topic = 0;
    std::string text;
};
// "pool line {n} has no tab" or "pool line {n}: unknown class {name}" for a bad line.
Result<std::vector<Example>> parse_pool(std::string_view text);

// Trimmed, a trailing "[stt: …]" note dropped, white space collapsed; none when empty.
std::optional<std::string> clean_line(std::string_view text);
// White space collapsed, the first 300 characters.
std::string context_text(std::string_view text);
// The title collapsed, the body collapsed and cut to 600 characters.
std::pair<std::string, std::string> row_text(std::string_view title, std::string_view body);

float dot(std::span<const float> a, std::span<const float> b);
// The k best pool scores summed per topic.
Scores knn_scores(std::span<const float> query, const std::vector<std::vector<float>>& vectors,
                  std::span<const uint32_t> topics, size_t k);
// The topic's name, or none when "none" outscores the best topic.
std::optional<std::string_view> decide(const Scores& own, const Scores& context);

}  // namespace brek::topic_tags_core
