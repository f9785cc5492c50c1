#pragma once
// File changes out of the agents' own transcript lines: apply_patch texts in
// Codex tool calls and edit results in Claude Code lines, each one change of
// one file with its diff. The sweeps store them as "file_change" events; the
// application reads a session's changes summed up per file.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::file_changes {

inline constexpr size_t kMaxDiffBytes = 65536;

struct FileChange {
    std::string path;  // as the agent wrote it; only ever displayed, never opened
    std::string op;    // "add", "update" or "delete"
    std::string diff;
    uint32_t adds = 0;
    uint32_t dels = 0;
    bool truncated = false;

    bool operator==(const FileChange&) const = default;
};

struct FileSummary {
    std::string path;
    std::string op;
    uint32_t adds = 0;
    uint32_t dels = 0;
    uint32_t changes = 0;
    std::string diff;
    double last_ts = 0;
};

FileChange counted(std::string path, std::string op, std::string_view diff);
std::optional<std::string> patch_text(std::string_view text);
std::vector<FileChange> from_apply_patch(std::string_view patch);
std::vector<FileChange> from_codex_line(const nlohmann::json& line);
std::vector<FileChange> from_claude_line(const nlohmann::json& line);
std::string hunk_text(const nlohmann::json& hunk);
std::vector<FileSummary> summarize(const std::vector<std::pair<double, FileChange>>& changes);

// The event payload: members path, op, adds, dels, diff, truncated in that order.
Result<std::string> to_json(const FileChange& change);
std::optional<FileChange> from_json(std::string_view payload);

std::optional<std::string> changes_json(int64_t session_id);
int64_t changed_file_count(int64_t session_id);

}  // namespace brek::file_changes
