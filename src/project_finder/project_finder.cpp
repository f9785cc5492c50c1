#include "project_finder/project_finder.h"

#include "base/env.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace brek::project_finder {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 19> kMarkers = {
    ".git",       "package.json", "Cargo.toml",   "pyproject.toml", "setup.py",     "requirements.txt", "go.mod",
    "Package.swift", "Gemfile",   "pom.xml",      "build.gradle",   "build.gradle.kts", "CMakeLists.txt", "composer.json",
    "mix.exs",    "deno.json",    "pubspec.yaml", "Makefile",       ".hg"};
constexpr std::array<std::string_view, 8> kIgnoredBelow = {"dist",   "venv",        "Pods",        "build",
                                                           "target", "__pycache__", "DerivedData", "node_modules"};
// Media, virtual machines and tool trees; on Linux also the snap and Videos folders.
constexpr std::array<std::string_view, 23> kSkippedTop = {
    "go",        "opt",        "dist",        "venv",         "Pods",         "Music",
    "build",     "Movies",     "Public",      "target",       "Library",      "Pictures",
    "Parallels", "anaconda3",  "miniconda3",  "__pycache__",  "DerivedData",  "Applications",
    "node_modules", "Creative Cloud Files", "Virtual Machines.localized", "Videos", "snap"};
constexpr std::array<std::string_view, 16> kContainers = {"src",     "dev",      "git",        "code",
                                                          "work",    "repos",    "sites",      "github",
                                                          "source",  "coding",   "sources",    "projects",
                                                          "developer", "workspace", "workspaces", "programming"};
constexpr size_t kMaxEntries = 400, kContainerNames = 5, kMaxProjectHits = 8;

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

FolderHit project_hit(const fs::path& root, const fs::path& folder, bool good) {
    return FolderHit{tilde(root, folder), "project", 1, {name_of(folder)}, good};
}

std::string home_text() {
    auto home = env::value("HOME");
    return home ? *home : std::string();
}

}  // namespace

std::string name_of(const fs::path& folder) {
    auto name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();
    return text::utf8_lossy(name.native());
}

std::string tilde(const fs::path& root, const fs::path& folder) {
    if (folder == root) return "~";
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return text::utf8_lossy(folder.native());
    return "~/" + text::utf8_lossy(rel.native());
}

bool suggested(const fs::path& root, const fs::path& folder) {
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return true;
    const std::string r = rel.native();
    return !(r == "Downloads" || r.starts_with("Downloads/") || r.starts_with(".Trash"));
}

std::vector<fs::path> list_dirs(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    size_t seen = 0;
    for (; !ec && it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec)) {
        ++seen;
        const auto& path = it->path();
        if (path.filename().native().starts_with('.')) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) out.push_back(path);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

bool is_project(const fs::path& folder) {
    for (auto marker : kMarkers) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder / marker, ec)) && !ec) return true;
    }
    for (const auto& sub : list_dirs(folder)) {
        const auto& name = sub.filename().native();
        if (name.ends_with(".xcodeproj") || name.ends_with(".xcworkspace")) return true;
    }
    return false;
}

std::optional<std::vector<fs::path>> consider(const fs::path& root, const fs::path& folder,
                                              std::vector<FolderHit>& hits, Clock::time_point deadline) {
    if (folder == root) return std::nullopt;
    std::vector<fs::path> projects, others;
    for (const auto& sub : list_dirs(folder)) {
        if (among(kIgnoredBelow, sub.filename().native())) continue;
        if (passed(deadline)) break;
        (is_project(sub) ? projects : others).push_back(sub);
    }
    if (projects.empty()) return others;
    if (projects.size() >= others.size() || among(kContainers, text::ascii_lower(name_of(folder)))) {
        FolderHit hit{tilde(root, folder), "folder", projects.size(), {}, suggested(root, folder)};
        for (size_t i = 0; i < projects.size() && i < kContainerNames; ++i) hit.names.push_back(name_of(projects[i]));
        hits.push_back(std::move(hit));
        return std::vector<fs::path>{};
    }
    for (size_t i = 0; i < projects.size() && i < kMaxProjectHits; ++i)
        hits.push_back(project_hit(root, projects[i], suggested(root, projects[i])));
    return others;
}

FindResult find_in(const fs::path& root, std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    FindResult result;
    for (const auto& top : list_dirs(root)) {
        if (passed(deadline)) {
            result.partial = true;
            break;
        }
        if (among(kSkippedTop, top.filename().native())) continue;
        result.searched.push_back(tilde(root, top));
        if (is_project(top)) {
            result.folders.push_back(project_hit(root, top, true));
            continue;
        }
        const auto below = consider(root, top, result.folders, deadline);
        for (const auto& sub : below.value_or(std::vector<fs::path>{})) {
            if (passed(deadline)) {
                result.partial = true;
                break;
            }
            (void)consider(root, sub, result.folders, deadline);
        }
        if (result.partial) break;
    }
    std::stable_sort(result.folders.begin(), result.folders.end(), [](const FolderHit& a, const FolderHit& b) {
        if (a.projects != b.projects) return a.projects > b.projects;
        return a.path < b.path;
    });
    for (const auto& f : result.folders) result.total_projects += f.projects;
    return result;
}

std::pair<fs::path, bool> search_root() {
    if (auto explicit_root = env::value("BREK_SETUP_SEARCH_ROOT"); explicit_root && !explicit_root->empty())
        return {fs::path(*explicit_root), true};
    const auto home = env::value("HOME");
    return {home ? fs::path(*home) : fs::path("/"), false};
}

FindResult find() {
    const auto [root, explicit_root] = search_root();
    auto result = find_in(root, std::chrono::seconds(8));
    if (explicit_root) {
        const std::string prefix = root.native();
        auto rewrite = [&](std::string& p) {
            if (p.starts_with('~')) p = prefix + p.substr(1);
        };
        for (auto& f : result.folders) rewrite(f.path);
        for (auto& s : result.searched) rewrite(s);
    }
    return result;
}

std::pair<std::vector<std::string>, bool> check_folders(const std::vector<std::string>& entries) {
    std::vector<std::string> kept, missing;
    const std::string home = home_text();
    for (const auto& entry : entries) {
        const std::string trimmed = text::trim(entry);
        if (trimmed.empty()) continue;
        std::string expanded = trimmed;
        if (trimmed == "~") expanded = home;
        else if (trimmed.starts_with("~/")) expanded = home + "/" + trimmed.substr(2);
        std::error_code ec;
        if (fs::is_directory(expanded, ec)) {
            if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.push_back(trimmed);
        } else {
            missing.push_back(trimmed);
        }
    }
    if (!missing.empty()) return {missing, false};
    return {kept, true};
}

std::string to_json(const FindResult& result) {
    auto folders = nlohmann::ordered_json::array();
    for (const auto& f : result.folders)
        folders.push_back(nlohmann::ordered_json{{"path", f.path},
                                                 {"kind", f.kind},
                                                 {"projects", f.projects},
                                                 {"names", f.names},
                                                 {"suggested", f.suggested}});
    nlohmann::ordered_json out{{"folders", folders},
                               {"total_projects", result.total_projects},
                               {"partial", result.partial},
                               {"searched", result.searched}};
    return out.dump();
}

}  // namespace brek::project_finder
