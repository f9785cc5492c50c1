// What Codex appended to a session's rollout since the last pass, into the
// central stream: turns, tool events, file changes and task completions, with
// failures and turn ends handed on. Local rollouts are read from the file,
// those of other machines over ssh in slices.

#include "codex_ingest/codex_ingest.h"

#include "agent_failure/agent_failure.h"
#include "base/json.h"
#include "base/log.h"
#include "central_stream/central_stream.h"
#include "file_changes/file_changes.h"
#include "session_log/db.h"
#include "session_log/record.h"
#include "tmux/ssh.h"
#include "transcript_ingest/lines.h"
#include "transcript_ingest/sweep.h"

#include <map>
#include <mutex>

namespace brek::codex_ingest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "brek_core::codex_ingest";

struct CodexCursor {
    fs::path path;
    std::string rollout_id;
    uint64_t offset = 0;
    int64_t seq = 0;
    uint64_t line = 0;
};
struct RemoteCodexIngest {
    std::string rollout_id;
    uint64_t offset = 0;
    int64_t seq = 0;
    uint64_t line = 0;
    bool skipping = false;  // inside a line longer than one slice
};

std::mutex s_local_mutex;
std::map<int64_t, CodexCursor> s_local;
std::mutex s_remote_mutex;
std::map<int64_t, RemoteCodexIngest> s_remote;

constexpr std::string_view kListing = R"(import glob, json, os, time
root = os.path.expanduser("~/.codex/sessions")
now = time.time()
for path in glob.glob(os.path.join(root, "*", "*", "*", "rollout-*.jsonl")):
    try:
        if now - os.path.getmtime(path) > 12 * 3600:
            continue
        with open(path, "r", encoding="utf-8") as f:
            first = json.loads(f.readline(1048576))
        payload = first.get("payload") or {}
        if first.get("type") != "session_meta" or not str(payload.get("originator") or "").startswith("codex"):
            continue
        sid = payload.get("id") or ""
        cwd = payload.get("cwd") or ""
        if sid and "\t" not in sid + cwd + path and "\n" not in sid + cwd + path:
            print("%s\t%s\t%s" % (sid, cwd, path))
    except Exception:
        continue
)";

double line_time(const json& line) {
    const auto ts = brek::json::text_member(line, "timestamp");
    return ts ? transcript_ingest::parse_iso8601(*ts).value_or(0) : 0;
}

void after_batch(int64_t session_id, int64_t cs, const std::string& tmux_name, const std::string& machine_id,
                 CodexBatch& batch) {
    if (batch.added > 0)
        log::info(kTarget, "codex_ingest: +{} turns for session #{} (cs {})", batch.added, session_id, cs);
    central_stream::announce(batch.rows);
    if (batch.failure) agent_failure::report(session_id, *batch.failure);
    if (batch.turn_end) transcript_ingest::fire_turn_end(tmux_name, machine_id, *batch.turn_end);
}

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string_view remote_listing_program() { return kListing; }

std::vector<std::optional<json>> batch_lines(std::string_view text) {
    std::vector<std::optional<json>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string trimmed = transcript_ingest::trim_white(line);
        if (auto v = trimmed.empty() ? Result<json>(std::unexpected(Error("empty"))) : brek::json::parse(trimmed))
            out.emplace_back(std::move(*v));
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

std::optional<CodexBatch> store_lines(sql::Connection& conn, int64_t cs, const std::string& tmux_name,
                                      const std::string& machine_id, const std::string& rollout_id,
                                      const std::vector<std::optional<json>>& lines, int64_t seq, uint64_t line) {
    if (!conn.exec("BEGIN")) return std::nullopt;
    CodexBatch b;
    b.seq = seq;
    for (size_t i = 0; i < lines.size(); ++i) {
        const uint64_t number = line + i;
        if (!lines[i]) continue;
        const json& v = *lines[i];
        const double t = line_time(v);
        const auto failure = agent_failure::from_codex_line(v);
        std::optional<std::string> completion = codex_task_complete(v);
        if (!completion && failure) completion = "failed: " + *failure;
        if (completion) {
            auto fresh = central_stream::insert_event(
                conn,
                {cs, tmux_name, machine_id, "turn_complete", t, "codex", truncate(*completion),
                 "codex-tc:" + rollout_id + ":" + std::to_string(number)},
                b.rows);
            if (fresh && *fresh) {
                b.turn_end = *completion;
                if (failure) b.failure = failure;
            }
            continue;
        }
        size_t index = 0;
        for (const auto& change : file_changes::from_codex_line(v)) {
            const size_t n = index++;
            auto payload = file_changes::to_json(change);
            if (!payload) continue;
            (void)central_stream::insert_event(conn,
                                               {cs, tmux_name, machine_id, "file_change", t, "codex", *payload,
                                                "codex-fc:" + rollout_id + ":" + std::to_string(number) + ":" +
                                                    std::to_string(n)},
                                               b.rows);
        }
        const auto parsed = parse_line(v);
        if (!parsed) continue;
        if (const auto* e = std::get_if<CodexEvent>(&*parsed)) {
            (void)central_stream::insert_event(
                conn, {cs, tmux_name, machine_id, e->kind, t, "codex", e->payload,
                       "codex:" + rollout_id + ":" + std::to_string(number)},
                b.rows);
        } else {
            const auto& turn = std::get<CodexTurn>(*parsed);
            auto added =
                central_stream::insert_turn(conn, {cs, tmux_name, machine_id, b.seq, turn.role, t, "codex", turn.text}, b.rows);
            if (!added) continue;
            b.seq += 1;
            if (*added) b.added += 1;
        }
    }
    if (!conn.exec("COMMIT")) {
        (void)conn.exec("ROLLBACK");
        return std::nullopt;
    }
    b.line = line + lines.size();
    return b;
}

void ingest_session(int64_t session_id, const std::string& tmux_name, const std::string& project,
                    const std::string& machine_id, const std::optional<std::string>& agent_session_id) {
    if (!session_log::is_local_machine(machine_id)) return;
    const auto cs = central_stream::cs_session_id_for(session_id);
    if (!cs) {
        log::debug(kTarget, "codex_ingest: #{} not mirrored yet", session_id);
        return;
    }
    const auto rollout = session_rollout(project, agent_session_id);
    if (!rollout) {
        log::debug(kTarget, "codex_ingest: #{} no unambiguous rollout (path='{}')", session_id, project);
        return;
    }
    std::unique_lock cursors(s_local_mutex);
    auto [it, fresh] = s_local.try_emplace(session_id, CodexCursor{rollout->path, rollout->id, 0, 0, 0});
    CodexCursor& cur = it->second;
    if (cur.path != rollout->path) {
        cur.path = rollout->path;
        cur.rollout_id = rollout->id;
        cur.offset = 0;
        cur.line = 0;
    }
    const auto text = transcript_ingest::read_new_lines(cur.path, cur.offset);
    if (!text) return;
    const auto lines = batch_lines(text->text);
    auto rw = session_log::shared_rw();
    if (!rw) return;
    auto batch = store_lines(rw->conn(), *cs, tmux_name, machine_id, cur.rollout_id, lines, cur.seq, cur.line);
    if (!batch) return;
    cur.seq = batch->seq;
    cur.line = batch->line;
    cur.offset += text->consumed;
    { auto released = std::move(*rw); }
    cursors.unlock();
    after_batch(session_id, *cs, tmux_name, machine_id, *batch);
}

void ingest_remote(int64_t session_id, const std::string& tmux_name, const std::string& project,
                   const std::string& machine_id, const tmux::RemoteMachine& machine) {
    if (project.empty()) return;
    const std::string listing_command = "python3 - <<'PYEOF'\n" + std::string(kListing) + "PYEOF";
    const auto listing = tmux::ssh_command_with(machine, listing_command, 12.0, true);
    if (!listing) return;
    const std::string want = trim_slashes(project);
    std::optional<std::pair<std::string, std::string>> found;  // id, path
    int matches = 0;
    size_t start = 0;
    while (start < listing->size()) {
        size_t nl = listing->find('\n', start);
        if (nl == std::string::npos) nl = listing->size();
        const std::string_view line = std::string_view(*listing).substr(start, nl - start);
        start = nl + 1;
        const size_t t1 = line.find('\t');
        const size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        const std::string id(line.substr(0, t1));
        const std::string cwd = trim_slashes(std::string(line.substr(t1 + 1, t2 - t1 - 1)));
        const std::string path(line.substr(t2 + 1));
        if (cwd.empty() || path.empty()) continue;
        // A rollout started in a parent folder counts here: links cannot be resolved on that machine.
        if (cwd == want || cwd.starts_with(want + "/") || want.starts_with(cwd + "/")) {
            ++matches;
            found = {id, path};
        }
    }
    if (matches != 1) return;

    uint64_t offset = 0;
    bool skipping = false;
    {
        std::lock_guard lock(s_remote_mutex);
        auto [it, fresh] = s_remote.try_emplace(session_id, RemoteCodexIngest{found->first});
        if (it->second.rollout_id != found->first) it->second = RemoteCodexIngest{found->first, 0, it->second.seq, 0};
        offset = it->second.offset;
        skipping = it->second.skipping;
    }
    const std::string pull = "tail -c +" + std::to_string(offset + 1) + " " + tmux::shell_escape(found->second) +
                             " 2>/dev/null | head -c " + std::to_string(transcript_ingest::kRemoteSlice);
    const auto out = tmux::ssh_command_with(machine, pull, 15.0, true);
    if (!out) return;
    const size_t last = out->rfind('\n');
    if (last == std::string::npos) {
        if (out->size() < transcript_ingest::kRemoteSlice) return;
        // One line longer than a slice: passed over (with a warning) so the rollout keeps moving.
        std::lock_guard lock(s_remote_mutex);
        auto it = s_remote.find(session_id);
        if (it == s_remote.end() || it->second.rollout_id != found->first || it->second.offset != offset) return;
        if (!it->second.skipping)
            log::warn(kTarget, "codex_ingest: a line of over {} bytes in {} on '{}' is skipped",
                      transcript_ingest::kRemoteSlice, found->second, machine_id);
        it->second.offset += out->size();
        it->second.skipping = true;
        return;
    }
    const size_t cut = last + 1;
    auto lines = batch_lines(std::string_view(*out).substr(0, cut));
    // The end of an oversized line counts as that one line: its piece here is dropped.
    if (skipping && !lines.empty()) lines.front().reset();

    auto rw = session_log::shared_rw();
    if (!rw) return;
    const auto cs = central_stream::cs_session_id(rw->conn(), session_id);
    if (!cs) return;
    std::unique_lock cursors(s_remote_mutex);
    const auto it = s_remote.find(session_id);
    if (it == s_remote.end() || it->second.rollout_id != found->first || it->second.offset != offset) return;
    auto batch = store_lines(rw->conn(), *cs, tmux_name, machine_id, found->first, lines, it->second.seq, it->second.line);
    if (!batch) return;
    it->second.seq = batch->seq;
    it->second.line = batch->line;
    it->second.offset += cut;
    it->second.skipping = false;
    cursors.unlock();
    { auto released = std::move(*rw); }
    after_batch(session_id, *cs, tmux_name, machine_id, *batch);
}

namespace detail {
void reset() {
    {
        std::lock_guard lock(s_local_mutex);
        s_local.clear();
    }
    {
        std::lock_guard lock(s_remote_mutex);
        s_remote.clear();
    }
    reset_binding();
}
}  // namespace detail

}  // namespace brek::codex_ingest
