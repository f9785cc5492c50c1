// Files on this computer for agents here and on the fleet's other machines:
// list a folder, find files by name, read a text file. Every path passes the
// one readable-area and credential check; the tool only reads.

#include "mcp_handler/mac_files.h"
#include "mcp_handler/tools.h"

#include "base/text.h"
#include "path_check/path_check.h"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Folders find never enters (they can still match by name).
constexpr std::string_view kSkipped[] = {".git",    ".next",   ".venv",   "__pycache__", "build",        "dist",
                                         "Library", "target",  ".cache",  "venv",        "DerivedData",  "node_modules"};

std::optional<int64_t> whole(const json& arguments, const char* key) {
    if (!arguments.is_object() || !arguments.contains(key)) return std::nullopt;
    const json& v = arguments[key];
    if (v.is_number_unsigned()) return int64_t(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(INT64_MAX)));
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
    return std::nullopt;
}

std::string string_arg(const json& arguments, const char* key) {
    if (!arguments.is_object() || !arguments.contains(key) || !arguments[key].is_string()) return {};
    return arguments[key].get<std::string>();
}

// An entry a listing leaves out: a credential store by name, or (the folder
// itself having passed the check) anything else the check would refuse, such
// as Brek's own state. A link is shown as it is; reading it is checked where it points.
bool hidden(const fs::path& entry) {
    if (path_check::is_credential_name(entry.filename().native())) return true;
    std::error_code ec;
    if (fs::symlink_status(entry, ec).type() == fs::file_type::symlink) return false;
    return !path_check::existing(entry.string()).has_value();
}

// How many leading bytes are valid UTF-8, and whether what follows is only
// the start of a character cut off by the end.
std::pair<size_t, bool> utf8_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0) return {i, false};
        size_t k = 1;
        while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
        if (k < n) return {i, i + k == s.size()};
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {i, false};
        i += n;
    }
    return {i, false};
}

bool name_before(const std::string& a, const std::string& b) {
    return text::ascii_lower(a) < text::ascii_lower(b);
}

Result<std::string> list(const json& arguments) {
    const fs::path dir = BREK_TRY(mac_files_path(string_arg(arguments, "path"), "~"));
    const int64_t limit = std::clamp<int64_t>(whole(arguments, "limit").value_or(200), 1, 2000);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
    struct Entry {
        std::string name;
        bool folder = false;
        std::string size;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = text::utf8_lossy(it->path().filename().native());
        if (hidden(it->path())) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const bool folder = S_ISDIR(st.st_mode);
        entries.push_back({name, folder, folder ? std::string("-") : human_size(uint64_t(st.st_size))});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.folder != b.folder) return a.folder;
        return name_before(a.name, b.name);
    });
    std::string out = fmt::format("{} ({} entries)\n", dir.string(), entries.size());
    const size_t shown = std::min(entries.size(), size_t(limit));
    for (size_t i = 0; i < shown; ++i) {
        const auto& e = entries[i];
        out += e.folder ? fmt::format("  d  {:>7}  {}/\n", e.size, e.name) : fmt::format("  -  {:>7}  {}\n", e.size, e.name);
    }
    if (entries.size() > shown) out += fmt::format("  … {} more (raise 'limit')\n", entries.size() - shown);
    return out;
}

Result<std::string> read(const json& arguments) {
    const fs::path file = BREK_TRY(mac_files_path(string_arg(arguments, "path"), std::nullopt));
    const int64_t max_bytes = std::clamp<int64_t>(whole(arguments, "max_bytes").value_or(100000), 1000, 2000000);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0)
        return fail(fmt::format("cannot stat {}: {}", file.string(), std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("{} is a directory — use action 'list'", file.string()));
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    std::string bytes(size_t(std::min<int64_t>(max_bytes, st.st_size)), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    if (in.bad()) return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    bytes.resize(size_t(in.gcount()));
    const uint64_t size = uint64_t(st.st_size);
    // A character the limit cut in two ends the text before it; any other
    // invalid sequence means the file is not text.
    const auto [valid, cut_short] = utf8_prefix(bytes);
    const bool cut = cut_short && size > bytes.size();
    if (valid < bytes.size() && !cut)
        return fail(fmt::format("{} is not UTF-8 text ({}). Use transfer_file to copy it to your machine, or the "
                                "'document' tool if it is a PDF/office file.",
                                file.string(), human_size(size)));
    bytes.resize(valid);
    std::string out = fmt::format("{} ({})\n\n{}", file.string(), human_size(size), bytes);
    if (size > uint64_t(max_bytes))
        out += fmt::format("\n\n[truncated at {} of {} bytes — raise 'max_bytes']", max_bytes, size);
    return out;
}

Result<std::string> find(const json& arguments) {
    const std::string query = std::string(text::trim(string_arg(arguments, "query")));
    if (query.empty()) return fail("missing 'query' for find");
    const fs::path root = BREK_TRY(mac_files_path(string_arg(arguments, "path"), "~"));
    const size_t wanted = size_t(std::clamp<int64_t>(whole(arguments, "limit").value_or(200), 1, 200));
    const std::string needle = text::ascii_lower(query);
    std::vector<std::string> matches;
    // Straight on the directory stream: its entry types spare a stat per entry,
    // which is most of the cost of a walk over a large tree.
    std::vector<std::pair<std::string, int>> stack{{root.native(), 0}};
    std::string lowered;
    while (!stack.empty() && matches.size() < wanted) {
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (matches.size() < wanted) {
            const dirent* e = ::readdir(d);
            if (!e) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == ".." || path_check::is_credential_name(name)) continue;
            std::string full = dir;
            if (full.back() != '/') full += '/';
            full += name;
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st{};
                folder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            lowered.assign(name);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (lowered.find(needle) != std::string::npos) matches.push_back(text::utf8_lossy(full) + (folder ? "/" : ""));
            if (folder && depth + 1 < 8 && std::find(std::begin(kSkipped), std::end(kSkipped), name) == std::end(kSkipped))
                stack.emplace_back(std::move(full), depth + 1);
        }
        ::closedir(d);
    }
    std::sort(matches.begin(), matches.end());
    if (matches.empty()) return fmt::format("No match for '{}' under {}", query, root.string());
    std::string joined;
    for (const auto& m : matches) joined += (joined.empty() ? "" : "\n") + m;
    return fmt::format("{} match(es) for '{}' under {}\n{}", matches.size(), query, root.string(), joined);
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return r->empty() && std::next(r) == root.end();
    return true;
}

}  // namespace

std::string human_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{}B", bytes);
    double v = double(bytes) / 1024.0;
    const char* units[] = {"K", "M", "G"};
    int u = 0;
    while (v >= 1024.0 && u < 2) {
        v /= 1024.0;
        ++u;
    }
    return fmt::format("{:.1f}{}", v, units[u]);
}

Result<fs::path> mac_files_path(std::string_view raw, std::optional<std::string_view> default_path) {
    return path_check::existing(raw, default_path);
}

Result<fs::path> resolve_in_root(const fs::path& root, const fs::path& path) {
    const fs::path joined = path.is_absolute() ? path : root / path;
    std::error_code ec;
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) return fail(fmt::format("'{}': {}", path.string(), ec.message()));
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(fmt::format("project root '{}': {}", root.string(), ec.message()));
    if (!starts_with_components(canonical, canonical_root))
        return fail(fmt::format("path '{}' escapes the project root", path.string()));
    return canonical;
}

Result<std::string> tool_mac_files(const json& arguments) {
    std::string action = "list";
    if (arguments.is_object() && arguments.contains("action") && arguments["action"].is_string())
        action = arguments["action"].get<std::string>();
    if (action == "list") return list(arguments);
    if (action == "read") return read(arguments);
    if (action == "find") return find(arguments);
    return fail(fmt::format("unknown action '{}' (list | read | find)", action));
}

void add_mac_files_tools(ToolTable& table) {
    table.handler({"brek_mac_files", "mac_files"},
                  [](const CallContext&, const json& arguments) { return tool_mac_files(arguments); });
}

}  // namespace brek::mcp_handler
