#include "rune/status.h"

#include "base/json.h"
#include "base/thread.h"
#include "rune/indexing.h"
#include "rune/watcher.h"
#include "rune_store/vectors.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace brek::rune {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEdgeCountAge = std::chrono::seconds(600);

std::mutex g_cache_mutex;
std::optional<std::pair<uint64_t, Clock::time_point>> g_cache;
std::atomic<bool> g_in_flight{false};

void start_refresh() {
    auto started = thread::spawn_detached("rune-edge-count", [path = default_db_path()] {
        if (auto store = RuneStore::open_at(path))
            if (auto n = store->edge_count()) {
                std::lock_guard lock(g_cache_mutex);
                g_cache = std::make_pair(*n, Clock::now());
            }
        g_in_flight.store(false);
    });
    // A refresh that never started must not block every later one.
    if (!started) g_in_flight.store(false);
}

std::optional<uint64_t> cached_edge_count() {
    std::optional<std::pair<uint64_t, Clock::time_point>> pair;
    {
        std::lock_guard lock(g_cache_mutex);
        pair = g_cache;
    }
    const bool fresh = pair && Clock::now() - pair->second < kEdgeCountAge;
    if (!fresh) {
        bool expected = false;
        if (g_in_flight.compare_exchange_strong(expected, true)) start_refresh();
    }
    if (!pair) return std::nullopt;
    return pair->first;
}

}  // namespace

std::string status_json(const RuneIndex& index) {
    nlohmann::json projects = nlohmann::json::array();
    if (auto store = RuneStore::open_default())
        if (auto counts = store->project_symbol_counts())
            for (const auto& [project, count] : *counts) {
                nlohmann::json p = {{"project", project}, {"symbols", count}};
                if (auto it = index.project_paths.find(project); it != index.project_paths.end()) p["path"] = it->second;
                projects.push_back(std::move(p));
            }
    nlohmann::json report = {{"total_symbols", index.total_symbols}, {"embed_dim", 256}, {"projects", projects}};
    return json::dump(report).value_or("{}");
}

std::string index_status() {
    ensure_loaded();
    nlohmann::json report;
    {
        auto& slot = rune_index_slot();
        std::shared_lock lock(slot.mutex);
        if (slot.value) {
            report = nlohmann::json::parse(status_json(*slot.value), nullptr, false);
            if (report.is_discarded()) report = nlohmann::json::object();
        } else {
            report = {{"total_symbols", 0}, {"status", "not indexed"}};
        }
    }
    nlohmann::json background = {{"status", folder_state_text(folder_index_status().load(std::memory_order_acquire))}};
    if (auto info = folder_index_info()) {
        background["project"] = info->project;
        if (const auto* done = std::get_if<FolderFinished>(&info->outcome)) background["symbols"] = done->symbols;
        if (const auto* failed = std::get_if<FolderFailed>(&info->outcome)) background["error"] = failed->message;
    }
    report["background_indexing"] = std::move(background);
    const auto watches = watch_counts();
    report["watcher"] = {{"running", watcher_running()},
                         {"watches", watches.in_use},
                         {"max_user_watches", watches.max_user_watches ? nlohmann::json(*watches.max_user_watches)
                                                                       : nlohmann::json(nullptr)}};

    if (auto store = RuneStore::open_default())
        if (auto counts = store->counts()) {
            const auto edges = cached_edge_count();
            const auto version = store->graph_version();
            const bool ready = version && *version == std::optional<uint32_t>(2);
            const nlohmann::json stored_version =
                version && *version ? nlohmann::json(**version) : nlohmann::json(nullptr);
            const auto [total, embedded] = *counts;
            report["store"] = {{"backend", "sqlite"},
                               {"total_rows", total},
                               {"embedded", embedded},
                               {"pending", total >= embedded ? total - embedded : 0},
                               {"structural_edges", edges ? nlohmann::json(*edges) : nlohmann::json(nullptr)},
                               {"graph_version", stored_version},
                               {"graph_ready", ready}};
        }
    return json::dump(report).value_or("{}");
}

namespace detail {
void reset_edge_count_cache() {
    while (g_in_flight.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
}
}  // namespace detail

}  // namespace brek::rune
