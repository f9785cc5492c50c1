#pragma once
// The screen for agents: its picture (`screenshot`) and its text
// (`ocr_screenshot`, read by the application's recogniser).

#include "base/error.h"
#include "mcp_handler/tools.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::mcp_handler {

// A file of the screenshot tools in the private run-time folder.
Result<std::filesystem::path> screenshot_place(std::string_view name);

// "__IMAGE_PNG__:" and the picture's Base64, or the failure.
Result<std::string> tool_screenshot();
// The screen's text, all of it or the lines that fit `query` best.
Result<std::string> tool_ocr_screenshot(const nlohmann::json& arguments);

namespace detail {
// Tests: how often and how long the screenshot tool waits for the application's picture.
void set_screenshot_polls(int count, std::chrono::milliseconds every);
// Tests: the ranking of lines against a query in place of the embedding engine (empty: the engine).
void set_ocr_ranker(std::function<Result<std::vector<float>>(const std::string&, const std::vector<std::string>&)> rank);
}  // namespace detail

}  // namespace brek::mcp_handler
