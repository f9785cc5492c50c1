#include "rune/cleanup.h"

#include "base/log.h"
#include "base/text.h"
#include "embed/embed.h"
#include "process.h"
#include "rune/indexing.h"
#include "rune/source_files.h"
#include "rune_store/loaded.h"
#include "rune_store/vectors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace brek::rune {
namespace {

constexpr const char* kTarget = "brek_core::rune";
constexpr auto kExplainDeadline = std::chrono::seconds(300);
constexpr uint64_t kExplainOutputLimit = 64ull * 1024 * 1024;
constexpr size_t kFolderCap = 20;

uint64_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// The explanation of one project: each left-out file mapped to its folder text.
Result<std::map<std::string, std::string>> explain(const std::string& root, const std::vector<std::string>& files) {
    auto command = selection_command(root);
    command.add_args({"--explain"});
    auto out = process::run(command, nlohmann::json(files).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), process::Deadline::after(kExplainDeadline),
                            kExplainOutputLimit);
    if (!out) return fail(out.error().text());
    if (!out->success()) return fail(text::utf8_lossy(out->stderr_bytes));
    const auto answer = nlohmann::json::parse(out->stdout_bytes, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return fail("the explanation is not a JSON object");
    std::map<std::string, std::string> folders;
    for (const auto& [file, folder] : answer.items()) {
        if (!folder.is_string()) return fail("the explanation maps " + file + " to something other than text");
        folders[file] = folder.get<std::string>();
    }
    return folders;
}

}  // namespace

Result<std::string> cleanup(bool dry_run) {
    if (indexing_flag().exchange(true, std::memory_order_acq_rel))
        return fail("an index pass is running; try again when it finishes");
    auto result = cleanup_inner(dry_run);
    indexing_flag().store(false, std::memory_order_release);
    return result;
}

Result<std::string> cleanup_inner(bool dry_run) {
    auto gate = embed::acquire_gate();
    auto store = open_store();
    if (!store) return fail("the code index could not be opened");
    const auto paths = BREK_TRY(store->project_paths());
    const auto counts = BREK_TRY(store->file_symbol_counts());
    std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> by_project;
    for (const auto& [project, file, n] : counts) by_project[project].emplace_back(file, n);
    const uint64_t bytes_before = size_or_zero(store->path());

    struct ProjectReport {
        uint64_t drop_rows = 0;
        nlohmann::json value;
    };
    std::vector<ProjectReport> projects;
    std::vector<std::pair<std::string, std::string>> drop;
    uint64_t rows = 0, drop_rows = 0;
    for (const auto& [project, files] : by_project) {
        const auto known = paths.find(project);
        const std::string root = known != paths.end() ? known->second : "/nonexistent-rune-project";
        uint64_t project_rows = 0;
        std::vector<std::string> names;
        for (const auto& [file, n] : files) {
            project_rows += n;
            names.push_back(file);
        }
        auto left_out = explain(root, names);
        if (!left_out) return fail(project + ": " + left_out.error().message);
        uint64_t project_drop = 0, project_files = 0;
        std::map<std::string, std::pair<uint64_t, uint64_t>> folders;  // folder -> (rows, files)
        for (const auto& [file, n] : files) {
            const auto it = left_out->find(file);
            if (it == left_out->end()) continue;
            project_drop += n;
            ++project_files;
            auto& f = folders[it->second];
            f.first += n;
            f.second += 1;
            drop.emplace_back(project, file);
        }
        std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> ordered(folders.begin(), folders.end());
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
        nlohmann::json folder_list = nlohmann::json::array();
        for (size_t i = 0; i < ordered.size() && i < kFolderCap; ++i)
            folder_list.push_back(
                {{"folder", ordered[i].first}, {"rows", ordered[i].second.first}, {"files", ordered[i].second.second}});
        projects.push_back({project_drop,
                            {{"project", project},
                             {"root", root},
                             {"rows", project_rows},
                             {"drop_rows", project_drop},
                             {"drop_files", project_files},
                             {"folders", std::move(folder_list)},
                             {"more_folders", ordered.size() > kFolderCap ? ordered.size() - kFolderCap : 0}}});
        rows += project_rows;
        drop_rows += project_drop;
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const auto& a, const auto& b) { return a.drop_rows > b.drop_rows; });
    nlohmann::json project_list = nlohmann::json::array();
    for (auto& p : projects) project_list.push_back(std::move(p.value));
    nlohmann::json report = {{"dry_run", dry_run},         {"rows", rows},
                             {"drop_rows", drop_rows},     {"drop_files", drop.size()},
                             {"index_bytes", bytes_before}, {"projects", std::move(project_list)}};
    log::info(kTarget, "rune: cleanup {}: {} of {} rows in {} files from excluded paths",
              dry_run ? "dry run" : "running", drop_rows, rows, drop.size());
    if (dry_run || drop.empty()) return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

    const auto [symbols, edges] = BREK_TRY(store->drop_files(drop));
    if (auto v = store->vacuum(); !v) report["vacuum_error"] = v.error().message;
    reload_index_from_store(*store);
    const uint64_t bytes_after = size_or_zero(store->path());
    report["dropped_symbols"] = symbols;
    report["dropped_edges"] = edges;
    report["index_bytes_after"] = bytes_after;
    log::info(kTarget, "rune: cleanup dropped {} symbols and {} edges; index {} -> {} bytes", symbols, edges,
              bytes_before, bytes_after);
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brek::rune
