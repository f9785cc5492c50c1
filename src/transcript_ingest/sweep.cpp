#include "transcript_ingest/sweep.h"

#include "agent_delivery/agent_delivery.h"
#include "agent_failure/agent_failure.h"
#include "agent_transcript/agent_transcript.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "codex_ingest/codex_ingest.h"
#include "context_window/context_window.h"
#include "file_changes/file_changes.h"
#include "node_client/mesh_machine.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/roles.h"
#include "snapshot_capture/turn_end.h"
#include "tmux/remote_files.h"
#include "tmux/ssh.h"
#include "transcript_ingest/binding.h"
#include "transcript_ingest/lines.h"
#include "transcript_ingest/usage.h"

#include "base/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace brek::transcript_ingest {

namespace fs = std::filesystem;
using nlohmann::json;
using session_log::TmuxSessionRecord;

namespace {

constexpr std::string_view kTarget = "brek_core::transcript_ingest";
constexpr double kRecentTurn = 300;  // older turns are a backlog: no turn end, no failure notice
constexpr auto kReachableFresh = std::chrono::seconds(59);

Hook<Services> s_services;

struct LocalIngest {
    fs::path path;
    uint64_t offset = 0;
    int64_t seq = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string tail;  // the last bytes consumed, to notice a file rewritten in place
};
struct RemoteIngest {
    std::string path;
    uint64_t offset = 0;
    int64_t seq = 0;
    bool skipping = false;  // inside a line longer than one slice
};

std::mutex s_local_mutex;
std::map<int64_t, LocalIngest> s_local;
std::mutex s_remote_mutex;
std::map<int64_t, RemoteIngest> s_remote;

struct Reach {
    std::chrono::steady_clock::time_point at;
    bool reachable = false;
};
std::mutex s_reach_mutex;
std::map<std::string, Reach> s_reach;

std::atomic<bool> s_started{false};

bool is_local(const std::string& machine_id) { return session_log::is_local_machine(machine_id); }

std::string text_of(const json& v, std::string_view key) { return brek::json::text_member(v, key).value_or(""); }

int64_t as_int(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
    return 0;
}

void note_line_usage(int64_t row_id, const json& line) {
    if (text_of(line, "type") != "assistant") return;
    const json& message = brek::json::member_or_null(line, "message");
    const json& usage = brek::json::member_or_null(message, "usage");
    const int64_t tokens = as_int(brek::json::member_or_null(usage, "input_tokens")) +
                           as_int(brek::json::member_or_null(usage, "cache_read_input_tokens")) +
                           as_int(brek::json::member_or_null(usage, "cache_creation_input_tokens"));
    if (tokens < 1) return;
    const int64_t window = context_window::window_for("claude", text_of(message, "model"), std::nullopt);
    const auto at = parse_iso_utc(text_of(line, "timestamp")).value_or(now_seconds());
    note_usage(row_id, {tokens, window, static_cast<double>(tokens) / static_cast<double>(window), at, false});
}

struct Stored {
    int64_t seq = 0;
    int added = 0;
    std::optional<std::string> turn_end;
    std::optional<std::string> failure;
    std::vector<central_stream::NewRow> rows;
};

// One batch of lines into the open transaction; single insert errors are dropped.
Stored store_batch(sql::Connection& conn, int64_t cs, const TmuxSessionRecord& row, const std::vector<json>& lines,
                   int64_t seq, bool local) {
    Stored out;
    out.seq = seq;
    const double now = now_seconds();
    for (const json& line : lines) {
        for (const Event& e : parse_events(line))
            (void)central_stream::insert_event(
                conn, {cs, row.tmux_name, row.machine_id, e.kind, e.ts, "transcript", e.text, e.key}, out.rows);
        const std::string uuid = text_of(line, "uuid");
        if (local && !uuid.empty()) {
            const double t = parse_iso8601(text_of(line, "timestamp")).value_or(0);
            size_t n = 0;
            for (const auto& change : file_changes::from_claude_line(line)) {
                const size_t number = n++;
                auto payload = file_changes::to_json(change);
                if (!payload) continue;
                (void)central_stream::insert_event(conn,
                                                   {cs, row.tmux_name, row.machine_id, "file_change", t, "transcript",
                                                    *payload, uuid + ":fc:" + std::to_string(number)},
                                                   out.rows);
            }
        }
        const auto turn = parse_turn(line);
        if (!turn) continue;
        auto added = central_stream::insert_turn_dedup(
            conn, {cs, row.tmux_name, row.machine_id, out.seq, turn->role, turn->at, "transcript", turn->text}, out.rows);
        if (!added) continue;
        out.seq += 1;
        if (!*added) continue;
        out.added += 1;
        const bool recent = now - turn->at < kRecentTurn;
        if (recent && is_turn_end(line)) out.turn_end = turn->text;
        if (recent && local)
            if (auto f = agent_failure::from_claude_line(line)) out.failure = std::move(f);
    }
    return out;
}

void after_commit(const TmuxSessionRecord& row, Stored& stored) {
    central_stream::announce(stored.rows);
    if (stored.failure) agent_failure::report(row.id, *stored.failure);
    if (stored.turn_end) fire_turn_end(row.tmux_name, row.machine_id, *stored.turn_end);
}

std::optional<fs::path> find_transcript(const TmuxSessionRecord& row, const std::optional<CtxBinding>& ctx) {
    const std::string project = row.project_path.value_or("");
    if (ctx)
        if (auto p = transcript_for_uuid(ctx->cwd.empty() ? project : ctx->cwd, ctx->uuid)) return p;
    const std::string bound = ctx ? ctx->uuid : row.agent_session_id.value_or("");
    if (!bound.empty())
        if (auto p = transcript_for_uuid(project, bound)) return p;
    if (ctx && row.agent_session_id && *row.agent_session_id != ctx->uuid)
        return transcript_for_uuid(project, *row.agent_session_id);
    return std::nullopt;
}

void sweep_local(const TmuxSessionRecord& row) {
    if (agent_transcript::has_transcript(row.id)) {
        agent_transcript::ingest_session(row.id, row.tmux_name, row.machine_id);
        return;
    }
    if (row.agent_kind && *row.agent_kind == "codex") {
        const std::string project = row.project_path.value_or("");
        codex_ingest::bind_live_rollout(row.id, row.tmux_name, project, row.agent_session_id);
        codex_ingest::ingest_session(row.id, row.tmux_name, project, row.machine_id, row.agent_session_id);
        return;
    }
    const auto ctx = ctx_uuid_for_session(row.id);
    // Written only when it changes: the sweep visits every session every few seconds.
    if (ctx && (row.agent_session_id != ctx->uuid || row.agent_kind != std::optional<std::string>("claude")))
        (void)session_log::set_agent_session_id_by_id(row.id, "claude", ctx->uuid);
    const auto path = find_transcript(row, ctx);
    if (!path) return;

    std::unique_lock cursors(s_local_mutex);
    LocalIngest& cur = s_local[row.id];
    if (cur.path != *path) {
        cur.path = *path;
        cur.offset = 0;
        cur.tail.clear();
    }
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return;
    // A file replaced or cut short under the cursor is read again from its start;
    // the inserts' duplicate checks keep what was stored before from doubling.
    if ((cur.ino != 0 && (cur.ino != st.st_ino || cur.dev != st.st_dev)) ||
        static_cast<uint64_t>(st.st_size) < cur.offset ||
        (static_cast<uint64_t>(st.st_size) > cur.offset && !still_ends_with(*path, cur.offset, cur.tail))) {
        if (cur.offset > 0)
            log::info(kTarget, "transcript_ingest: {} was replaced or truncated; reading it again from the start",
                      path->string());
        cur.offset = 0;
        cur.tail.clear();
    }
    cur.ino = st.st_ino;
    cur.dev = st.st_dev;
    if (static_cast<uint64_t>(st.st_size) == cur.offset) return;  // unchanged: the common case, a stat only
    const auto fresh = read_new_lines(*path, cur.offset);
    if (!fresh) return;
    const auto lines = parse_lines(fresh->text);
    for (const json& line : lines) note_line_usage(row.id, line);

    auto rw = session_log::shared_rw();
    if (!rw) return;
    const auto cs = central_stream::cs_session_id(rw->conn(), row.id);
    if (!cs) return;
    if (!rw->conn().exec("BEGIN")) return;
    Stored stored = store_batch(rw->conn(), *cs, row, lines, cur.seq, true);
    if (!rw->conn().exec("COMMIT")) {
        (void)rw->conn().exec("ROLLBACK");
        return;
    }
    cur.offset += fresh->consumed;
    cur.seq = stored.seq;
    cur.tail = fresh->tail;
    { auto released = std::move(*rw); }
    cursors.unlock();
    if (stored.added > 0)
        log::info(kTarget, "transcript_ingest: +{} turns for session #{} (cs {})", stored.added, row.id, *cs);
    after_commit(row, stored);
}

bool reachable(const tmux::RemoteMachine& machine, const std::string& machine_id) {
    std::optional<bool> cached;
    {
        std::lock_guard lock(s_reach_mutex);
        const auto it = s_reach.find(machine_id);
        if (it != s_reach.end()) {
            if (std::chrono::steady_clock::now() - it->second.at <= kReachableFresh) return it->second.reachable;
            cached = it->second.reachable;
        }
    }
    const bool ok = tmux::ssh_command_with(machine, "true", 4.0, true).has_value();
    if (!cached || *cached != ok)
        log::info(kTarget, "transcript_ingest: remote '{}' {}", machine_id,
                  ok ? "reachable" : "UNREACHABLE \u2014 skipping its sessions");
    std::lock_guard lock(s_reach_mutex);
    s_reach[machine_id] = {std::chrono::steady_clock::now(), ok};
    return ok;
}

void sweep_remote(const TmuxSessionRecord& row) {
    const auto svc = services();
    const auto machine = svc.resolve_machine ? svc.resolve_machine(row.machine_id) : std::nullopt;
    if (!machine) return;
    if (!reachable(*machine, row.machine_id)) return;
    if (row.agent_kind && *row.agent_kind == "codex") {
        codex_ingest::ingest_remote(row.id, row.tmux_name, row.project_path.value_or(""), row.machine_id, *machine);
        return;
    }
    provision_remote_statusline(*machine, row.machine_id);
    const auto ctx = remote_ctx_uuid(*machine, row);
    if (!ctx) return;
    if (row.agent_session_id != ctx->uuid || row.agent_kind != std::optional<std::string>("claude"))
        (void)session_log::set_agent_session_id_by_id(row.id, "claude", ctx->uuid);
    if (!is_uuid_like(ctx->uuid)) return;  // it goes into a path on that machine
    const auto home = tmux::remote_home(*machine);
    if (!home) return;
    const std::string path = *home + "/.claude/projects/" + claude_project_slug(ctx->cwd) + "/" + ctx->uuid + ".jsonl";

    uint64_t offset = 0;
    bool skipping = false;
    {
        std::lock_guard lock(s_remote_mutex);
        RemoteIngest& cur = s_remote[row.id];
        if (cur.path != path) cur = RemoteIngest{path, 0, cur.seq, false};
        offset = cur.offset;
        skipping = cur.skipping;
    }
    const std::string command = "tail -c +" + std::to_string(offset + 1) + " " + tmux::shell_escape(path) +
                                " 2>/dev/null | head -c " + std::to_string(kRemoteSlice);
    const auto out = tmux::ssh_command_with(*machine, command, 15.0, true);
    if (!out) return;
    const size_t last = out->rfind('\n');
    // The remainder of a line longer than a slice is passed over up to its end.
    size_t start = 0;
    if (skipping && last != std::string::npos) start = out->find('\n') + 1;
    if (last == std::string::npos) {
        if (out->size() < kRemoteSlice) return;  // a line still being written
        std::lock_guard lock(s_remote_mutex);
        RemoteIngest& cur = s_remote[row.id];
        if (cur.path != path || cur.offset != offset) return;
        if (!cur.skipping)
            log::warn(kTarget, "transcript_ingest: a line of over {} bytes in {} on '{}' is skipped", kRemoteSlice,
                      path, row.machine_id);
        cur.offset += out->size();
        cur.skipping = true;
        return;
    }
    const size_t cut = last + 1;
    const auto lines = parse_lines(std::string_view(*out).substr(start, cut - start));

    auto rw = session_log::shared_rw();
    if (!rw) return;
    const auto cs = central_stream::cs_session_id(rw->conn(), row.id);
    if (!cs) return;
    std::unique_lock cursors(s_remote_mutex);
    const auto it = s_remote.find(row.id);
    if (it == s_remote.end() || it->second.path != path || it->second.offset != offset) return;  // another visit won
    if (!rw->conn().exec("BEGIN")) return;
    Stored stored = store_batch(rw->conn(), *cs, row, lines, it->second.seq, false);
    if (!rw->conn().exec("COMMIT")) {
        (void)rw->conn().exec("ROLLBACK");
        return;
    }
    it->second.offset += cut;
    it->second.seq = stored.seq;
    it->second.skipping = false;
    cursors.unlock();
    { auto released = std::move(*rw); }
    if (stored.added > 0)
        log::info(kTarget, "transcript_ingest: +{} REMOTE turns for session #{} (cs {}) on '{}'", stored.added, row.id,
                  *cs, row.machine_id);
    stored.failure.reset();
    after_commit(row, stored);
}

bool in_focus(const TmuxSessionRecord& row, const std::vector<std::pair<std::string, std::string>>& focus) {
    for (const auto& [name, machine] : focus)
        if (name == row.tmux_name && (machine.empty() || machine == row.machine_id)) return true;
    return false;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

Services default_services() {
    Services s;
    s.focused_sessions = [] { return std::vector<std::pair<std::string, std::string>>{}; };
    s.resolve_machine = [](std::string_view id) { return mesh::resolve_machine_for_mesh(id); };
    s.notify_turn_complete = [](const std::string& name, const std::string& machine, const std::string& text) {
        snapshot_capture::notify_turn_complete(name, machine, text);
    };
    return s;
}

void set_services(Services s) { s_services.set(std::move(s)); }

Services services() {
    if (const auto s = s_services.get()) return *s;
    return default_services();
}

std::optional<NewLines> read_new_lines(const fs::path& path, uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[1 << 16];
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);
    const size_t last = data.rfind('\n');
    if (last == std::string::npos) return std::nullopt;
    data.resize(last + 1);
    NewLines out;
    out.consumed = data.size();
    out.tail = data.substr(data.size() - std::min<size_t>(data.size(), 64));
    out.text = text::is_valid_utf8(data) ? std::move(data) : text::utf8_lossy(data);
    return out;
}

bool still_ends_with(const fs::path& path, uint64_t offset, std::string_view tail) {
    if (tail.empty() || offset < tail.size()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string got(tail.size(), '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(offset - tail.size()));
    ::close(fd);
    return n == static_cast<ssize_t>(tail.size()) && got == tail;
}

std::vector<json> parse_lines(std::string_view text) {
    std::vector<json> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (auto v = brek::json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
}

void sweep_one(const TmuxSessionRecord& row) {
    if (is_local(row.machine_id)) sweep_local(row);
    else sweep_remote(row);
}

void fire_turn_end(const std::string& tmux_name, const std::string& machine_id, const std::string& text) {
    if (!central_stream::enabled()) return;
    const auto notify = services().notify_turn_complete;
    if (!notify) return;
    // The sweep never waits for the reactions to a turn end.
    (void)thread::spawn_detached("cs-turn-end", [notify, tmux_name, machine_id, text] { notify(tmux_name, machine_id, text); });
}

void sweep_pass(bool full) {
    if (!central_stream::enabled()) return;
    auto rows = session_log::list_mesh_visible_sessions();
    if (!rows) return;
    for (const auto& row : *rows)
        if (full || is_local(row.machine_id) || row.status == "active") sweep_one(row);
}

void hot_pass(bool remote) {
    if (!central_stream::enabled()) return;
    const auto focus = services().focused_sessions ? services().focused_sessions()
                                                   : std::vector<std::pair<std::string, std::string>>{};
    if (focus.empty()) return;
    auto rows = remote ? session_log::list_mesh_visible_sessions() : session_log::list_active_sessions();
    if (!rows) return;
    for (const auto& row : *rows)
        if (is_local(row.machine_id) != remote && in_focus(row, focus)) sweep_one(row);
}

void start_sweep() {
    if (s_started.exchange(true)) return;
    // Message delivery confirms against the files this module finds.
    auto delivery = agent_delivery::services();
    delivery.claude_transcript = [](int64_t id) { return claude_transcript_for_session(id); };
    delivery.codex_rollout = [](int64_t id) { return codex_ingest::codex_rollout_for_session(id); };
    agent_delivery::set_services(std::move(delivery));

    (void)thread::spawn_detached("cs-transcript-sweep", [] {
        uint64_t passes = 0;
        for (;;) {
            sleep_for(std::chrono::seconds(4));
            if (!central_stream::enabled()) continue;
            ++passes;
            sweep_pass(passes % 8 == 0);
            embed_pending_turns();
        }
    });
    (void)thread::spawn_detached("cs-transcript-hot", [] {
        for (;;) {
            sleep_for(std::chrono::milliseconds(300));
            if (!central_stream::enabled()) {
                sleep_for(std::chrono::seconds(4));
                continue;
            }
            hot_pass(false);
        }
    });
    (void)thread::spawn_detached("cs-transcript-hot-remote", [] {
        for (;;) {
            sleep_for(std::chrono::seconds(2));
            if (!central_stream::enabled()) {
                sleep_for(std::chrono::seconds(4));
                continue;
            }
            hot_pass(true);
        }
    });
}

namespace detail {
void expire_reachability() {
    std::lock_guard lock(s_reach_mutex);
    for (auto& [_, r] : s_reach) r.at -= kReachableFresh + std::chrono::seconds(1);
}

void reset_sweep() {
    {
        std::lock_guard lock(s_local_mutex);
        s_local.clear();
    }
    {
        std::lock_guard lock(s_remote_mutex);
        s_remote.clear();
    }
    {
        std::lock_guard lock(s_reach_mutex);
        s_reach.clear();
    }
    s_services.clear();
    reset_binding();
}
}  // namespace detail

}  // namespace brek::transcript_ingest
