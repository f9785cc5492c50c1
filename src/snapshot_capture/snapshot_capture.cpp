#include "snapshot_capture/snapshot_capture.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "central_stream/central_stream.h"
#include "node_client/mesh_machine.h"
#include "session_log/records.h"
#include "session_snapshot/phone_submit.h"
#include "session_snapshot/store.h"
#include "session_snapshot/text.h"
#include "session_snapshot/transcript.h"
#include "tmux/capture.h"
#include "tmux/sessions.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace brek::snapshot_capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "brek_core::snapshot";
constexpr auto kSweepDelay = std::chrono::seconds(60);
constexpr auto kSweepInterval = std::chrono::seconds(900);

// Two maps, each behind its own lock, never held together nor across tmux or
// the database: captures of many panes run on many threads at once.
std::mutex s_last_mutex;
std::map<std::string, Clock::time_point> s_last_capture;
std::mutex s_previous_mutex;
std::map<std::string, std::string> s_previous_capture;
std::atomic<bool> s_timer_started{false};

struct PhoneTiming {
    std::chrono::milliseconds window{20000}, interval{2000}, cap{240000};
};
std::mutex s_phone_mutex;
std::map<std::string, Clock::time_point> s_phone_poll_until;
PhoneTiming s_phone_timing;
std::atomic<int> s_phone_started{0};

PhoneTiming phone_timing() {
    std::lock_guard lock(s_phone_mutex);
    return s_phone_timing;
}

// Moves the pane's poll deadline later (never earlier); false when no poll runs.
bool extend_poll(const std::string& key, Clock::time_point until) {
    std::lock_guard lock(s_phone_mutex);
    const auto it = s_phone_poll_until.find(key);
    if (it == s_phone_poll_until.end()) return false;
    if (until > it->second) it->second = until;
    return true;
}

void phone_poll(const std::string& tmux_name, const std::string& machine_id, const std::string& key) {
    const auto started = Clock::now();
    const PhoneTiming t = phone_timing();
    while (true) {
        auto r = capture_and_diff(tmux_name, machine_id, Force::Yes);
        if (!r)
            log::warn(kTarget, "snapshot: on_phone_submit {}/{}: {}", machine_id, tmux_name, r.error().message);
        else if (*r)
            extend_poll(key, Clock::now() + t.window);
        {
            std::lock_guard lock(s_phone_mutex);
            const auto it = s_phone_poll_until.find(key);
            const bool go_on =
                it != s_phone_poll_until.end() && Clock::now() < it->second && Clock::now() - started < t.cap;
            if (!go_on) {
                s_phone_poll_until.erase(key);
                return;
            }
        }
        std::this_thread::sleep_for(t.interval);
    }
}

std::string capture_key(const std::string& machine_id, const std::string& tmux_name) {
    return machine_id + "|" + tmux_name;
}

bool throttled(const std::string& key) {
    std::lock_guard lock(s_last_mutex);
    const auto it = s_last_capture.find(key);
    if (it == s_last_capture.end()) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second).count() < 2;
}

void sweep_loop() {
    log::info(kTarget, "snapshot: safety-net sweep started (interval: {}s)", kSweepInterval.count());
    std::this_thread::sleep_for(kSweepDelay);
    while (true) {
        if (!central_stream::enabled()) {
            auto stored = capture_all();
            if (!stored)
                log::warn(kTarget, "snapshot: sweep failed: {}", stored.error().message);
            else if (*stored > 0)
                log::info(kTarget, "snapshot: sweep stored {} chunks", *stored);
        }
        std::this_thread::sleep_for(kSweepInterval);
    }
}

}  // namespace

std::string new_text(const std::string* previous, const std::string& current) {
    // A first capture is stripped too: escape sequences stored as text would
    // reach every reader and make the same screen hash differently.
    if (!previous) return session_snapshot::strip_ansi(current);
    std::string p = session_snapshot::strip_ansi(*previous);
    const std::string c = session_snapshot::strip_ansi(current);
    // tmux pads the visible screen with empty rows; output fills them later,
    // so an anchor ending in them would never be found again.
    p.erase(p.find_last_not_of(" \t\r\n\f\v") + 1);
    size_t start = p.size() > kAnchorBytes ? p.size() - kAnchorBytes : 0;
    while (start > 0 && (static_cast<unsigned char>(p[start]) & 0xC0) == 0x80) --start;
    const std::string_view anchor = std::string_view(p).substr(start);
    if (anchor.empty()) return c;
    const size_t at = c.rfind(anchor);
    if (at == std::string::npos) return text::trim(c);
    return text::trim(std::string_view(c).substr(at + anchor.size()));
}

Result<bool> capture_and_diff(const std::string& tmux_name, const std::string& machine_id, Force force) {
    const std::string key = capture_key(machine_id, tmux_name);
    if (force == Force::No && throttled(key)) return false;

    const tmux::Machine machine(mesh::resolve_machine_for_mesh(machine_id));
    auto raw = tmux::capture_pane_with_escapes(tmux_name, kHistoryLines, machine);
    if (!raw) return fail("capture failed: " + raw.error().message);
    if (session_snapshot::is_blank(*raw)) return false;

    std::optional<std::string> previous;
    {
        std::lock_guard lock(s_last_mutex);
        s_last_capture[key] = Clock::now();
    }
    {
        std::lock_guard lock(s_previous_mutex);
        if (auto it = s_previous_capture.find(key); it != s_previous_capture.end()) previous = it->second;
    }
    const std::string fresh = new_text(previous ? &*previous : nullptr, *raw);
    {
        std::lock_guard lock(s_previous_mutex);
        s_previous_capture[key] = std::move(*raw);
    }

    const std::string d = session_snapshot::denoise(fresh);
    if (d.size() < session_snapshot::kSmallestChunk) return false;
    const std::string hash = session_snapshot::content_hash(d);
    if (session_snapshot::hash_exists(machine_id, tmux_name, hash)) return false;
    const auto record = session_snapshot::tmux_db_record(tmux_name, machine_id);
    BREK_TRY(session_snapshot::store_chunk(record ? std::optional<int64_t>(record->id) : std::nullopt, tmux_name,
                                           machine_id, record ? record->project_id : std::nullopt, d, hash));
    log::info(kTarget, "snapshot: {}/{} stored {} chars (diff-on-submit)", machine_id, tmux_name, d.size());
    return true;
}

Result<int64_t> capture_all() {
    if (central_stream::enabled()) return 0;
    const auto rows = BREK_TRY(session_log::list_tmux_sessions());
    std::map<std::string, std::vector<const session_log::TmuxSessionRecord*>> by_machine;
    for (const auto& row : rows)
        if (row.status == "active" || row.status == "detached") by_machine[row.machine_id].push_back(&row);

    int64_t stored = 0;
    for (const auto& [machine_id, group] : by_machine) {
        const tmux::Machine machine(mesh::resolve_machine_for_mesh(machine_id));
        auto live = tmux::list_sessions(machine);
        if (!live) {
            log::warn(kTarget, "snapshot: tmux ls failed for '{}': {}", machine_id, live.error().message);
            continue;
        }
        std::set<std::string> names;
        for (const auto& s : *live) names.insert(s.name);
        for (const auto* row : group) {
            if (!names.contains(row->tmux_name)) continue;
            auto r = capture_and_diff(row->tmux_name, machine_id, Force::Yes);
            if (!r)
                log::warn(kTarget, "snapshot: sweep {}/{}: {}", machine_id, row->tmux_name, r.error().message);
            else if (*r)
                ++stored;
        }
    }
    return stored;
}

void on_submission(const std::string& tmux_name, const std::string& machine_id) {
    if (central_stream::enabled()) return;
    auto started = thread::spawn_detached("brek-snapshot-submit", [tmux_name, machine_id] {
        auto r = capture_and_diff(tmux_name, machine_id, Force::No);
        if (!r) log::warn(kTarget, "snapshot: on_submission {}/{}: {}", machine_id, tmux_name, r.error().message);
    });
    if (!started)
        log::warn(kTarget, "snapshot: on_submission {}/{}: {}", machine_id, tmux_name, started.error().message);
}

void on_phone_submit(const std::string& tmux_name, const std::string& machine_id) {
    if (central_stream::enabled()) return;
    const std::string key = capture_key(machine_id, tmux_name);
    const auto until = Clock::now() + phone_timing().window;
    {
        std::lock_guard lock(s_phone_mutex);
        const auto [it, inserted] = s_phone_poll_until.try_emplace(key, until);
        if (!inserted) {
            if (until > it->second) it->second = until;
            return;  // the running poll picks up the new deadline
        }
    }
    ++s_phone_started;
    auto started = thread::spawn_detached("brek-phone-submit",
                                          [tmux_name, machine_id, key] { phone_poll(tmux_name, machine_id, key); });
    if (!started) {
        // Without a thread nobody would ever remove the entry, and every later
        // submission would wait for a poll that never runs.
        std::lock_guard lock(s_phone_mutex);
        s_phone_poll_until.erase(key);
        log::warn(kTarget, "snapshot: on_phone_submit {}/{}: {}", machine_id, tmux_name, started.error().message);
    }
}

bool on_output_settled(const std::string& tmux_name, const std::string& machine_id) {
    if (central_stream::enabled()) return false;
    auto r = capture_and_diff(tmux_name, machine_id, Force::Yes);
    if (!r) {
        log::warn(kTarget, "snapshot: on_output_settled {}/{}: {}", machine_id, tmux_name, r.error().message);
        return false;
    }
    return *r;
}

Result<void> start_periodic_capture() {
    session_snapshot::set_phone_submit_handler(on_phone_submit);
    if (s_timer_started.exchange(true)) return {};
    if (!thread::spawn_detached("brek-snapshot-timer", sweep_loop)) {
        s_timer_started = false;
        return fail("failed to spawn snapshot timer");
    }
    return {};
}

namespace detail {
void set_phone_poll_timing(std::chrono::milliseconds window, std::chrono::milliseconds interval,
                           std::chrono::milliseconds cap) {
    std::lock_guard lock(s_phone_mutex);
    s_phone_timing = {window, interval, cap};
}
int phone_polls_started() {
    return s_phone_started.load();
}
int phone_polls_running() {
    std::lock_guard lock(s_phone_mutex);
    return static_cast<int>(s_phone_poll_until.size());
}

void reset_for_tests() {
    {
        std::lock_guard lock(s_phone_mutex);
        s_phone_timing = {};
    }
    {
        std::lock_guard lock(s_last_mutex);
        s_last_capture.clear();
    }
    std::lock_guard lock(s_previous_mutex);
    s_previous_capture.clear();
}
}  // namespace detail

}  // namespace brek::snapshot_capture
