#include "rune/indexing.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "rune/extract.h"
#include "rune_schedule/rune_schedule.h"
#include "rune_store/loaded.h"
#include "rune_store/vectors.h"
#include "session_log/projects.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <shared_mutex>

namespace brek::rune {
namespace {

constexpr const char* kTarget = "brek_core::rune";

std::atomic<bool> g_indexing{false};
std::atomic<uint8_t> g_folder_status{0};
std::mutex g_folder_info_mutex;
std::optional<FolderIndexInfo> g_folder_info;

double now_seconds() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? s : 0;
}

std::vector<rune_schedule::Candidate> pinned_candidates(const std::string& home) {
    std::vector<rune_schedule::Candidate> out;
    auto dir = paths::app_support_dir();
    if (!dir) return out;
    std::ifstream in(*dir / "config.json");
    if (!in) return out;
    const auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return out;
    const auto it = config.find("pinnedProjects");
    if (it == config.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
        std::string p = path->get<std::string>();
        if (p.starts_with("~/")) p = home + p.substr(1);
        const auto name = entry.find("name");
        rune_schedule::Candidate c;
        c.path = std::move(p);
        c.name = name != entry.end() && name->is_string() ? name->get<std::string>() : std::string();
        c.pinned = true;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<SymbolRow> rows_of(const std::vector<Symbol>& symbols) {
    std::vector<SymbolRow> rows;
    rows.reserve(symbols.size());
    for (const auto& s : symbols) rows.push_back(SymbolRow::from_symbol(s));
    return rows;
}

// Clears INDEXING on every way out of a pass that set it.
struct IndexingGuard {
    ~IndexingGuard() { g_indexing.store(false, std::memory_order_release); }
};

void set_folder_outcome(decltype(FolderIndexInfo::outcome) outcome) {
    std::lock_guard lock(g_folder_info_mutex);
    if (g_folder_info) g_folder_info->outcome = std::move(outcome);
}

}  // namespace

std::atomic<bool>& indexing_flag() {
    return g_indexing;
}

std::atomic<uint8_t>& folder_index_status() {
    return g_folder_status;
}

std::string_view folder_state_text(uint8_t state) {
    switch (state) {
        case 1: return "indexing";
        case 2: return "completed";
        case 3: return "failed";
        default: return "idle";
    }
}

std::optional<FolderIndexInfo> folder_index_info() {
    std::lock_guard lock(g_folder_info_mutex);
    return g_folder_info;
}

std::vector<std::pair<std::string, std::string>> projects_to_index() {
    const double now = now_seconds();
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env ? home_env : "";
    auto candidates = pinned_candidates(home);
    auto recent = session_log::recent_local_projects(now - rune_schedule::kRecentWindowSeconds);
    if (!recent) {
        log::error(kTarget, "rune: recent projects query failed: {}", recent.error().message);
    } else {
        for (auto& r : *recent)
            candidates.push_back(rune_schedule::Candidate{r.last_started_at, r.project_path, r.project_name, false});
    }
    return rune_schedule::index_set(
        candidates, rune_schedule::kIndexCap, [](const std::filesystem::path& p) { return rune_schedule::repo_key(p); },
        [&home](const std::filesystem::path& p) {
            std::error_code ec;
            return !rune_schedule::too_broad(p.string(), home) && std::filesystem::is_directory(p, ec);
        },
        now, rune_schedule::kRecentWindowSeconds);
}

int32_t index_projects() {
    if (g_indexing.exchange(true, std::memory_order_acq_rel)) {
        log::info(kTarget, "rune: indexing already in progress, skipping");
        return 0;
    }
    std::optional<IndexingGuard> clear_indexing(std::in_place);
    const auto projects = projects_to_index();
    if (projects.empty()) {
        log::info(kTarget, "rune: no projects to index (none pinned, none used in 14 days), skipping");
        return 0;
    }
    if (!embed::is_ready()) {
        log::error(kTarget, "rune: indexing failed (embed engine not ready)");
        return -1;
    }
    uint64_t total = 0;
    {
        auto gate = embed::acquire_gate();
        log::info(kTarget, "rune: indexing {} projects...", projects.size());
        auto store = open_store();
        if (!store) return -1;
        migrate_legacy_bin(*store, GateHeld::Yes);

        bool graph_complete = true;
        std::vector<rune_schedule::ProjectCount> counts;
        for (const auto& [root, name] : projects) {
            auto graph = extract_project_graph(root, name);
            const auto rows = rows_of(graph.symbols);
            counts.push_back(rune_schedule::ProjectCount{name, rows.size(), graph.files_left_out});
            if (rows.empty()) {
                log::info(kTarget, "rune: no symbols found for {}, leaving existing rows untouched", name);
                continue;
            }
            total += rows.size();
            if (auto r = store->reconcile_project(name, rows); !r) {
                log::error(kTarget, "rune: reconcile failed for {}: {}", name, r.error().message);
                graph_complete = false;
                continue;
            }
            if (auto r = store->replace_project_edges(name, graph.edges); !r) {
                log::error(kTarget, "rune: graph reconcile failed for {}: {}", name, r.error().message);
                graph_complete = false;
                continue;
            }
            (void)store->upsert_project_path(name, root);
            log::info(kTarget, "rune: extracted {} symbols from {}", rows.size(), name);
        }
        const uint64_t embedded = run_embed_worker(*store);
        reload_index_from_store(*store);
        if (graph_complete)
            if (auto r = store->set_graph_version(2); !r)
                log::warn(kTarget, "rune: failed to record graph backfill version: {}", r.error().message);
        log::info(kTarget, "rune: indexed {} symbols ({} embedded this pass)", total, embedded);
        log::info(kTarget, "rune: symbols per project: {}", rune_schedule::per_project_line(std::move(counts)));
    }
    clear_indexing.reset();
    if (total > 0)
        if (auto store = open_store())
            if (auto r = store->set_last_full_pass(now_seconds()); !r)
                log::error(kTarget, "rune: could not record the full pass: {}", r.error().message);
    return static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
}

int32_t index_folder(const std::string& folder, const std::string& project) {
    if (!embed::is_ready()) {
        log::warn(kTarget, "rune: embed engine not initialized");
        return -1;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        log::error(kTarget, "rune: not a directory: {}", folder);
        return -1;
    }
    if (g_folder_status.load(std::memory_order_acquire) == uint8_t(FolderState::Indexing)) {
        log::info(kTarget, "rune: background index already in progress");
        return -2;
    }
    start_background_index(folder, project);
    return 0;
}

void start_background_index(const std::string& folder, const std::string& project, std::function<int32_t()> work) {
    g_folder_status.store(uint8_t(FolderState::Indexing), std::memory_order_release);
    {
        std::lock_guard lock(g_folder_info_mutex);
        g_folder_info = FolderIndexInfo{project, FolderRunning{}};
    }
    auto started = thread::spawn_detached("rune-index-folder", [folder, project, work = std::move(work)] {
        thread::enter_background_band();
        const int32_t code = work ? work() : index_folder_inner(folder, project);
        if (code < 0) {
            set_folder_outcome(FolderFailed{fmt::format("indexing failed for '{}' (code {})", project, code)});
            g_folder_status.store(uint8_t(FolderState::Failed), std::memory_order_release);
        } else {
            set_folder_outcome(FolderFinished{static_cast<uint32_t>(code)});
            g_folder_status.store(uint8_t(FolderState::Completed), std::memory_order_release);
        }
    });
    if (!started) {
        // Without the thread nothing would ever end the "indexing" state.
        log::error(kTarget, "rune: failed to spawn index-folder thread: {}", started.error().message);
        set_folder_outcome(FolderFailed{"failed to spawn index-folder thread"});
        g_folder_status.store(uint8_t(FolderState::Failed), std::memory_order_release);
    }
}

int32_t index_folder_inner(const std::string& folder, const std::string& project,
                           const std::optional<std::string>& record_path) {
    auto gate = embed::acquire_gate();
    log::info(kTarget, "rune: indexing folder {} as '{}'...", folder, project);
    auto store = open_store();
    if (!store) return -1;
    migrate_legacy_bin(*store, GateHeld::Yes);
    auto graph = extract_project_graph(folder, project);
    const auto rows = rows_of(graph.symbols);
    log::info(kTarget, "rune: symbols per project: {}",
              rune_schedule::per_project_line({{project, rows.size(), graph.files_left_out}}));
    if (rows.empty()) {
        log::info(kTarget, "rune: no symbols found in {}, leaving existing rows untouched", folder);
        return 0;
    }
    auto changed = store->reconcile_project(project, rows);
    if (!changed) {
        log::error(kTarget, "rune: reconcile failed for {}: {}", project, changed.error().message);
        return -1;
    }
    log::info(kTarget, "rune: '{}' reconciled \u2014 {} new/changed, {} removed ({} symbols)", project, changed->first,
              changed->second, rows.size());
    if (auto r = store->replace_project_edges(project, graph.edges); !r) {
        log::error(kTarget, "rune: graph reconcile failed for {}: {}", project, r.error().message);
        return -1;
    }
    (void)store->upsert_project_path(project, record_path ? *record_path : folder);
    const uint64_t embedded = run_embed_worker(*store);
    log::info(kTarget, "rune: embedded {} symbols for '{}'", embedded, project);
    reload_index_from_store(*store);
    return static_cast<int32_t>(std::min<uint64_t>(rows.size(), INT32_MAX));
}

std::optional<std::string> project_root(const std::string& project) {
    ensure_loaded();
    auto& slot = rune_index_slot();
    std::shared_lock lock(slot.mutex);
    if (!slot.value) return std::nullopt;
    const auto& paths = slot.value->project_paths;
    if (auto it = paths.find(project); it != paths.end()) return it->second;
    const std::string wanted = text::ascii_lower(project);
    for (const auto& [name, path] : paths)
        if (text::ascii_lower(name) == wanted) return path;
    return std::nullopt;
}

namespace detail {
void reset_indexing() {
    g_indexing.store(false);
    g_folder_status.store(0);
    std::lock_guard lock(g_folder_info_mutex);
    g_folder_info.reset();
}
}  // namespace detail

}  // namespace brek::rune
