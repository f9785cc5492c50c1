#pragma once
// Office documents, PDF files and e-books as Markdown, for the app's file
// previews: which files qualify, the conversion, and the preview file written
// where the preview can open it like any other Markdown file.

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brek::document {

// The zip-and-XML formats and PDF files are read here; the older binary
// office formats are recognised but answered with this reason.
inline constexpr std::string_view kLegacyReason = "format not readable on this platform";
inline constexpr int kMaxPdfPages = 500;
inline constexpr std::chrono::seconds kTimeLimit{30};

bool is_supported_path(const std::filesystem::path& path);

// "could not convert '{path}': {reason}" on failure.
Result<std::string> to_markdown(const std::filesystem::path& path);

// The written preview file's path: "# {title}\n\n{markdown}" in the private
// run-time folder, owner-only, replaced through a rename.
Result<std::filesystem::path> to_preview_file(const std::filesystem::path& path);

// The converter itself: Markdown or the reason it could not read the file.
Result<std::string> convert(const std::filesystem::path& path);

// The document's name as the heading, and that name made safe for a file name.
std::string title_of(const std::filesystem::path& path);
std::string safe_name(std::string_view title);

}  // namespace brek::document
