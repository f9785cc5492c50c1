// Which rollout belongs to a Codex session: found by the row's conversation id
// or, failing that, as the only recent rollout of the row's project; and bound
// to the rollout the Codex process in the session's pane really has open.

#include "codex_ingest/codex_ingest.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "process.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tmux/runner.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

namespace brek::codex_ingest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "brek_core::codex_ingest";
constexpr auto kBindEvery = std::chrono::seconds(30);

std::mutex s_bind_mutex;
std::map<int64_t, std::chrono::steady_clock::time_point> s_bind_checked;

// A child's standard output, or nothing when it cannot start or fails.
std::optional<std::string> output_of(const std::string& program, std::vector<std::string> args) {
    process::Command c;
    c.program = program;
    c.args = std::move(args);
    auto r = process::run(c, "", process::Deadline::after(std::chrono::seconds(10)), 16u << 20);
    if (!r || !r->success()) return std::nullopt;
    return text::utf8_lossy(r->stdout_bytes);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> mtime_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_rollout_name(const fs::path& p) {
    return p.extension() == ".jsonl" && p.filename().string().starts_with("rollout-");
}

std::optional<Rollout> rollout_at(const fs::path& p) {
    const auto first = read_first_line(p);
    if (!first) return std::nullopt;
    const auto meta = parse_session_meta(*first);
    if (!meta) return std::nullopt;
    return Rollout{p, meta->id, meta->cwd};
}

}  // namespace

std::optional<fs::path> sessions_dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home) / ".codex" / "sessions";
}

std::optional<std::string> read_first_line(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string line;
    char buf[8192];
    bool done = false;
    while (!done && line.size() < kFirstLineLimit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kFirstLineLimit - line.size()));
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        const std::string_view chunk(buf, static_cast<size_t>(n));
        const size_t nl = chunk.find('\n');
        line.append(chunk.substr(0, nl));
        done = nl != std::string_view::npos;
    }
    ::close(fd);
    if (!text::is_valid_utf8(line)) return std::nullopt;
    return line;
}

std::optional<SessionMeta> parse_session_meta(std::string_view line) {
    auto v = brek::json::parse(line);
    if (!v || brek::json::text_member(*v, "type") != std::optional<std::string>("session_meta")) return std::nullopt;
    const json& payload = brek::json::member_or_null(*v, "payload");
    const auto originator = brek::json::text_member(payload, "originator");
    if (!originator || originator->size() < 5 || !originator->starts_with("codex")) return std::nullopt;
    const auto id = brek::json::text_member(payload, "id");
    if (!id || id->empty()) return std::nullopt;
    return SessionMeta{*id, brek::json::text_member(payload, "cwd").value_or("")};
}

std::string canon(std::string_view path) {
    std::error_code ec;
    const fs::path c = fs::canonical(fs::path(path), ec);
    if (!ec && text::is_valid_utf8(c.string())) return c.string();
    std::string out(path);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool path_matches(std::string_view cwd, std::string_view project) {
    if (cwd.empty() || project.empty()) return false;
    const std::string c = canon(cwd), p = canon(project);
    return c == p || c.starts_with(p + "/");
}

std::optional<Rollout> session_rollout(std::string_view project, const std::optional<std::string>& known_id) {
    const auto root = sessions_dir();
    if (!root) return std::nullopt;
    const double now = now_seconds();
    std::vector<Rollout> found;
    std::vector<std::pair<fs::path, int>> stack{{*root, 0}};
    while (!stack.empty()) {
        const auto [dir, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                if (depth < 3) stack.emplace_back(p, depth + 1);
                continue;
            }
            if (!is_rollout_name(p)) continue;
            const auto mtime = mtime_of(p);
            if (mtime && now - *mtime > kRecentRollout) continue;
            if (auto r = rollout_at(p)) found.push_back(std::move(*r));
        }
    }
    if (known_id && !known_id->empty())
        for (const auto& r : found)
            if (r.id == *known_id) return r;
    if (project.empty()) return std::nullopt;
    std::optional<Rollout> only;
    for (const auto& r : found) {
        if (!path_matches(r.cwd, project)) continue;
        if (only) return std::nullopt;  // two conversations of the project: which one is unknowable
        only = r;
    }
    return only;
}

std::optional<fs::path> codex_rollout_for_session(int64_t session_id) {
    auto row = session_log::load_session(session_id);
    if (!row || !*row) return std::nullopt;
    auto r = session_rollout((*row)->project_path.value_or(""), (*row)->agent_session_id);
    if (!r) return std::nullopt;
    return r->path;
}

std::optional<std::string> live_rollout_id(const std::string& tmux_name, std::string_view project) {
    const auto pane = tmux::run({"display-message", "-t", "=" + tmux_name + ":", "-p", "#{pane_pid}"});
    if (!pane) return std::nullopt;
    const auto pane_pid = parse_u32(text::trim(*pane));
    if (!pane_pid) return std::nullopt;

    const auto table = output_of("/bin/ps", {"-axo", "pid=,ppid=,comm="});
    if (!table) return std::nullopt;
    std::map<uint32_t, std::vector<uint32_t>> children;
    std::map<uint32_t, std::string> names;
    for (const auto line : text::lines(*table)) {
        const auto fields = text::words(line);
        if (fields.size() < 2) continue;
        const auto pid = parse_u32(fields[0]), ppid = parse_u32(fields[1]);
        if (!pid || !ppid) continue;
        std::string command;
        for (size_t i = 2; i < fields.size(); ++i) {
            if (i > 2) command.push_back(' ');
            command.append(fields[i]);
        }
        const size_t slash = command.rfind('/');
        children[*ppid].push_back(*pid);
        names[*pid] = text::ascii_lower(slash == std::string::npos ? command : command.substr(slash + 1));
    }
    std::optional<uint32_t> agent;
    std::vector<uint32_t> stack{*pane_pid};
    while (!stack.empty() && !agent) {
        const uint32_t pid = stack.back();
        stack.pop_back();
        if (names[pid] == "codex") {
            agent = pid;
            break;
        }
        for (const uint32_t c : children[pid]) stack.push_back(c);
    }
    if (!agent) return std::nullopt;

    const auto open_files = output_of("lsof", {"-Fn", "-a", "-p", std::to_string(*agent), "-d", "0-128"});
    const auto root = sessions_dir();
    if (!open_files || !root) return std::nullopt;
    const std::string prefix = root->string() + "/";
    std::optional<std::string> best;
    std::optional<double> best_mtime;
    bool have = false;
    for (const auto line : text::lines(*open_files)) {
        if (!line.starts_with('n')) continue;
        const fs::path p(std::string(line.substr(1)));
        if (!p.string().starts_with(prefix) || !is_rollout_name(p)) continue;
        const auto r = rollout_at(p);
        if (!r || !path_matches(r->cwd, project)) continue;
        const auto mtime = mtime_of(p);
        // Unknown times rank lowest; among equal times the later listing wins.
        if (!have || (mtime && (!best_mtime || *mtime >= *best_mtime)) || (!mtime && !best_mtime)) {
            best = r->id;
            best_mtime = mtime;
            have = true;
        }
    }
    return best;
}

void bind_live_rollout(int64_t session_id, const std::string& tmux_name, std::string_view project,
                       const std::optional<std::string>& current_id) {
    {
        std::lock_guard lock(s_bind_mutex);
        const auto now = std::chrono::steady_clock::now();
        const auto it = s_bind_checked.find(session_id);
        if (it != s_bind_checked.end() && now - it->second < kBindEvery) return;
        s_bind_checked[session_id] = now;
    }
    const auto live = live_rollout_id(tmux_name, project);
    if (!live || live == current_id) return;
    if (auto r = session_log::set_agent_session_id_by_id(session_id, "codex", *live); !r)
        log::warn(kTarget, "codex bind: row {}: {}", session_id, r.error().message);
    else
        log::info(kTarget, "codex bind: row {} '{}' -> {}", session_id, tmux_name, *live);
}

namespace detail {
void reset_binding() {
    std::lock_guard lock(s_bind_mutex);
    s_bind_checked.clear();
}
}  // namespace detail

}  // namespace brek::codex_ingest
