#pragma once
// Files shown to the user in the application's preview and documents read as
// Markdown, for agents (`file_preview`, `document`).

#include "base/error.h"
#include "base/hook.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brek::mcp_handler {

// The document converter lives in a layer above the tool server: a file's
// path in, its Markdown out (the library fills the slot when it loads).
using DocumentConverter = std::function<Result<std::string>(const std::filesystem::path&)>;
extern Hook<DocumentConverter> DOCUMENT_CONVERTER;
// The pages server's base URL, when it serves (filled the same way).
extern Hook<std::function<std::optional<std::string>()>> PAGES_URL;

Result<std::string> tool_file_preview(const nlohmann::json& arguments, const session_tools::Caller& caller);
Result<std::string> tool_document(const nlohmann::json& arguments, const session_tools::Caller& caller);

// Records a shown file in the pages library on a thread of its own.
void record_page_async(const std::filesystem::path& path, const nlohmann::json& arguments,
                       const session_tools::Caller& caller);

namespace detail {
// Tests: waits (a few seconds at most) until no recording runs.
void wait_for_page_records();
}  // namespace detail

}  // namespace brek::mcp_handler
