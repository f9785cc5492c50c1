#include "system_watch/system_watch.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "mcp_handler/mcp_handler.h"
#include "mesh_hub/mesh_hub.h"
#include "session_db/session_db.h"
#include "session_log/current_manager.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_tools/verify.h"
#include "tmux/sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

namespace brek::system_watch {
namespace {

constexpr std::string_view kLog = "brek_core::system_watch";

std::mutex g_latest_mutex;
std::optional<Reading> g_latest;

std::mutex g_detail_mutex;
std::function<Reading()> g_reader;
std::chrono::milliseconds g_interval = kInterval;
std::optional<std::optional<std::string>> g_host;
std::atomic<bool> g_started{false};
std::atomic<uint64_t> g_generation{0};

uint64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

std::string gb(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

std::optional<std::string> pressure_part(Pressure p) {
    if (p == Pressure::Normal) return std::nullopt;
    return fmt::format("memory pressure {}", machine_load::to_string(p));
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

Reading read_now() {
    std::function<Reading()> reader;
    {
        std::lock_guard lock(g_detail_mutex);
        reader = g_reader;
    }
    return reader ? reader() : Reading::now();
}

void store_latest(const Reading& r) {
    std::lock_guard lock(g_latest_mutex);
    g_latest = r;
}

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS system_watch_state (machine TEXT PRIMARY KEY, level TEXT NOT NULL, last_sent INTEGER)";

std::optional<std::string> host_name() {
    {
        std::lock_guard lock(g_detail_mutex);
        if (g_host) return *g_host;
    }
    char buf[257] = {};
    if (::gethostname(buf, 256) != 0) return std::nullopt;
    return std::string(buf, ::strnlen(buf, 256));
}

}  // namespace

std::string_view to_string(Level level) {
    switch (level) {
        case Level::Warn: return "warn";
        case Level::Critical: return "critical";
        case Level::Ok: break;
    }
    return "ok";
}

Level level_from_str(std::string_view text) {
    if (text == "warn") return Level::Warn;
    if (text == "critical") return Level::Critical;
    return Level::Ok;
}

std::string Alert::log_form() const {
    switch (kind) {
        case Kind::Raise: return raised == Level::Critical ? "Raise(Critical)" : raised == Level::Warn ? "Raise(Warn)" : "Raise(Ok)";
        case Kind::Clear: return "Clear";
        case Kind::None: break;
    }
    return "None";
}

Reading Reading::now() {
    Reading r;
    r.swap = machine_load::swap_usage();
    r.pressure = machine_load::memory_pressure();
    r.free_disk_bytes = machine_load::free_disk_bytes();
    if (auto sessions = tmux::list_sessions(tmux::Machine::local())) {
        uint64_t n = 0;
        for (const auto& s : *sessions)
            if (!session_tools::is_bare_shell(s.current_command)) ++n;
        r.agents = n;
    }
    r.read_at = now_seconds();
    return r;
}

Level Reading::watch_level(Level last) const {
    const uint64_t critical_disk = last == Level::Critical ? 5'500'000'000ull : kCriticalDisk;
    const uint64_t share = last == Level::Ok ? kSwapShare : 70;
    const uint64_t warn_disk = last == Level::Ok ? kWarnDisk : 11'000'000'000ull;
    if (pressure == Pressure::Critical || (free_disk_bytes && *free_disk_bytes < critical_disk)) return Level::Critical;
    if (pressure == Pressure::Warning) return Level::Warn;
    // 128-bit products: a swap total near the top of 64 bits must not wrap.
    if (swap && swap->second != 0 &&
        static_cast<unsigned __int128>(swap->first) * 100 > static_cast<unsigned __int128>(swap->second) * share)
        return Level::Warn;
    if (free_disk_bytes && *free_disk_bytes < warn_disk) return Level::Warn;
    return Level::Ok;
}

Level Reading::level() const { return watch_level(Level::Ok); }

std::string Reading::describe() const {
    std::vector<std::string> parts;
    if (auto p = pressure_part(pressure)) parts.push_back(*p);
    if (swap) parts.push_back(fmt::format("swap {} of {} GB", gb(swap->first), gb(swap->second)));
    if (agents) parts.push_back(fmt::format("{} agent{} running", *agents, *agents == 1 ? "" : "s"));
    if (free_disk_bytes) parts.push_back(fmt::format("{} GB disk free", gb(*free_disk_bytes)));
    return join(parts);
}

nlohmann::json Reading::to_json() const {
    using nlohmann::json;
    json out = json::object();
    out["agents"] = agents ? json(*agents) : json(nullptr);
    out["free_disk_bytes"] = free_disk_bytes ? json(*free_disk_bytes) : json(nullptr);
    out["level"] = to_string(level());
    out["machine"] = local_name();
    out["memory_pressure"] = machine_load::to_string(pressure);
    out["read_at"] = read_at;
    out["summary"] = describe();
    out["swap_total_bytes"] = swap ? json(swap->second) : json(nullptr);
    out["swap_used_bytes"] = swap ? json(swap->first) : json(nullptr);
    out["thresholds"] = {
        {"critical", fmt::format("memory pressure critical, or free disk under {} GB", 5)},
        {"warn", fmt::format("memory pressure warning, swap over {}%, or free disk under {} GB", 75, 10)}};
    return out;
}

Alert next_alert(WatchState& s, Level n, uint64_t t) {
    const Level c = s.level;
    const auto since = [t](uint64_t from) { return t > from ? t - from : 0; };
    if (n == Level::Warn && c == Level::Ok) {
        if (!s.warn_since) {
            s.warn_since = t;
            return {};
        }
        if (since(*s.warn_since) < 300) return {};
    }
    s.warn_since.reset();
    if (n < c) {
        if (!s.drop_since) {
            s.drop_since = t;
            return {};
        }
        if (since(*s.drop_since) < 600) return {};
    }
    s.drop_since.reset();
    s.level = n;
    if (n > c) {
        s.last_sent = t;
        return {Alert::Kind::Raise, n};
    }
    if (n == Level::Ok && c != Level::Ok && s.last_sent) {
        s.last_sent.reset();
        return {Alert::Kind::Clear, Level::Ok};
    }
    return {};
}

WatchState load_state(const std::string& name) {
    WatchState s;
    auto loaded = [&]() -> Result<void> {
        auto conn = BREK_TRY(session_db::memory_db());
        BREK_TRY_VOID(conn.exec(kCreate));
        auto stmt = BREK_TRY(conn.prepare("SELECT level, last_sent FROM system_watch_state WHERE machine=?1"));
        BREK_TRY_VOID(stmt.bind(1, name));
        if (BREK_TRY(stmt.step())) {
            s.level = level_from_str(stmt.text(0));
            if (auto v = stmt.int64_opt(1); v && *v >= 0) s.last_sent = static_cast<uint64_t>(*v);
        }
        return {};
    }();
    if (!loaded) s = WatchState{};
    return s;
}

Result<void> save_state(const std::string& name, const WatchState& state) {
    auto conn = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(conn.exec(kCreate));
    std::optional<int64_t> last;
    if (state.last_sent) last = static_cast<int64_t>(*state.last_sent);
    BREK_TRY_VOID(conn.execute("INSERT INTO system_watch_state(machine, level, last_sent) VALUES (?1, ?2, ?3)\n"
                               "             ON CONFLICT(machine) DO UPDATE SET level=excluded.level, "
                               "last_sent=excluded.last_sent",
                               name, std::string(to_string(state.level)), last));
    return {};
}

Reading current() {
    {
        std::lock_guard lock(g_latest_mutex);
        if (g_latest) {
            const uint64_t now = now_seconds();
            const uint64_t age = now > g_latest->read_at ? now - g_latest->read_at : 0;
            if (age <= 89 || now == 0) return *g_latest;
        }
    }
    auto r = read_now();
    store_latest(r);
    return r;
}

std::string local_name() {
    if (auto fleet = mcp_handler::fleet_name()) return *fleet;
    if (auto host = host_name()) {
        std::string name(text::trim_unicode(text::utf8_lossy(*host)));
        if (name.size() > 5 && name.ends_with(".local")) name.resize(name.size() - 6);
        if (!name.empty()) return name;
    }
    return "this Mac";
}

std::string machine_name(std::string_view machine) {
    const auto trimmed = text::trim_unicode(machine);
    if (trimmed.empty() || trimmed == "local" || trimmed == "host") return local_name();
    return std::string(trimmed);
}

std::string level_line(std::string_view display_name, const Reading& reading) {
    return fmt::format("{} is at {}: {}.", display_name, to_string(reading.level()), reading.describe());
}

std::string unknown_line(std::string_view display_name) {
    return fmt::format("{} is at unknown: its memory, swap and disk levels have not been reported to this Brek.",
                       display_name);
}

std::optional<std::string> spawn_note(std::string_view display_name, const std::optional<Reading>& reading, bool force,
                                      bool quiet_when_unknown) {
    if (reading) {
        if (force || reading->level() != Level::Ok) return level_line(display_name, *reading);
        return std::nullopt;
    }
    if (quiet_when_unknown) return std::nullopt;
    return unknown_line(display_name);
}

namespace {
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}
}  // namespace

bool has_level_line(std::string_view text) {
    for (auto line : split_lines(text)) {
        const auto t = text::trim_unicode(line);
        if (t.starts_with("This Mac is at ")) return true;
        for (std::string_view marker : {" is at ok: ", " is at warn: ", " is at critical: ", " is at unknown: "})
            if (t.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

std::string name_peer_line(std::string_view text, std::string_view peer) {
    constexpr std::string_view kThis = "This Mac is at ";
    std::string out;
    bool first = true;
    for (auto line : split_lines(text)) {
        if (!first) out += '\n';
        first = false;
        if (line.starts_with(kThis)) out += fmt::format("{} is at {}", peer, line.substr(kThis.size()));
        else out += line;
    }
    return out;
}

std::string short_numbers(const Reading& r) {
    std::vector<std::string> parts;
    if (r.free_disk_bytes) parts.push_back(fmt::format("{} GB disk free", gb(*r.free_disk_bytes)));
    if (r.swap) parts.push_back(fmt::format("swap {}/{} GB", gb(r.swap->first), gb(r.swap->second)));
    if (auto p = pressure_part(r.pressure)) parts.push_back(*p);
    if (r.agents) parts.push_back(fmt::format("{} agent{}", *r.agents, *r.agents == 1 ? "" : "s"));
    return join(parts);
}

std::optional<std::pair<std::string, std::string>> notification(const Alert& alert, const Reading& reading,
                                                                  std::string_view name) {
    switch (alert.kind) {
        case Alert::Kind::Raise:
            return std::pair{
                alert.raised == Level::Critical ? fmt::format("{} is about to run out", name)
                                                 : fmt::format("{} is running low", name),
                fmt::format("{}: {}. Close agents you no longer need on {}, or free disk space there.", name,
                            reading.describe(), name)};
        case Alert::Kind::Clear:
            return std::pair{fmt::format("{} is back to normal", name), fmt::format("{}: {}.", name, reading.describe())};
        case Alert::Kind::None: break;
    }
    return std::nullopt;
}

std::optional<std::string> notice_line(const Alert& alert, const Reading& reading, std::string_view name) {
    if (alert.kind == Alert::Kind::None) return std::nullopt;
    const std::string state =
        alert.kind == Alert::Kind::Raise ? std::string(to_string(alert.raised)) : std::string("back to ok");
    return fmt::format("[brek-system] {}: {} is {}. No reply needed.", short_numbers(reading), name, state);
}

std::string notice_meta(Level level, std::string_view name, uint64_t read_at) {
    nlohmann::ordered_json meta;
    meta["level"] = to_string(level);
    meta["machine_alert"] = name;
    meta["read_at"] = read_at;
    return meta.dump();
}

std::optional<session_log::TmuxSessionRecord> brek_manager() {
    auto project = session_log::brek_project_id();
    if (!project || !*project) return std::nullopt;
    auto rows = session_log::sessions_for_project_id(**project);
    if (!rows) return std::nullopt;
    auto manager = session_log::current_manager(std::move(*rows), 0);
    if (!manager || manager->status == "closed") return std::nullopt;
    return manager;
}

Result<int64_t> nudge(const session_log::TmuxSessionRecord& manager, const std::string& from, const std::string& body,
                      std::optional<std::string> meta) {
    agent_inbox::Message m;
    m.from_session = from;
    m.from_machine = "local";
    m.to_session = manager.tmux_name;
    m.to_machine = manager.machine_id;
    m.to_session_id = manager.id;
    m.body = body;
    m.kind = "system_nudge";
    m.meta = std::move(meta);
    return agent_inbox::send(m);
}

int send_alert(const Alert& alert, const Reading& reading) {
    const auto name = local_name();
    if (auto note = notification(alert, reading, name)) {
        auto request = mesh::make_request("notify", {{"from", "brek-system"},
                                                     {"kind", "inbox"},
                                                     {"title", note->first},
                                                     {"body", note->second},
                                                     {"identifier", "brek.system-levels"}});
        std::string problem;
        if (!request) problem = request.error().message;
        else if (auto answer = mesh::process_request(std::move(*request)); answer.value("type", "") == "error")
            problem = answer.value("message", "");
        if (!problem.empty()) log::warn(kLog, "system-watch: notification not delivered: {}", problem);
    }
    int told = 0;
    if (auto line = notice_line(alert, reading, name)) {
        if (auto manager = brek_manager()) {
            if (auto sent = nudge(*manager, "brek-system", *line, notice_meta(reading.level(), name, reading.read_at)))
                ++told;
            else log::warn(kLog, "system-watch: notice to #{} failed: {}", manager->id, sent.error().message);
        }
    }
    return told;
}

namespace detail {

Alert tick(WatchState& state, const std::string& name, const Reading& reading) {
    store_latest(reading);
    const auto before = std::pair(state.level, state.last_sent);
    const Level level = reading.watch_level(state.level);
    const Alert alert = next_alert(state, level, reading.read_at);
    if (std::pair(state.level, state.last_sent) != before)
        if (auto saved = save_state(name, state); !saved)
            log::warn(kLog, "system-watch: state not saved: {}", saved.error().message);
    if (alert.kind != Alert::Kind::None) {
        const int told = send_alert(alert, reading);
        log::info(kLog, "system-watch: {} ({}): {}; {} session(s) told", to_string(level), alert.log_form(),
                  reading.describe(), told);
    }
    return alert;
}

void set_reader(std::function<Reading()> reader) {
    std::lock_guard lock(g_detail_mutex);
    g_reader = std::move(reader);
}
void set_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(g_detail_mutex);
    g_interval = interval;
}
void set_host_name(std::optional<std::string> host) {
    std::lock_guard lock(g_detail_mutex);
    g_host = std::move(host);
}
void reset() {
    // A running watch thread of an earlier test sees the new generation and ends.
    ++g_generation;
    g_started = false;
    {
        std::lock_guard lock(g_detail_mutex);
        g_reader = {};
        g_interval = kInterval;
        g_host.reset();
    }
    std::lock_guard lock(g_latest_mutex);
    g_latest.reset();
}

}  // namespace detail

void start() {
    if (g_started.exchange(true)) return;
    const uint64_t generation = g_generation.load();
    std::chrono::milliseconds interval;
    {
        std::lock_guard lock(g_detail_mutex);
        interval = g_interval;
    }
    (void)thread::spawn_detached("system-watch", [generation, interval] {
        const auto name = local_name();
        auto state = load_state(name);
        log::info(kLog, "system-watch: last level sent {} (kept across restarts)", to_string(state.level));
        while (true) {
            std::this_thread::sleep_for(interval);
            if (g_generation.load() != generation) return;
            detail::tick(state, name, read_now());
        }
    });
    log::info(kLog, "system-watch: started ({} s)", kInterval.count());
}

}  // namespace brek::system_watch
