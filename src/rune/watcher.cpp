#include "rune/watcher.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune/daily.h"
#include "rune/extract.h"
#include "rune/indexing.h"
#include "rune/source_files.h"
#include "rune_store/loaded.h"
#include "rune_store/vectors.h"
#include "vector_index/vector_index.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace brek::rune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Projects = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTarget = "brek_core::rune";
constexpr auto kQuiet = std::chrono::seconds(2);
constexpr auto kCollectWait = std::chrono::seconds(15);
constexpr auto kHeldSleep = std::chrono::seconds(15);
constexpr auto kDeferralLimit = std::chrono::seconds(300);
constexpr auto kFlushEvery = std::chrono::seconds(3599);
constexpr uint32_t kDirMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_DELETE_SELF | IN_ONLYDIR;

enum class Kind { Changed, Removed };

struct PreparedUpdate {
    std::string project, file;
    fs::path path;  // as the watcher saw it, to offer again after a failed write
    std::vector<Symbol> symbols;
    std::vector<std::optional<std::vector<float>>> vectors;
    std::vector<CodeEdge> edges;
    bool removed = false;
};

// Is `root` a component-wise prefix of `path`? The remainder comes back.
std::optional<fs::path> under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

std::optional<uint64_t> bytes_written() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return std::nullopt;
}

struct PauseReason {
    std::string text;
    bool hard;
};

std::optional<PauseReason> pause_reason() {
    const auto m = embed_migrate::machine_state();
    if (m.free_disk_bytes && *m.free_disk_bytes < 2'000'000'000ull) return PauseReason{"free disk below 2 GB", true};
    if (m.pressure == machine_load::Pressure::Critical) return PauseReason{"memory pressure critical", true};
    if (m.pressure == machine_load::Pressure::Warning) return PauseReason{"memory pressure warning", false};
    if (m.memory_level && *m.memory_level < 10) return PauseReason{"free memory below 10%", false};
    if (m.load_1m && *m.load_1m > 1.5 * m.cores) return PauseReason{"CPU overloaded", false};
    return std::nullopt;
}

// The state of one running watcher, owned by its thread; start and stop
// reach it only through the stop event.
class Watcher {
public:
    Watcher(UniqueFd inotify, UniqueFd stop, Projects projects)
        : m_inotify(std::move(inotify)), m_stop(std::move(stop)), m_projects(std::move(projects)) {}

    int stop_fd() const { return m_stop.get(); }
    uint64_t watches() const { return m_watches.load(); }

    // Watches the root and every folder below it that is not build output.
    Result<void> watch_tree(const fs::path& root) {
        BREK_TRY_VOID(add_watch(root));
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
            if (is_build_output(it->path(), m_projects)) {
                it.disable_recursion_pending();
                continue;
            }
            (void)add_watch(it->path());
        }
        return {};
    }

    void run() {
        for (;;) {
            // Idle: wait without a limit; collecting: at most 15 seconds.
            if (!receive(m_pending.empty() ? std::nullopt : std::optional(Clock::now() + kCollectWait))) return;
            // The quiet window: every event moves the deadline.
            auto deadline = Clock::now() + kQuiet;
            for (;;) {
                const uint64_t before = m_events;
                if (!receive(deadline)) return;
                if (m_events == before) break;
                deadline = m_last_event + kQuiet;
            }
            process_ripe();
        }
    }

private:
    Result<void> add_watch(const fs::path& dir) {
        const int wd = ::inotify_add_watch(m_inotify.get(), dir.c_str(), kDirMask);
        if (wd < 0) return fail(std::error_code(errno, std::generic_category()).message());
        if (m_dirs.emplace(wd, dir).second) m_watches.fetch_add(1);
        else m_dirs[wd] = dir;
        return {};
    }

    void record(const fs::path& path, Kind kind) {
        const auto now = Clock::now();
        m_pending[path] = {kind, now};
        m_last_event = now;
        ++m_events;
    }

    // A folder that appears gets its watch; what was written into it before
    // the watch existed is picked up by walking it once.
    void folder_appeared(const fs::path& dir) {
        if (is_build_output(dir, m_projects)) return;
        if (!add_watch(dir)) return;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink(ec)) continue;
            if (it->is_directory(ec)) {
                if (is_build_output(it->path(), m_projects))
                    it.disable_recursion_pending();
                else
                    (void)add_watch(it->path());
            } else {
                record(it->path(), Kind::Changed);
            }
        }
    }

    // The kernel dropped events: every project is looked at whole again,
    // its sources as changed and its stored files that are gone as removed.
    void rescan() {
        log::warn(kTarget, "rune: watcher event queue overflowed; rescanning the watched projects");
        auto store = open_store();
        for (const auto& [root, name] : m_projects) {
            std::error_code ec;
            if (!fs::is_directory(root, ec)) continue;
            if (auto files = source_files(root))
                for (const auto& f : *files) record(f, Kind::Changed);
            if (!store) continue;
            if (auto counts = store->file_symbol_counts())
                for (const auto& [project, file, n] : *counts)
                    if (project == name && !fs::exists(fs::path(root) / file, ec))
                        record(fs::path(root) / file, Kind::Removed);
            (void)watch_tree(root);
        }
    }

    void drain_inotify() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_inotify.get(), buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += ssize_t(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    rescan();
                    continue;
                }
                const auto dir = m_dirs.find(ev->wd);
                if (ev->mask & IN_IGNORED) {
                    if (dir != m_dirs.end()) {
                        m_dirs.erase(dir);
                        m_watches.fetch_sub(1);
                    }
                    continue;
                }
                if (dir == m_dirs.end() || ev->len == 0) continue;
                const fs::path path = dir->second / ev->name;
                if (ev->mask & IN_ISDIR) {
                    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) folder_appeared(path);
                    continue;
                }
                if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
                    record(path, Kind::Removed);
                else
                    record(path, Kind::Changed);
            }
        }
    }

    // Waits for events until `deadline` (none: no limit). False when stopped.
    bool receive(std::optional<Clock::time_point> deadline) {
        for (;;) {
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return true;
                timeout = int(std::min<int64_t>(left, INT32_MAX));
            }
            pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
            const int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                log::error(kTarget, "rune: watcher error: {}", std::error_code(errno, std::generic_category()).message());
                return false;
            }
            if (fds[1].revents) return false;
            if (fds[0].revents & POLLIN) {
                drain_inotify();
                return true;
            }
            if (r == 0) return true;
        }
    }

    const std::pair<std::string, std::string>* project_of(const fs::path& path) const {
        for (const auto& p : m_projects)
            if (under(path, p.first)) return &p;
        return nullptr;
    }

    void process_ripe() {
        const auto now = Clock::now();
        std::vector<std::pair<fs::path, Kind>> ripe;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const auto age = std::chrono::floor<std::chrono::seconds>(now - it->second.second);
            if (age >= kQuiet && !is_build_output(it->first, m_projects)) {
                ripe.emplace_back(it->first, it->second.first);
                it = m_pending.erase(it);
            } else if (age >= kQuiet) {
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        if (ripe.empty()) return;

        std::set<fs::path> accepted;
        for (const auto& [root, name] : m_projects) {
            std::vector<std::string> candidates;
            for (const auto& [path, kind] : ripe)
                if (kind == Kind::Changed && detect_language(path))
                    if (auto rest = under(path, root)) candidates.push_back(rest->string());
            if (candidates.empty()) continue;
            auto sources = source_files(root, candidates);
            if (!sources) {
                log::warn(kTarget, "rune: watcher source selection failed: {}", sources.error().message);
                continue;
            }
            for (auto& s : *sources) accepted.insert(std::move(s));
        }
        std::vector<std::pair<fs::path, Kind>> kept;
        for (auto& [path, kind] : ripe)
            if (detect_language(path) && (kind == Kind::Removed || accepted.contains(path)))
                kept.emplace_back(std::move(path), kind);
        if (kept.empty()) return;

        if (auto reason = pause_reason()) {
            if (!m_pause_began) m_pause_began = Clock::now();
            if (reason->hard || Clock::now() - *m_pause_began < kDeferralLimit) {
                if (m_reported != reason->text)
                    log::info(kTarget, "rune: watcher paused ({}), {} files held", reason->text, kept.size());
                m_reported = reason->text;
                for (auto& [path, kind] : kept) m_pending[path] = {kind, Clock::now()};
                std::this_thread::sleep_for(kHeldSleep);
                return;
            }
            if (m_reported)
                log::info(kTarget, "rune: watcher resumed after {}s although {} (deferral limit)", paused_seconds(),
                          reason->text);
        } else if (m_reported) {
            log::info(kTarget, "rune: watcher resumed after {}s ({} cleared)", paused_seconds(), *m_reported);
        }
        m_pause_began.reset();
        apply(kept);
        m_reported.reset();
        m_pause_began.reset();
    }

    int64_t paused_seconds() const {
        if (!m_pause_began) return 0;
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *m_pause_began).count();
    }

    std::optional<PreparedUpdate> prepare(const RuneStore& store, const fs::path& path, Kind kind) const {
        const auto* project = project_of(path);
        if (!project) return std::nullopt;
        const auto rest = under(path, project->first);
        PreparedUpdate u{project->second, rest ? rest->string() : path.string(), path, {}, {}, {}, kind == Kind::Removed};
        if (u.removed) return u;
        const auto language = detect_language(path);
        if (!language || !embed::is_ready()) return std::nullopt;
        auto graph = extract_file_graph(path, project->second, project->first, *language);
        if (graph.empty()) return std::nullopt;
        auto stored = store.file_embeddings_by_hash(u.project, u.file);
        std::vector<std::string> texts;
        std::vector<size_t> queued;
        u.vectors.resize(graph.symbols.size());
        for (size_t i = 0; i < graph.symbols.size(); ++i) {
            const auto& s = graph.symbols[i];
            if (stored)
                if (auto it = stored->find(symbol_hash(s)); it != stored->end()) {
                    u.vectors[i] = it->second;
                    continue;
                }
            texts.push_back(PendingRow{0, s.project, s.name, s.natural_name, s.doc}.embed_text());
            queued.push_back(i);
        }
        if (!texts.empty()) {
            auto batch = embed::embed_batch_at(texts, true);
            if (batch && batch->size() == texts.size())
                for (size_t j = 0; j < queued.size(); ++j)
                    if ((*batch)[j].size() == 256) u.vectors[queued[j]] = std::move((*batch)[j]);
        }
        u.symbols = std::move(graph.symbols);
        u.edges = std::move(graph.edges);
        return u;
    }

    void apply(const std::vector<std::pair<fs::path, Kind>>& kept) {
        auto store = open_store();
        if (!store) return;
        ensure_loaded();
        auto gate = embed::acquire_gate();

        std::vector<PreparedUpdate> updates;
        for (const auto& [path, kind] : kept)
            if (auto u = prepare(*store, path, kind)) updates.push_back(std::move(*u));
        std::vector<int64_t> removed_ids;
        for (const auto& u : updates)
            if (auto ids = store->ids_for_file(u.project, u.file))
                removed_ids.insert(removed_ids.end(), ids->begin(), ids->end());
        const auto written_before = bytes_written();

        std::set<std::string> touched;
        uint64_t updated = 0, removed = 0;
        for (const auto& u : updates) {
            touched.insert(u.project);
            if (u.removed) {
                ++removed;
                (void)store->delete_file(u.project, u.file);
                (void)store->remove_file_edges(u.project, u.file);
                continue;
            }
            ++updated;
            std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>> rows;
            for (size_t i = 0; i < u.symbols.size(); ++i)
                rows.emplace_back(SymbolRow::from_symbol(u.symbols[i]), u.vectors[i]);
            if (auto r = store->replace_file(u.project, u.file, rows); !r) {
                // A busy or failing database must not lose the save: the file is
                // offered again with the next batch.
                log::error(kTarget, "rune: watcher SQLite write failed for {}: {}", u.file, r.error().message);
                m_pending[u.path] = {Kind::Changed, Clock::now()};
            }
            if (auto r = store->write_file_edges(u.project, u.file, u.edges); !r)
                log::error(kTarget, "rune: watcher graph write failed for {}: {}", u.file, r.error().message);
        }
        for (const auto& project : touched) {
            const auto start = Clock::now();
            if (auto r = store->resolve_project_edges(project); !r)
                log::error(kTarget, "rune: watcher graph resolve failed for {}: {}", project, r.error().message);
            log::info(kTarget, "rune: watcher resolved {} graph in {} ms", project,
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        }
        const auto written_after = bytes_written();
        if (written_before && written_after) {
            const uint64_t bytes = *written_after > *written_before ? *written_after - *written_before : 0;
            log::info(kTarget, "rune: save SQLite {:.1f} MB for {} files updated, {} removed (watcher batch)",
                      double(bytes) / 1'000'000.0, updated, removed);
        }
        if (updated + removed == 0) return;

        std::vector<int64_t> add_ids;
        std::vector<float> add_floats;
        for (const auto& u : updates) {
            if (u.removed) continue;
            auto v = store->embedded_vectors_for_file(u.project, u.file);
            if (!v) {
                log::warn(kTarget, "rune: reading vectors for {}/{}: {}", u.project, u.file, v.error().message);
                continue;
            }
            add_ids.insert(add_ids.end(), v->first.begin(), v->first.end());
            add_floats.insert(add_floats.end(), v->second.begin(), v->second.end());
        }
        auto& index = vector_index::rune_vectors();
        auto patched = index.apply_delta(removed_ids, add_ids, add_floats);
        uint64_t total = 0;
        if (patched && *patched) {
            total = index.len().value_or(0);
            publish_index(*store, total);
            mark_sidecar_dirty();
            const auto flushed = last_flush();
            if (!flushed || Clock::now() - *flushed > kFlushEvery) flush_sidecar("watcher batch, hourly");
        } else {
            if (!patched) log::warn(kTarget, "rune: incremental patch failed ({}); rebuilding", patched.error().message);
            reload_index_from_store(*store);
            auto& slot = rune_index_slot();
            std::shared_lock lock(slot.mutex);
            total = slot.value ? slot.value->total_symbols : 0;
        }
        log::info(kTarget, "rune: watcher batch \u2014 {} files updated, {} removed ({} total symbols)", updated,
                  removed, total);
    }

    UniqueFd m_inotify;
    UniqueFd m_stop;
    const Projects m_projects;
    std::unordered_map<int, fs::path> m_dirs;
    std::atomic<uint64_t> m_watches{0};
    std::map<fs::path, std::pair<Kind, Clock::time_point>> m_pending;
    Clock::time_point m_last_event{};
    uint64_t m_events = 0;
    std::optional<std::string> m_reported;
    std::optional<Clock::time_point> m_pause_began;
};

struct Running {
    std::shared_ptr<Watcher> watcher;  // shared with its thread, which may outlive the handle
    std::thread thread;
};

std::mutex g_watcher_mutex;
std::optional<Running> g_running;

}  // namespace

bool is_build_output(const fs::path& path, const Projects& projects) {
    static const std::set<std::string> kNames = {".git",   "venv",   "dist",        "build",       ".venv",
                                                 ".next",  "target", ".build",      "DerivedData", "__pycache__",
                                                 "node_modules"};
    std::optional<fs::path> best;
    size_t fewest = SIZE_MAX;
    for (const auto& [root, name] : projects)
        if (auto rest = under(path, root)) {
            const size_t n = size_t(std::distance(rest->begin(), rest->end()));
            if (n < fewest) {
                fewest = n;
                best = std::move(*rest);
            }
        }
    const fs::path examined = best ? *best : path;
    for (const auto& part : examined)
        if (kNames.contains(part.string())) return true;
    return false;
}

WatchCounts watch_counts() {
    WatchCounts out;
    {
        std::lock_guard lock(g_watcher_mutex);
        if (g_running) out.in_use = g_running->watcher->watches();
    }
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    uint64_t max = 0;
    if (in >> max) out.max_user_watches = max;
    return out;
}

bool watcher_running() {
    std::lock_guard lock(g_watcher_mutex);
    return g_running.has_value();
}

void start_watcher() {
    std::unique_lock lock(g_watcher_mutex);
    if (g_running) {
        log::info(kTarget, "rune: watcher already running");
        return;
    }
    start_daily();
    auto projects = projects_to_index();
    if (projects.empty()) {
        log::info(kTarget, "rune: no projects to watch, watcher not started");
        return;
    }
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify.open() || !stop.open()) {
        log::error(kTarget, "rune: failed to create watcher: {}",
                   std::error_code(errno, std::generic_category()).message());
        return;
    }
    auto watcher = std::make_shared<Watcher>(std::move(inotify), std::move(stop), projects);
    size_t watched = 0;
    for (const auto& [root, name] : projects) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        if (auto r = watcher->watch_tree(root); !r)
            log::error(kTarget, "rune: failed to watch {}: {}", root, r.error().message);
        else
            ++watched;
    }
    log::info(kTarget, "rune: watcher started, watching {} projects", watched);
    auto thread = thread::spawn("rune-watcher", [watcher] {
        thread::enter_background_band();
        watcher->run();
    });
    if (!thread) {
        log::error(kTarget, "rune: failed to spawn rune watcher thread: {}", thread.error().message);
        return;
    }
    g_running = Running{std::move(watcher), std::move(*thread)};
    lock.unlock();

    auto store = open_store();
    const auto version = store ? store->graph_version() : Result<std::optional<uint32_t>>(std::nullopt);
    if (!store || !version || *version != std::optional<uint32_t>(2)) {
        log::info(kTarget, "rune: structural graph schema changed; scheduling all-project backfill");
        (void)thread::spawn_detached("rune-graph-backfill", [] {
            thread::enter_background_band();
            (void)index_projects();
        });
    }
}

void stop_watcher() {
    std::optional<Running> running;
    {
        std::lock_guard lock(g_watcher_mutex);
        running.swap(g_running);
    }
    if (!running) return;
    const uint64_t one = 1;
    (void)::write(running->watcher->stop_fd(), &one, sizeof one);
    log::info(kTarget, "rune: watcher stopped");
    // A batch being applied is finished first; the thread then ends.
    if (running->thread.joinable()) running->thread.join();
}

}  // namespace brek::rune
