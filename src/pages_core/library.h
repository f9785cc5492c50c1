#pragma once
// The pages library as one record per stored page, its JSON, the one HTML
// page that shows it on both surfaces (served over the private network as
// "web", handed to the app's Pages view as "app"), tags and links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::pages_core {

struct Entry {
    int64_t id = 0;
    std::string title;
    std::string about;
    std::string project;
    std::optional<int64_t> goal;
    std::string agent;
    std::string mac;
    std::string kind;
    std::filesystem::path base_dir;
    std::string main_file;
    std::vector<std::string> refs;
    std::vector<std::string> tags;
    std::string excerpt;
    double at = 0;  // last shown, seconds since 1970
    uint64_t bytes = 0;
    int64_t shown = 1;
    bool copied = false;

    // "/p/<id>/<main file>".
    std::string href() const;
};

inline constexpr size_t kMaxTags = 12;
inline constexpr size_t kMaxTagLength = 24;

// The entries newest first (equal times: higher id first) as compact JSON.
std::string library_json(std::vector<Entry> entries, bool app);
std::string render_library(const std::vector<Entry>& entries, bool app);
std::string render_home(const std::vector<Entry>& entries);

// A JSON string literal that is also safe inside an HTML script element.
std::string json_str(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ / as %XX.
std::string url_path(std::string_view text);
std::string href_on(const Entry& entry, bool app);
std::string html_escape(std::string_view text);

// Comma-separated tags, or the refusal's message.
std::variant<std::vector<std::string>, std::string> parse_tags(std::string_view text);

}  // namespace brek::pages_core
