#pragma once
// Which Claude Code conversation and transcript file belong to a session row:
// Claude Code hands its status-line command a JSON description of the
// conversation, which the status-line script keeps per conversation in
// ~/.claude/brek/ctx with the row id (BREK_SESSION_ID) added. On other
// machines the sweep installs that script over ssh and reads the files there.

#include "session_log/record.h"
#include "tmux/machine.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brek::transcript_ingest {

struct CtxBinding {
    std::string uuid;
    std::string cwd;
    bool operator==(const CtxBinding&) const = default;
};

// The newest payload that names the row; notes its usage figure on the way.
std::optional<CtxBinding> ctx_uuid_for_session(int64_t session_id);
std::optional<std::filesystem::path> transcript_for_uuid(std::string_view cwd, std::string_view uuid);
std::string claude_project_slug(std::string_view cwd);
std::optional<std::filesystem::path> claude_transcript_for_session(int64_t session_id);

// The status-line script and the settings program written to other machines.
std::string_view statusline_script();
std::string_view statusline_settings_program();

void provision_remote_statusline(const tmux::RemoteMachine& machine, const std::string& machine_id);
std::optional<CtxBinding> remote_ctx_uuid(const tmux::RemoteMachine& machine,
                                          const session_log::TmuxSessionRecord& row);

// A conversation id fit to be a file name and a shell word: hex digits and "-".
bool is_uuid_like(std::string_view id);

namespace detail {
void reset_binding();
}  // namespace detail

}  // namespace brek::transcript_ingest
