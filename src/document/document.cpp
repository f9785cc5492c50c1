#include "document/document.h"

#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace brek::document {

namespace {

std::string extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    const std::string_view e = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(e)) return {};
    return text::ascii_lower(e);
}

}  // namespace

bool is_supported_path(const fs::path& path) {
    static constexpr std::array<std::string_view, 21> known{
        "doc",  "docx", "docm", "odt",  "rtf", "ppt", "pptx", "pptm", "pps", "ppsx", "ppsm",
        "pot",  "odp",  "xls",  "xlsx", "xlsm", "xlsb", "ods", "csv",  "pdf", "epub"};
    const std::string e = extension(path);
    return !e.empty() && std::find(known.begin(), known.end(), e) != known.end();
}

std::string title_of(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && text::is_valid_utf8(name) ? name : "document";
}

std::string safe_name(std::string_view title) {
    std::string out;
    for (char32_t c : text::to_utf32(title)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

Result<std::string> to_markdown(const fs::path& path) {
    auto md = convert(path);
    if (!md) return fail(fmt::format("could not convert '{}': {}", path.string(), md.error().message));
    return md;
}

Result<fs::path> to_preview_file(const fs::path& path) {
    auto md = BREK_TRY(to_markdown(path));
    const std::string title = title_of(path);
    auto dir = paths::runtime_dir();
    if (!dir) return fail("could not create document preview: " + dir.error().message);
    const fs::path out = *dir / fmt::format("brek-document-preview-{}-{}.md", ::getpid(), safe_name(title));
    if (auto written = paths::write_atomic(out, fmt::format("# {}\n\n{}", title, md), 0600); !written)
        return fail("could not create document preview: " + written.error().message);
    return out;
}

}  // namespace brek::document
