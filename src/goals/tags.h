#pragma once
// Topic tags of goals, memory rows and journal beats: one normalisation for
// every list that is stored or compared, and the stored form read back.

#include <optional>
#include <string>
#include <vector>

namespace brek::goals {

inline constexpr size_t kMaxTags = 8;
inline constexpr size_t kMaxTagBytes = 24;

// Each tag trimmed, leading "#" removed, lower-cased, its words joined by "-";
// kept when it is 1 to 24 bytes of a-z, 0-9 and "-" and not a repeat; the
// first eight kept.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// The stored form ("a,b", NULL for none) back into tags; empty pieces dropped.
std::vector<std::string> split_tags(const std::optional<std::string>& stored);

// The stored form of a normalised list: joined by ",", nothing when empty.
std::optional<std::string> join_tags(const std::vector<std::string>& tags);

}  // namespace brek::goals
