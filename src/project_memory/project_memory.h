#pragma once
// A project's memory: short entries filed under category and title with the
// vector of their text, kept in the memory table the central-stream switch
// selects (cs_project_memory while the stream is on, else project_memory).
// Entries are stored, read, listed and deleted here; the recall code gets the
// entries that carry vectors, and per-entry anchor sentences with their own.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::project_memory {

inline constexpr size_t kRecallDim = 256;

struct MemoryRow {
    int64_t id = 0;
    int64_t project_id = 0;
    std::string category;
    std::string title;
    std::string body;
    double updated_at = 0;
    double created_at = 0;
};

// The list form of an entry.
struct ManagerMemoryEntry {
    int64_t id = 0;
    int64_t project_id = 0;
    std::string category;
    std::string title;
    std::string body;
    double updated_at = 0;
};

struct Candidate {
    int64_t id = 0;
    std::string category;
    std::string title;
    std::string body;
    double updated_at = 0;
    std::vector<float> embedding;  // always kRecallDim values
};

using AnchorMap = std::map<int64_t, std::vector<std::vector<float>>>;

// "cs_project_memory" while the central stream is on, else "project_memory".
std::string active_table();
Result<void> create_table(sql::Connection& conn);

// Inserts or replaces the entry with that key; its id. The vector is made
// before the shared connection is taken; a failed embedding stores no vector.
Result<int64_t> store(int64_t project_id, const std::string& category, const std::string& title,
                      const std::string& body);
Result<std::optional<MemoryRow>> get(int64_t id);
Result<std::optional<MemoryRow>> get_in(sql::Connection& conn, const std::string& table, int64_t id);
// With a category: latest first. Without: by category, then latest first.
Result<std::vector<ManagerMemoryEntry>> query(int64_t project_id, const std::optional<std::string>& category);
Result<bool> remove(int64_t project_id, const std::string& category, const std::string& title);

// Recall readers never fail: bad statements give empty lists, bad rows are skipped.
std::vector<Candidate> candidates(sql::Connection& conn, int64_t project_id);
std::vector<Candidate> system_candidates(sql::Connection& conn, int64_t project_id, double now);
std::vector<Candidate> read_candidates(sql::Connection& conn, const std::string& statement, int64_t project_id,
                                       std::optional<double> now);
AnchorMap anchors(sql::Connection& conn);

// The anchor sentences of a tool call, or the refusal to show the agent.
std::expected<std::vector<std::string>, std::string> parse_anchors(const nlohmann::json& value);
Result<int64_t> set_anchors_in(sql::Connection& conn, const std::string& table, int64_t memory_id,
                               const std::vector<std::pair<std::string, std::vector<float>>>& anchors, double now);

bool setup_finished(int64_t project_id);
// The project of the top Manager's home folder, in the active id space.
std::optional<int64_t> user_project_id();

std::string embedding_to_blob(const std::vector<float>& vector);
std::vector<float> blob_to_embedding(const std::vector<uint8_t>& blob);

}  // namespace brek::project_memory
