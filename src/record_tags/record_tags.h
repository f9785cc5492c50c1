#pragma once
// Topic tags of memory rows and journal beats: derived from the record's own
// text by a fixed rule table and from the goals it names, stored in a `tags`
// column, filled in for old records, and derived from search queries (a
// question about the next build searches the newest recorded build).

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::record_tags {

struct TagCounts {
    int64_t project_id = 0;
    uint64_t memory_tagged = 0;
    uint64_t memory_seen = 0;
    uint64_t beats_tagged = 0;
    uint64_t beats_seen = 0;
    bool operator==(const TagCounts&) const = default;
};

// Adds `tags` to the memory table and cs_journal where missing; never fails.
void migrate(sql::Connection& conn, const std::string& table);

std::vector<std::string> rule_tags(std::string_view text);
std::vector<int64_t> goal_ids_in(std::string_view text, const std::optional<std::string>& slot_key);
std::vector<std::string> goal_tags_into(sql::Connection& conn, const std::vector<int64_t>& goal_ids);
std::vector<std::string> tags_for(sql::Connection& conn, std::string_view text,
                                  const std::optional<std::string>& slot_key, const std::vector<int64_t>& goal_ids);
bool asks_next_build(std::string_view text);
std::vector<std::string> query_tags(std::string_view query, const std::vector<std::vector<std::string>>& stored);

Result<std::vector<std::string>> tag_memory_row(sql::Connection& conn, const std::string& table, int64_t id);
Result<std::vector<std::string>> tag_beat(sql::Connection& conn, int64_t beat_id, const std::vector<int64_t>& goal_ids);
Result<void> set_memory_tags(sql::Connection& conn, const std::string& table, int64_t id,
                             const std::vector<std::string>& tags);
Result<void> set_beat_tags(sql::Connection& conn, int64_t beat_id, const std::vector<std::string>& tags);

Result<std::vector<TagCounts>> backfill_into(sql::Connection& conn, const std::string& table, bool dry_run);
std::map<int64_t, std::vector<std::string>> memory_tags(sql::Connection& conn, const std::string& table);
Result<std::vector<int64_t>> memory_ids_with_tag(sql::Connection& conn, const std::string& table, std::string_view tag);
Result<std::pair<int64_t, int64_t>> tagged_share(sql::Connection& conn, const std::string& table);

}  // namespace brek::record_tags
