#pragma once
// The agent command-line tool's own tools: read, write and edit files, list a
// folder and run a shell command on this machine, offered to the model beside
// the tool server's tools. Writes are atomic (a flushed temporary file renamed
// into place) and, for a delegated task, limited to the files its ticket
// names. Tool calls that are not native go to the tool server: over loopback
// HTTP to the running application, or answered in this process.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::harness_tools {

inline constexpr uint64_t kTextLimit = 2 * 1024 * 1024;
inline constexpr uint64_t kBinaryLimit = 5 * 1024 * 1024;
inline constexpr size_t kOutputLimit = 16384;
// run_shell ends a command (its whole process group) after this long, and
// keeps at most this much of its output.
inline constexpr std::chrono::seconds kShellTimeLimit{600};
inline constexpr uint64_t kShellCaptureLimit = 8 * 1024 * 1024;

struct ToolResult {
    std::string text;
    bool is_error = false;
};

std::vector<nlohmann::json> native_tool_defs();
nlohmann::json func(std::string_view name, std::string_view description, nlohmann::json parameters);
bool is_native(std::string_view name);
Result<std::string> str_arg(const nlohmann::json& arguments, std::string_view key);

ToolResult dispatch_native(std::string_view name, const nlohmann::json& arguments);

// The answer to a tools/call of a native tool; nothing for any other request.
std::optional<std::string> native_response(std::string_view request);
// Native tools here, everything else by the tool server in this process.
std::optional<std::string> agent_mcp_handler(std::string_view request);
// Native tools here, everything else forwarded to the application's tool
// server (answered in this process when it cannot be reached).
std::optional<std::string> app_mcp_handler(std::string_view request);

Result<std::string> read_limited(const std::filesystem::path& path, uint64_t limit, std::string_view label);
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, std::string_view label);
std::string truncate_utf8(std::string text);
// Nothing when allowed; the refusal text otherwise.
std::optional<std::string> check_write_allowed(std::string_view path, std::string_view label);
std::filesystem::path canonical_or_parent(const std::filesystem::path& path);

Result<std::string> resolve_agent_binary();
Result<void> validate_delivery_tools(const nlohmann::json& tools);

namespace detail {
// Tests: the port app_mcp_handler forwards to (0: the default).
void set_app_port(uint16_t port);
// Tests: run_shell's time limit (zero: the real one).
void set_shell_time_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace brek::harness_tools
