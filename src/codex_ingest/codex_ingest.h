#pragma once
// Codex sessions: finding the rollout file of a session row (and keeping the
// row bound to the rollout its running Codex process has open), and reading
// what Codex appended to it into the central stream, here and on other
// machines.

#include "base/error.h"
#include "base/sqlite.h"
#include "central_stream/turns.h"
#include "codex_ingest/lines.h"
#include "tmux/machine.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::codex_ingest {

// The most of a rollout's first line looked at.
inline constexpr size_t kFirstLineLimit = 1048576;
inline constexpr double kRecentRollout = 43200;  // 12 hours

struct SessionMeta {
    std::string id;
    std::string cwd;
};
struct Rollout {
    std::filesystem::path path;
    std::string id;
    std::string cwd;
};

std::optional<std::filesystem::path> sessions_dir();
std::optional<std::string> read_first_line(const std::filesystem::path& path);
std::optional<SessionMeta> parse_session_meta(std::string_view line);
std::string canon(std::string_view path);
bool path_matches(std::string_view cwd, std::string_view project);
std::optional<Rollout> session_rollout(std::string_view project, const std::optional<std::string>& known_id);
std::optional<std::filesystem::path> codex_rollout_for_session(int64_t session_id);
std::optional<std::string> live_rollout_id(const std::string& tmux_name, std::string_view project);
void bind_live_rollout(int64_t session_id, const std::string& tmux_name, std::string_view project,
                       const std::optional<std::string>& current_id);

struct CodexBatch {
    std::vector<central_stream::NewRow> rows;
    std::optional<std::string> turn_end;
    std::optional<std::string> failure;
    int64_t seq = 0;
    uint64_t line = 0;
    int added = 0;
};

// The batch's lines (nothing for a line that is not JSON) into one transaction.
std::optional<CodexBatch> store_lines(sql::Connection& conn, int64_t cs_session_id, const std::string& tmux_name,
                                      const std::string& machine_id, const std::string& rollout_id,
                                      const std::vector<std::optional<nlohmann::json>>& lines, int64_t seq,
                                      uint64_t line);
// Every line of a batch, empty and broken ones too (they keep their numbers).
std::vector<std::optional<nlohmann::json>> batch_lines(std::string_view text);

void ingest_session(int64_t session_id, const std::string& tmux_name, const std::string& project,
                    const std::string& machine_id, const std::optional<std::string>& agent_session_id);
void ingest_remote(int64_t session_id, const std::string& tmux_name, const std::string& project,
                   const std::string& machine_id, const tmux::RemoteMachine& machine);

// The listing program run by python3 on another machine.
std::string_view remote_listing_program();

namespace detail {
// Forgets read positions and binding checks (a fresh process).
void reset();
void reset_binding();
}  // namespace detail

}  // namespace brek::codex_ingest
