#pragma once
// The system's tool endpoint as one server entry, `brek-terminal`, in the
// user-level configuration of three coding-agent tools (Claude Code "claude",
// Codex "codex", Antigravity "agy"), and the trust records that let an agent
// start in a project folder without its own trust question. A user's file is
// never rewritten from a guess: every edit reads the file through the owned
// read, holds the registration lock, commits only over the state it read, and
// refuses content it cannot fully account for with a message ending "preserved".

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_register {

Result<std::filesystem::path> config_path(const std::filesystem::path& home, std::string_view client);

// The whole new file, or nothing when the entry is already as it should be.
// `existing` is nothing when the file does not exist. Reads and writes nothing.
Result<std::optional<std::string>> updated(const std::optional<std::string_view>& existing, std::string_view client,
                                           uint16_t port, const std::optional<std::string>& token,
                                           const std::filesystem::path& home);

// True when nothing needed writing.
Result<bool> register_server(const std::filesystem::path& home, std::string_view client, uint16_t port,
                             const std::optional<std::string>& token);

// Takes no lock and writes nothing.
Result<bool> is_registered(const std::filesystem::path& home, std::string_view client, uint16_t port,
                           const std::optional<std::string>& token);

// True when nothing needed writing. The folder must be an existing real folder
// of this user, given as its canonical absolute path, and neither "/" nor the
// home folder: trusting one skips the agent's own question for everything below.
Result<bool> trust_folder(const std::filesystem::path& home, std::string_view client, std::string_view folder);

}  // namespace brek::mcp_register
