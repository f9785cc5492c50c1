#pragma once
// Looking at files on this computer for agents (the `mac_files` tool), and
// keeping a path inside a project folder.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

// list, read or find; the answer text or the refusal.
Result<std::string> tool_mac_files(const nlohmann::json& arguments);

// A path the tool may read: "~" forms expanded, absolute, canonical, inside the
// readable area and under no credential store; a blank path takes the default.
Result<std::filesystem::path> mac_files_path(std::string_view raw, std::optional<std::string_view> default_path);

// The canonical path inside the canonical root (a relative path is joined to
// it), or the refusal; a link inside the root pointing out of it is refused.
Result<std::filesystem::path> resolve_in_root(const std::filesystem::path& root, const std::filesystem::path& path);

// 512B, 1.5K, 12.0M, 3.2G.
std::string human_size(uint64_t bytes);

}  // namespace brek::mcp_handler
