// Upkeep around reads and writes: rows written without layers get their
// labels and work rows their end date, the older operator memory comes in
// once, and the facts that live outside memory (agent memory files, house
// rules, handover notes, CLAUDE.md files) are mirrored into rows with vectors.

#include "memory_tool/memory_tool.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "memory_layers/mirror.h"
#include "memory_layers/personal.h"
#include "project_memory/project_memory.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>

namespace brek::memory_tool {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "brek_core::mcp_handler";
constexpr auto kMirrorEvery = std::chrono::seconds(300);
constexpr int64_t kEmbedRound = 256;

std::mutex s_throttle_mutex;
std::map<int64_t, std::chrono::steady_clock::time_point> s_last_mirror;
std::mutex s_ltm_mutex;  // the once-per-process ltm import, which tests may reset
bool s_ltm_done = false;

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

double modified_or(const fs::path& path, double fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fallback;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// True when this project ran less than five minutes ago; otherwise the run
// is recorded now, before the work, so a failing run still counts.
bool throttled(int64_t project_id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(s_throttle_mutex);
    auto it = s_last_mirror.find(project_id);
    if (it != s_last_mirror.end() && now - it->second < kMirrorEvery) return true;
    s_last_mirror[project_id] = now;
    return false;
}

// Partial indexes for the scans every read repeats: the unlabelled rows, the
// open work rows, the rows still waiting for a vector and the tagged rows.
// Without them each of those scans walks every row's vector, which the layer
// columns come after.
void upkeep_indexes(sql::Connection& conn, const std::string& table) {
    for (const char* statement :
         {"CREATE INDEX IF NOT EXISTS idx_{0}_unlabelled ON {0}(id) WHERE layer IS NULL",
          "CREATE INDEX IF NOT EXISTS idx_{0}_open_work ON {0}(id) WHERE kind = 'work' AND valid_until IS NULL AND "
          "superseded_by IS NULL",
          "CREATE INDEX IF NOT EXISTS idx_{0}_unembedded ON {0}(project_id, id) WHERE embedding IS NULL OR "
          "COALESCE(embed_v, 1) != 2",
          "CREATE INDEX IF NOT EXISTS idx_{0}_tagged ON {0}(id, tags) WHERE tags IS NOT NULL"})
        (void)conn.exec(fmt::format(fmt::runtime(statement), table));  // a missing tags column only skips its index
}

std::string stats_text(const memory_layers::MirrorStats& s) {
    return fmt::format("inserted {}, updated {}, retired {}", s.inserted, s.updated, s.retired);
}

struct Sources {
    std::optional<std::string> folder;
    std::vector<std::tuple<int64_t, std::string, double>> rules;
};

Sources read_sources(int64_t project_id, bool user) {
    Sources out;
    auto ro = session_log::shared_ro();
    if (!ro) return out;
    if (auto path = ro->query_text("SELECT path FROM cs_projects WHERE id = ?1", project_id); path && *path &&
                                                                                               !(*path)->empty())
        out.folder = **path;
    auto stmt = ro->prepare(user ? "SELECT id, rule_text, created_at FROM cs_house_rules WHERE enabled = 1 AND "
                                   "(project_id = ?1 OR project_id IS NULL) ORDER BY id"
                                 : "SELECT id, rule_text, created_at FROM cs_house_rules WHERE enabled = 1 AND "
                                   "project_id = ?1 ORDER BY id");
    if (stmt && stmt->bind(1, project_id)) {
        std::vector<std::tuple<int64_t, std::string, double>> rules;
        bool failed = false;
        while (true) {
            auto more = stmt->step();
            if (!more) {
                failed = true;
                break;
            }
            if (!*more) break;
            rules.emplace_back(stmt->int64(0), stmt->text(1), stmt->real(2));
        }
        if (!failed) out.rules = std::move(rules);
    }
    return out;
}

std::vector<memory_layers::MirrorItem> automem_items(const fs::path& folder, bool user, double now) {
    std::vector<memory_layers::MirrorItem> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto& p = entry.path();
        const std::string name = p.filename().string();
        if (p.extension() != ".md" || !text::is_valid_utf8(name)) continue;
        files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        const auto content = read_text(p);
        if (!content) continue;
        if (auto item = memory_layers::automem_item(p.stem().string(), *content, user, modified_or(p, now)))
            out.push_back(std::move(*item));
    }
    return out;
}

std::vector<memory_layers::MirrorItem> handover_items(const fs::path& folder, bool user, double now) {
    std::vector<memory_layers::HandoverFile> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string lower = text::ascii_lower(name);
        if (!lower.starts_with("handover") || !lower.ends_with(".md") || !entry.is_regular_file(ec)) continue;
        if (auto content = read_text(entry.path()))
            files.push_back({name, *content, modified_or(entry.path(), now)});
    }
    return memory_layers::handover_items(files, user);
}

void embed_missing(const std::string& table, int64_t project_id) {
    std::vector<memory_layers::MissingEmbedding> missing;
    {
        auto ro = session_log::shared_ro();
        if (!ro) return;
        auto rows = memory_layers::rows_missing_embedding(*ro, table, project_id, kEmbedRound);
        if (!rows) return;
        missing = std::move(*rows);
    }
    std::vector<std::pair<int64_t, std::string>> vectors;
    for (const auto& row : missing) {
        if (auto reason = embed_migrate::bulk_hold()) {
            log::info(kLog, "memory_layers: label migration paused ({}); {} rows done this round", *reason, vectors.size());
            break;
        }
        auto vector = embed::embed_text(embed::document_text(row.title, row.body));
        if (vector) vectors.emplace_back(row.id, project_memory::embedding_to_blob(*vector));
    }
    if (vectors.empty()) return;
    auto rw = session_log::shared_rw();
    if (!rw) return;
    for (const auto& [id, blob] : vectors)
        (void)rw->conn().execute(fmt::format("UPDATE {} SET embedding = ?1, embed_v = 2 WHERE id = ?2", table),
                          sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, id);
}

}  // namespace

void memory_layers_label_new() {
    const std::string table = internal::memory_table();
    const int64_t user = user_project();
    auto rw = session_log::shared_rw();
    if (!rw) return;
    auto& conn = rw->conn();
    (void)memory_layers::migrate(conn, table);
    upkeep_indexes(conn, table);
    std::vector<int64_t> users;
    if (user >= 1) users.push_back(user);
    if (auto counts = memory_layers::backfill(conn, table, users); !counts)
        log::warn(kLog, "memory_layers: backfill failed: {}", counts.error().message);
    // The expiry statement itself would walk the whole table through the superseded index; the partial index
    // answers at once whether any open work row is left.
    const auto open_work = conn.query_int(fmt::format(
        "SELECT 1 FROM {0} INDEXED BY idx_{0}_open_work WHERE kind = 'work' AND valid_until IS NULL AND superseded_by "
        "IS NULL LIMIT 1",
        table));
    if (open_work && !*open_work) {
        // nothing to end
    } else if (auto ended = memory_layers::expire_work_rows(conn, table); !ended)
        log::warn(kLog, "memory_layers: work expiry failed: {}", ended.error().message);
    else if (*ended > 0)
        log::info(kLog, "memory_layers: {} progress/next rows given a 14-day end date", *ended);
    if (user < 1) return;
    std::lock_guard lock(s_ltm_mutex);
    if (s_ltm_done) return;
    s_ltm_done = true;  // spent even when the import fails
    if (auto imported = memory_layers::import_ltm(conn, table, user); !imported)
        log::warn(kLog, "memory_layers: ltm import failed: {}", imported.error().message);
    else
        log::info(kLog, "memory_layers: imported {} ltm rows as candidates, skipped {} secret-looking",
                  imported->imported, imported->skipped);
}

void memory_layers_sync_mirrors(int64_t project_id, int64_t user_project_id) {
    if (throttled(project_id)) return;
    if (!central_stream::enabled()) {
        // No mirrors without the central stream, but rows written without a vector (split parts, failed
        // embeddings) still get one, or they would never be found by a search.
        embed_missing("project_memory", project_id);
        return;
    }
    central_stream::ensure_backfilled();
    const std::string table = "cs_project_memory";
    const double now = now_seconds();
    const bool user = user_project_id >= 1 && project_id == user_project_id;
    const auto sources = read_sources(project_id, user);
    const fs::path home = paths::home();

    std::map<std::string, std::vector<memory_layers::MirrorItem>> items;
    for (const char* prefix : {"automem:", "rule:", "handover:", "claudemd:"}) items[prefix];
    if (sources.folder) items["automem:"] = automem_items(memory_layers::claude_memory_dir(home, *sources.folder), user, now);
    for (const auto& [id, rule, created] : sources.rules)
        if (auto item = memory_layers::house_rule_item(id, rule, user, created)) items["rule:"].push_back(std::move(*item));
    if (sources.folder && memory_layers::variant("BREK_MEMORY_MIRROR_HANDOVERS"))
        items["handover:"] = handover_items(*sources.folder, user, now);
    if (memory_layers::variant("BREK_MEMORY_MIRROR_CLAUDEMD")) {
        auto add_file = [&](const fs::path& path, std::string_view scope) {
            if (auto content = read_text(path)) {
                auto found = memory_layers::claude_md_items(scope, *content, modified_or(path, now));
                std::move(found.begin(), found.end(), std::back_inserter(items["claudemd:"]));
            }
        };
        if (sources.folder) add_file(fs::path(*sources.folder) / "CLAUDE.md", "project");
        if (user) add_file(home / ".claude" / "CLAUDE.md", "global");
    }

    {
        auto rw = session_log::shared_rw();
        if (!rw) return;
        (void)memory_layers::migrate(rw->conn(), table);
        for (const char* prefix : {"automem:", "rule:", "handover:", "claudemd:"}) {
            auto stats = memory_layers::sync_mirror(rw->conn(), table, project_id, prefix, items[prefix], now);
            if (!stats)
                log::warn(kLog, "memory_layers: mirror {} project {} failed: {}", prefix, project_id,
                          stats.error().message);
            else if (stats->inserted || stats->updated || stats->retired)
                log::info(kLog, "memory_layers: mirror {} project {}: {}", prefix, project_id, stats_text(*stats));
        }
    }
    embed_missing(table, project_id);
}

namespace detail {

void reset() {
    {
        std::lock_guard lock(s_throttle_mutex);
        s_last_mirror.clear();
    }
    std::lock_guard lock(s_ltm_mutex);
    s_ltm_done = false;
}

}  // namespace detail
}  // namespace brek::memory_tool
