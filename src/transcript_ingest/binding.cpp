#include "transcript_ingest/binding.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "context_window/context_window.h"
#include "tmux/remote_files.h"
#include "tmux/ssh.h"
#include "transcript_ingest/usage.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace brek::transcript_ingest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "brek_core::transcript_ingest";
// Status-line payloads are a few KiB; anything far larger is not one.
constexpr off_t kMaxPayloadBytes = 1 << 20;

std::mutex s_sets_mutex;
std::set<std::string>& provisioned() {
    static std::set<std::string> s;
    return s;
}
std::set<int64_t>& unresolved_told() {
    static std::set<int64_t> s;
    return s;
}

std::optional<std::string> home() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::string(h);
}

// The payload folder holds what other programs wrote: read a file only when
// it is a regular file of this user that nobody else may write.
std::optional<std::string> read_own_file(const fs::path& path, double& mtime) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size > kMaxPayloadBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return s.str();
}

std::optional<std::string> id_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    return std::nullopt;
}

std::optional<SessionUsage> payload_usage(const json& payload, double mtime) {
    const json* cw = brek::json::member(payload, "context_window");
    if (!cw || !cw->is_object()) return std::nullopt;
    const json& model = brek::json::member_or_null(payload, "model");
    std::string name;
    if (const json* id = brek::json::member(model, "id")) name = id->is_string() ? id->get<std::string>() : "";
    else if (const json* dn = brek::json::member(model, "display_name"))
        name = dn->is_string() ? dn->get<std::string>() : "";
    std::optional<int64_t> hint;
    const json& size = brek::json::member_or_null(*cw, "context_window_size");
    if (size.is_number()) hint = size.is_number_float() ? static_cast<int64_t>(size.get<double>()) : size.get<int64_t>();
    const int64_t window = context_window::window_for("claude", name, hint);
    const json& total = brek::json::member_or_null(*cw, "total_input_tokens");
    const int64_t tokens =
        total.is_number() ? (total.is_number_float() ? static_cast<int64_t>(total.get<double>()) : total.get<int64_t>()) : 0;
    const json& used = brek::json::member_or_null(*cw, "used_percentage");
    const double percent = used.is_number() ? used.get<double>()
                           : window < 1     ? 0.0
                                            : static_cast<double>(tokens) / static_cast<double>(window) * 100.0;
    if (tokens < 1 && percent <= 0) return std::nullopt;
    return SessionUsage{tokens, window, percent / 100.0, mtime, true};
}

// Kept small and POSIX: it runs after every status-line update on machines we
// do not control. A conversation id that is not a plain id never becomes a
// file name (it would step out of the folder), so such payloads go to "unknown".
constexpr std::string_view kScript = R"(#!/bin/sh
# brek-statusline v2 — managed by Brek Terminal. Keeps Claude Code's status
# payload per conversation in ~/.claude/brek/ctx for Brek, and prints a short
# status. Edits here are overwritten; set your own statusLine to opt out.
input=$(cat)
dir="$HOME/.claude/brek/ctx"
mkdir -p "$dir"
sid=$(printf '%s' "$input" | grep -oE '"session_id"[[:space:]]*:[[:space:]]*"[^"]*"' | head -1 | sed -E 's/^"session_id"[[:space:]]*:[[:space:]]*"//; s/"$//')
case "$sid" in ''|*[!0-9A-Za-z-]*) sid=unknown ;; esac
out=$input
case "$input" in
'{'*) if [ -n "$BREK_SESSION_ID" ]; then out="{\"brek_session_id\":\"$BREK_SESSION_ID\",${input#?}"; fi ;;
esac
printf '%s' "$out" > "$dir/.$sid.tmp" && mv -f "$dir/.$sid.tmp" "$dir/$sid.json"
pct=$(printf '%s' "$input" | grep -oE '"used_percentage"[[:space:]]*:[[:space:]]*[0-9]+' | head -1 | grep -oE '[0-9]+$')
model=$(printf '%s' "$input" | grep -oE '"display_name"[[:space:]]*:[[:space:]]*"[^"]*"' | head -1 | sed -E 's/^"display_name"[[:space:]]*:[[:space:]]*"//; s/"$//')
printf '%s · %s%% context' "${model:-Claude}" "${pct:-0}"
)";

constexpr std::string_view kSettingsProgram = R"(import json, os
p = os.path.expanduser("~/.claude/settings.json")
try:
    s = json.load(open(p))
    if not isinstance(s, dict):
        s = {}
except Exception:
    s = {}
cur = s.get("statusLine")
script = os.path.expanduser("~/.claude/brek/statusline.sh")
if not cur or "brek" in json.dumps(cur):
    s["statusLine"] = {"type": "command", "command": script}
    os.makedirs(os.path.dirname(p), exist_ok=True)
    json.dump(s, open(p, "w"), indent=2)
    print("set")
else:
    print("kept-foreign")
)";

}  // namespace

bool is_uuid_like(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

std::string claude_project_slug(std::string_view cwd) {
    std::string out;
    out.reserve(cwd.size());
    size_t i = 0;
    while (i < cwd.size()) {
        const unsigned char c = static_cast<unsigned char>(cwd[i]);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t ch = 0;
        const size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(cwd.data()) + i, cwd.size() - i, ch);
        out.push_back('-');
        i += n == 0 ? 1 : n;
    }
    return out;
}

namespace {

struct Chosen {
    CtxBinding binding;
    double mtime = 0;
    std::optional<SessionUsage> usage;
};

// The payload folder, read once for all sessions: a sweep asks for every
// session every few seconds, and the folder changes (a payload is renamed into
// place) far less often. A scan is reused while the folder is unchanged and at
// most a second old, so a payload rewritten in place is seen within a second.
struct CtxIndex {
    std::string dir;
    timespec dir_mtime{};
    std::chrono::steady_clock::time_point scanned{};
    std::map<std::string, Chosen> by_row;
};
std::mutex s_index_mutex;
CtxIndex s_index;
constexpr auto kIndexFresh = std::chrono::seconds(1);

std::map<std::string, Chosen> scan_ctx(const fs::path& dir) {
    std::map<std::string, Chosen> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        double mtime = 0;
        const auto body = read_own_file(path, mtime);
        if (!body) continue;
        auto v = brek::json::parse(*body);
        if (!v) continue;
        const auto brek_id = id_text(brek::json::member_or_null(*v, "brek_session_id"));
        const auto uuid = brek::json::text_member(*v, "session_id");
        if (!brek_id || brek_id->empty() || !uuid || uuid->empty()) continue;
        const auto found = out.find(*brek_id);
        if (found != out.end() && !(mtime > found->second.mtime)) continue;
        out[*brek_id] = Chosen{{*uuid, brek::json::text_member(*v, "cwd").value_or("")}, mtime, payload_usage(*v, mtime)};
    }
    return out;
}

}  // namespace

std::optional<CtxBinding> ctx_uuid_for_session(int64_t session_id) {
    const auto h = home();
    if (!h) return std::nullopt;
    const fs::path dir = fs::path(*h) / ".claude" / "brek" / "ctx";
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::optional<Chosen> chosen;
    {
        std::lock_guard lock(s_index_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (s_index.dir != dir.string() || s_index.dir_mtime.tv_sec != st.st_mtim.tv_sec ||
            s_index.dir_mtime.tv_nsec != st.st_mtim.tv_nsec || now - s_index.scanned > kIndexFresh) {
            s_index.by_row = scan_ctx(dir);
            s_index.dir = dir.string();
            s_index.dir_mtime = st.st_mtim;
            s_index.scanned = now;
        }
        const auto it = s_index.by_row.find(std::to_string(session_id));
        if (it != s_index.by_row.end()) chosen = it->second;
    }
    if (!chosen) return std::nullopt;
    if (chosen->usage) note_usage(session_id, *chosen->usage);
    return chosen->binding;
}

std::optional<fs::path> transcript_for_uuid(std::string_view cwd, std::string_view uuid) {
    const auto h = home();
    // The uuid becomes a file name: one that could climb out of the folder names no transcript.
    if (cwd.empty() || !h || uuid.empty() || uuid.find('/') != std::string_view::npos || uuid == "." || uuid == "..")
        return std::nullopt;
    fs::path p = fs::path(*h) / ".claude" / "projects" / claude_project_slug(cwd) / (std::string(uuid) + ".jsonl");
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

std::optional<fs::path> claude_transcript_for_session(int64_t session_id) {
    const auto b = ctx_uuid_for_session(session_id);
    if (!b) return std::nullopt;
    return transcript_for_uuid(b->cwd, b->uuid);
}

std::string_view statusline_script() { return kScript; }
std::string_view statusline_settings_program() { return kSettingsProgram; }

void provision_remote_statusline(const tmux::RemoteMachine& machine, const std::string& machine_id) {
    {
        std::lock_guard lock(s_sets_mutex);
        if (provisioned().contains(machine_id)) return;
    }
    const auto remote_home = tmux::remote_home(machine);
    if (!remote_home) return;
    const std::string script = *remote_home + "/.claude/brek/statusline.sh";
    const std::string program = *remote_home + "/.brek-statusline-prov.py";
    // The folder may not exist yet on a machine that never ran Claude Code with us.
    if (!tmux::ssh_with_input(machine, "mkdir -p " + tmux::shell_escape(*remote_home + "/.claude/brek") + " && cat > " +
                                           tmux::shell_escape(script),
                              kScript, 10.0))
        return;
    if (!tmux::write_remote_file(machine, program, kSettingsProgram)) return;
    const std::string command = "chmod +x " + tmux::shell_escape(script) + "; python3 " + tmux::shell_escape(program) +
                                " 2>/dev/null; rm -f " + tmux::shell_escape(program);
    auto out = tmux::ssh_command_with(machine, command, 10.0, false);
    if (!out) {
        log::debug(kTarget, "transcript_ingest: remote statusline prov on '{}' failed: {}", machine_id,
                   out.error().message);
        return;
    }
    log::info(kTarget, "transcript_ingest: provisioned remote statusline on '{}' ({})", machine_id, text::trim(*out));
    std::lock_guard lock(s_sets_mutex);
    provisioned().insert(machine_id);
}

std::optional<CtxBinding> remote_ctx_uuid(const tmux::RemoteMachine& machine, const session_log::TmuxSessionRecord& row) {
    const std::string needle = "\"brek_session_id\":\"" + std::to_string(row.id) + "\"";
    const std::string loop = "for f in ~/.claude/brek/ctx/*.json; do if grep -qF " + tmux::shell_escape(needle) +
                             " \"$f\" 2>/dev/null; then cat \"$f\"; break; fi; done";
    if (auto out = tmux::ssh_command_with(machine, loop, 8.0, true)) {
        if (auto v = brek::json::parse(text::trim(*out))) {
            const auto uuid = brek::json::text_member(*v, "session_id");
            if (uuid && !uuid->empty()) return CtxBinding{*uuid, brek::json::text_member(*v, "cwd").value_or("")};
        }
    }
    if (row.agent_session_id && is_uuid_like(*row.agent_session_id)) {
        const std::string cat = "cat ~/.claude/brek/ctx/" + *row.agent_session_id + ".json 2>/dev/null";
        if (auto out = tmux::ssh_command_with(machine, cat, 8.0, true)) {
            if (auto v = brek::json::parse(text::trim(*out))) {
                const auto cwd = brek::json::text_member(*v, "cwd");
                if (cwd && !cwd->empty()) return CtxBinding{*row.agent_session_id, *cwd};
            }
        }
    }
    bool first = false;
    {
        std::lock_guard lock(s_sets_mutex);
        first = unresolved_told().insert(row.id).second;
    }
    if (first)
        log::info(kTarget,
                  "transcript_ingest: REMOTE session #{} '{}' on '{}' has no resolvable Claude uuid (no ctx payload "
                  "with its brek_session_id, no bound agent_session_id) — transcript not ingested",
                  row.id, row.tmux_name, row.machine_id);
    return std::nullopt;
}

namespace detail {
void reset_binding() {
    {
        std::lock_guard lock(s_index_mutex);
        s_index = CtxIndex{};
    }
    std::lock_guard lock(s_sets_mutex);
    provisioned().clear();
    unresolved_told().clear();
}
}  // namespace detail

}  // namespace brek::transcript_ingest
