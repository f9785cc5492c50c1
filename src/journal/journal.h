#pragma once
// A project's journal: an append-only list of beats in cs_journal, each a
// headline with an optional body, a tag naming its type and typed fields for
// the seven beat types. Writes are validated and may supersede an earlier beat
// of the same project; reads give entries per project (with its siblings) and
// display-ready beats across all projects.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::journal {

struct Extra {
    std::optional<nlohmann::json> fields;
    std::vector<int64_t> goal_ids;
    std::optional<int64_t> session_id;
    std::optional<int64_t> supersedes;
    std::optional<std::string> commits;
};

struct JournalEntry {
    int64_t id = 0;
    int64_t project_id = 0;
    std::optional<std::string> author;
    std::string headline;
    std::optional<std::string> body;
    std::optional<std::string> tag;
    std::optional<std::string> links;
    double created_at = 0;
    std::optional<std::string> fields;
    std::optional<std::string> goal_ids;
    std::optional<int64_t> session_id;
    std::optional<int64_t> supersedes;
    std::optional<std::string> commits;
};
// Keys in their documented order.
nlohmann::ordered_json to_json(const JournalEntry& entry);

struct JournalBeat {
    int64_t id = 0;
    int64_t project_id = 0;
    std::string project;
    std::string path;
    std::string author;
    std::string headline;
    std::string body;
    std::string tag;
    std::string links;
    double created_at = 0;
    std::string fields;
    std::string goal_ids;
    std::optional<int64_t> supersedes;
    std::optional<int64_t> superseded_by;
    std::string commits;
};
nlohmann::ordered_json to_json(const JournalBeat& beat);

// Nothing when the beat may be written, else the refusal.
std::optional<std::string> validate(const std::optional<std::string>& tag, const std::optional<nlohmann::json>& fields);
std::string field_text(const nlohmann::json& value);

using Text = std::optional<std::string>;
Result<int64_t> append_into(sql::Connection& conn, int64_t project_id, const Text& author, const std::string& headline,
                            const Text& body, const Text& tag, const Text& links);
Result<int64_t> append_typed_into(sql::Connection& conn, int64_t project_id, const Text& author,
                                  const std::string& headline, const Text& body, const Text& tag, const Text& links,
                                  const Extra& extra);
Result<int64_t> append_typed(int64_t project_id, const Text& author, const std::string& headline, const Text& body,
                             const Text& tag, const Text& links, const Extra& extra);
Result<int64_t> append(int64_t project_id, const Text& author, const std::string& headline, const Text& body,
                       const Text& tag, const Text& links);

// Gives the Manager handover its beat writer (installed when the journal is linked).
void install_handover_beats();

Result<std::optional<int64_t>> superseded_by_into(sql::Connection& conn, int64_t id);
Result<std::optional<JournalEntry>> get_into(sql::Connection& conn, int64_t id);
Result<std::optional<JournalEntry>> get(int64_t id);
// The project's and its siblings' entries, newest first; limit 0 means all.
Result<std::vector<JournalEntry>> list_into(sql::Connection& conn, int64_t project_id, size_t limit);
Result<std::vector<JournalEntry>> list(int64_t project_id, size_t limit);
Result<std::vector<JournalBeat>> list_all_into(sql::Connection& conn);
Result<std::vector<JournalBeat>> list_all();

JournalEntry map_entry_at(const sql::Statement& row, int first);
JournalEntry map_entry(const sql::Statement& row);

std::string display_body(const std::string& tag, const Text& fields, const Text& goal_ids,
                         std::optional<int64_t> supersedes, std::optional<int64_t> superseded_by, const Text& commits,
                         const Text& body);
std::string fields_markdown(std::string_view tag, const Text& fields);

std::optional<int64_t> project_id_for_path(std::string_view path);

// The project followed by the projects of the same repository root, ascending.
std::vector<int64_t> siblings_into(sql::Connection& conn, int64_t project_id);
std::string in_list(const std::vector<int64_t>& ids);

}  // namespace brek::journal
