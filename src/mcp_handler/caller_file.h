#pragma once
// A file an agent names on its own machine, made a local file the preview and
// document tools can read: a path on this computer is checked where it is; a
// path on another machine of the fleet is copied here over ssh first.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace brek::mcp_handler {

// The size limit for a file by its extension: 2 GB for sound and video, 25 MB otherwise.
std::pair<uint64_t, std::string> preview_limit(const std::filesystem::path& path);

// A regular file within its limit, or the refusal naming `named` (the path as the agent gave it).
Result<void> ensure_previewable_file(const std::filesystem::path& local, std::string_view named);

namespace preview_temp_path {
// ASCII letters, digits, ".", "-" and "_" kept, anything else "_"; "file" for nothing.
std::string safe_component(std::string_view text);
}  // namespace preview_temp_path

// The local path of the file the caller named: the machine from `machine_id`,
// else the machine that relayed the call, else the proven caller's own
// session; `purpose` names the copy ("preview", "document"). A path on this
// computer must also pass the readable-area and credential check.
Result<std::filesystem::path> localize_caller_file(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                                   std::string_view path, std::string_view purpose);

}  // namespace brek::mcp_handler
