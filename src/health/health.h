#pragma once
// The Health app the system ships itself: one row a day of sleep and water
// and a table of meals, in an ordinary screen with id "health". Agents reach
// it through the `health` tool; it is made on the first log and brought up to
// date at every launch.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brek::health {

using nlohmann::json;
namespace fs = std::filesystem;

json tool_definition();
json agent_pass_json();
// The tool on the screens root at the current time, then the app's agent-pass task kept in step.
Result<std::string> tool(const json& args);
Result<std::string> tool_in(const fs::path& root, const json& args, int64_t now);
// True when this call made the app.
Result<bool> ensure_app_in(const fs::path& root);
// True when this call upgraded an older copy of the app.
Result<bool> upgrade_in(const fs::path& root);
// The launch step: the upgrade, then every app's agent-pass task in step.
void at_launch();
// Runs at_launch once per process on the "app-pass-sync" thread.
void start_launch_step();
// Puts the tool into the tool server's table.
void install_tools();

Result<json> row(const fs::path& root, std::string_view day);
std::string local_day(int64_t unix_seconds);
std::vector<std::string> last_days(int64_t now, int64_t count);
bool valid_day(std::string_view day);

}  // namespace brek::health
