#pragma once
// The agent tool's own transcripts (~/.brek/agent-transcripts/session-{id}.jsonl)
// as central-stream turns: each visit reads the file whole, folds it, and
// writes the turns that are new or still growing since the last visit.

#include "agent_chat_fold/agent_chat_fold.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::agent_transcript {

std::optional<std::filesystem::path> dir();
std::optional<std::filesystem::path> path_for(int64_t session_id);
bool has_transcript(int64_t session_id);

std::optional<agent_chat_fold::Turn> parse_line(const nlohmann::json& value);

// The (sequence number, turn) pairs to write given the progress so far.
std::vector<std::pair<int64_t, agent_chat_fold::Line>> plan(const std::vector<agent_chat_fold::Line>& turns,
                                                            int64_t next_seq,
                                                            const std::optional<std::string>& pending);

// Writes the session's new turns; sessions on other machines are left alone.
void ingest_session(int64_t session_id, const std::string& tmux_name, const std::string& machine_id);

namespace detail {
// Forgets every session's progress (a fresh process).
void reset_for_tests();
}  // namespace detail

}  // namespace brek::agent_transcript
