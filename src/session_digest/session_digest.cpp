#include "session_digest/session_digest.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "daily_digest/daily_digest.h"
#include "project_memory/project_memory.h"
#include "session_log/db.h"
#include "session_log/lookup.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace brek::session_digest {

namespace {

constexpr std::string_view kTarget = "brek_core::session_digest";
constexpr double kGateSeconds = 180;
constexpr size_t kConversationChars = 6000;
constexpr size_t kShortest = 200;
constexpr int kMaxTokens = 320;
constexpr size_t kMaxRecords = 5;
constexpr std::string_view kCategories[] = {"decision", "roadblock", "progress", "next", "context", "memory"};

std::mutex s_gate_mutex;
std::map<int64_t, double> s_gate;

std::mutex s_running_mutex;
std::condition_variable s_running_cv;
int s_running = 0;

std::string trim(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::string categories_joined() {
    std::string out;
    for (size_t i = 0; i < std::size(kCategories); ++i) {
        if (i) out += ", ";
        out += kCategories[i];
    }
    return out;
}

std::optional<int64_t> project_of(const std::string& tmux_name, const std::string& machine_id) {
    if (central_stream::enabled()) return central_stream::cs_session_project_id(tmux_name, machine_id);
    auto found = session_log::find_session_by_name_and_machine(tmux_name, machine_id);
    if (!found || !*found) return std::nullopt;
    return (*found)->project_id;
}

Result<std::string> conversation(const std::string& tmux_name, const std::string& machine_id) {
    auto ro = session_log::shared_ro();
    if (!ro) return std::unexpected(ro.error());
    if (auto cs = central_stream::session_with_turns(*ro, tmux_name, machine_id)) {
        std::string turns = central_stream::turns_transcript(*ro, *cs, kConversationChars, 0,
                                                             std::numeric_limits<double>::infinity());
        if (!text::trim_unicode(turns).empty()) return turns;
    }
    auto stmt = ro->prepare(
        "SELECT content FROM session_snapshots WHERE tmux_session_name = ?1 AND machine_id = ?2 "
        "ORDER BY captured_at ASC");
    if (!stmt) return std::unexpected(stmt.error());
    BREK_TRY_VOID(stmt->bind_all(tmux_name, machine_id));
    std::string joined;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto content = session_log::text_lossy(*stmt, 0);
        if (!content) continue;  // a row that cannot be read is skipped
        joined += *content;
        joined += '\n';
    }
    return daily_digest::clean_tail(joined, kConversationChars);
}

void run_digest(int64_t project_id, std::string tmux_name, std::string machine_id) {
    auto stored = digest_session(project_id, tmux_name, machine_id);
    if (!stored)
        log::warn(kTarget, "session_digest: {}", stored.error().message);
    else if (*stored > 0)
        log::info(kTarget, "session_digest: wrote {} memories for project {} (from '{}')", *stored, project_id,
                  tmux_name);
    std::lock_guard lock(s_running_mutex);
    --s_running;
    s_running_cv.notify_all();
}

}  // namespace

std::string prompt_for(std::string_view text) {
    std::string p;
    p += "You are distilling an AI coding session into durable PROJECT MEMORY that will be surfaced later to "
         "teammates working this project.\n";
    p += "Extract up to 5 important, reusable facts. Output ONE per line, exactly:\n";
    p += "category | title | body\n";
    p += "Allowed categories: " + categories_joined() + ".\n";
    p += "- decision: a choice made + WHY.  - roadblock: something blocked/stuck + the fix.\n";
    p += "- progress: what shipped / where things stand.  - next: what's planned.\n";
    p += "- context: how things work, conventions, gotchas.  - memory: durable facts (people, infra).\n";
    p += "Rules: title = short headline; body = one specific sentence; no preamble; no markdown; only lines in "
         "'category | title | body' form; skip anything trivial or uncertain.\n";
    p += "\n";
    p += "TRANSCRIPT:\n";
    p += text;
    return p;
}

std::vector<DigestLine> parse_answer(std::string_view answer) {
    std::vector<DigestLine> out;
    for (auto line : text::lines(answer)) {
        const size_t first = line.find('|');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find('|', first + 1);
        if (second == std::string_view::npos) continue;
        std::string category = text::ascii_lower(trim(line.substr(0, first)));
        const std::string title_part = trim(line.substr(first + 1, second - first - 1));
        const std::string body = trim(line.substr(second + 1));
        size_t letters = 0;
        while (letters < category.size() && !std::isalpha(static_cast<unsigned char>(category[letters]))) ++letters;
        category.erase(0, letters);
        if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories)) continue;
        if (title_part.empty() || body.size() < 3) continue;
        const auto strip = title_part.find_first_not_of(" \"#*");
        if (strip == std::string::npos) continue;
        const auto end = title_part.find_last_not_of(" \"#*");
        out.push_back({category, title_part.substr(strip, end - strip + 1), body});
    }
    return out;
}

Result<int> digest_session(int64_t project_id, const std::string& tmux_name, const std::string& machine_id) {
    const std::string text = BREK_TRY(conversation(tmux_name, machine_id));
    if (text::to_utf32(text).size() < kShortest) return 0;
    if (!daily_digest::ensure_engine()) return fail("LFM2 MLX engine unavailable");
    auto answer = daily_digest::mlx_generate(prompt_for(text), kMaxTokens);
    if (!answer) return fail("digest generation returned nothing");
    int stored = 0;
    const auto lines = parse_answer(*answer);
    for (size_t i = 0; i < lines.size() && i < kMaxRecords; ++i)
        if (project_memory::store(project_id, lines[i].category, lines[i].title, lines[i].body)) ++stored;
    return stored;
}

void maybe_digest_session(const std::string& tmux_name, const std::string& machine_id) {
    const auto project = project_of(tmux_name, machine_id);
    if (!project) return;
    {
        std::lock_guard lock(s_gate_mutex);
        const double now = std::max(0.0, time::unix_now());
        if (auto it = s_gate.find(*project); it != s_gate.end() && now - it->second < kGateSeconds) return;
        // Recorded before the digest runs: a failed digest holds the project back too.
        s_gate[*project] = now;
    }
    {
        std::lock_guard lock(s_running_mutex);
        ++s_running;
    }
    try {
        std::thread([project_id = *project, tmux_name, machine_id] {
            thread::set_current_name("session-digest");
            run_digest(project_id, tmux_name, machine_id);
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(s_running_mutex);
        --s_running;
    }
}

void detail::wait_idle() {
    std::unique_lock lock(s_running_mutex);
    s_running_cv.wait(lock, [] { return s_running == 0; });
}

void detail::reset_gate() {
    std::lock_guard lock(s_gate_mutex);
    s_gate.clear();
}

}  // namespace brek::session_digest
