#include "house_rule_watch/house_rule_watch.h"

#include "ambient_detect/ambient_detect.h"
#include "base/env.h"
#include "base/hook.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "central_stream/central_stream.h"
#include "house_rules/house_rules.h"
#include "mirror/mirror.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "session_log/records.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brek::house_rule_watch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "brek_core::ambient_detect";
constexpr size_t kWindowBytes = 8192;
constexpr int64_t kQuietAfterInterrupt = 8;  // whole seconds
constexpr int kConfirmations = 2;

struct SessionBuf {
    std::string window;
    std::optional<Clock::time_point> last_evaluation;
    std::optional<Clock::time_point> last_interrupt;
    std::map<std::string, int> rule_hits;
};

std::mutex s_buffers_mutex;
std::map<std::string, SessionBuf> s_buffers;

std::mutex s_switch_mutex;
std::optional<std::pair<Clock::time_point, bool>> s_switch;

std::mutex s_running_mutex;
std::condition_variable s_running_cv;
int s_running = 0;

Hook<Interrupter> s_interrupter;

int64_t whole_seconds_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

bool compute_switch() {
    if (auto v = env::value("BREK_AMBIENT_DETECT"); v && *v == "1") return true;
    auto home = env::value("HOME");
    if (!home || home->empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*home) / ".brek" / "ambient_detect.on", ec);
}

// The last kWindowBytes of the text, moved forward to a character's start.
std::string_view last_window(std::string_view text) {
    if (text.size() <= kWindowBytes) return text;
    size_t cut = text.size() - kWindowBytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) ++cut;
    return text.substr(cut);
}

// The buffer may run to twice the window before it is cut, so a feed is an
// append and not a move of the whole window; what is judged is last_window.
void bound_window(std::string& window) {
    if (window.size() <= 2 * kWindowBytes) return;
    window = std::string(last_window(window));
}

// The registry session behind a pane key: the mirror's terminal of that name
// when it knows one, else this computer's registry row of that tmux name.
std::optional<int64_t> session_for(const std::string& pane_key) {
    for (const auto& t : mirror::list_terminals())
        if ((t.session_id == pane_key || (t.tmux_name && *t.tmux_name == pane_key)) && t.db_session_id)
            return t.db_session_id;
    auto found = session_log::find_session_by_name_and_machine(pane_key, "local");
    if (found && *found) return (*found)->id;
    return std::nullopt;
}

// True when the claim was new; an error when the registry's claim failed.
Result<bool> claim(int64_t session_id, const std::string& nudge_id) {
    if (central_stream::enabled()) {
        central_stream::mirror_session(session_id);
        if (auto cs = central_stream::cs_session_id_for(session_id))
            return central_stream::claim_cs_session_nudge(*cs, nudge_id);
    }
    return session_log::claim_session_nudge(session_id, nudge_id);
}

void finished() {
    std::lock_guard lock(s_running_mutex);
    --s_running;
    s_running_cv.notify_all();
}

}  // namespace

bool enabled() {
    std::lock_guard lock(s_switch_mutex);
    if (s_switch && whole_seconds_since(s_switch->first) < 3) return s_switch->second;
    const bool on = compute_switch();
    s_switch = {Clock::now(), on};
    return on;
}

void set_interrupter(Interrupter interrupter) { s_interrupter.set(std::move(interrupter)); }

void install() {
    ambient_detect::set_detector([](const std::string& pane_key, std::string_view chunk) { feed(pane_key, chunk); });
}

void feed(const std::string& pane_key, std::string_view bytes) {
    if (pane_key.empty() || pane_key == "unknown" || bytes.empty()) return;
    if (!enabled()) return;
    std::string lossy;
    std::string_view piece = bytes;
    if (!text::is_valid_utf8(bytes)) piece = lossy = text::utf8_lossy(bytes);
    {
        std::lock_guard lock(s_buffers_mutex);
        SessionBuf& buf = s_buffers[pane_key];
        buf.window.append(piece);
        bound_window(buf.window);
        // Output that follows an interrupt is the agent reacting to it, not judged.
        if (buf.last_interrupt && whole_seconds_since(*buf.last_interrupt) < kQuietAfterInterrupt) {
            buf.window.clear();
            return;
        }
        if (buf.last_evaluation && whole_seconds_since(*buf.last_evaluation) < 1) return;
        buf.last_evaluation = Clock::now();
    }
    std::string window;
    {
        std::lock_guard lock(s_buffers_mutex);
        if (auto it = s_buffers.find(pane_key); it != s_buffers.end()) window = last_window(it->second.window);
    }
    {
        std::lock_guard lock(s_running_mutex);
        ++s_running;
    }
    try {
        std::thread([pane_key, window = std::move(window)] {
            thread::set_current_name("ambient-detect");
            evaluate(pane_key, window);
            finished();
        }).detach();
    } catch (const std::system_error&) {
        finished();
    }
}

void evaluate(const std::string& pane_key, const std::string& window) {
    const auto session_id = session_for(pane_key);
    if (!session_id) return;
    auto record = session_log::load_session(*session_id);
    if (!record || !*record) return;
    const auto ctx = house_rules::RuleCtx::for_record(**record);
    const auto matched = house_rules::match_output(window, ctx);

    std::vector<house_rules::Match> confirmed;
    {
        std::lock_guard lock(s_buffers_mutex);
        auto it = s_buffers.find(pane_key);
        if (it == s_buffers.end()) return;
        auto& hits = it->second.rule_hits;
        std::erase_if(hits, [&](const auto& hit) {
            return std::none_of(matched.begin(), matched.end(), [&](const auto& m) { return m.first == hit.first; });
        });
        for (const auto& m : matched)
            if (++hits[m.first] >= kConfirmations) confirmed.push_back(m);
    }

    for (const auto& [rule_key, rule_text] : confirmed) {
        const std::string nudge_id = "interrupt:" + rule_key;
        auto claimed = claim(*session_id, nudge_id);
        if (!claimed) {
            log::warn(kTarget, "ambient_detect: claim '{}' failed: {}", nudge_id, claimed.error().message);
            return;
        }
        if (!*claimed) continue;  // this rule already interrupted this session
        {
            std::lock_guard lock(s_buffers_mutex);
            if (auto it = s_buffers.find(pane_key); it != s_buffers.end()) {
                it->second.last_interrupt = Clock::now();
                it->second.window.clear();
                it->second.rule_hits.clear();
            }
        }
        log::info(kTarget, "ambient_detect: interrupting '{}' (id={}) on rule '{}'", pane_key, *session_id, rule_key);
        auto interrupter = s_interrupter.get();
        if (!interrupter || !*interrupter) {
            log::warn(kTarget, "ambient_detect: interrupt failed: the tool server's interrupt is not available");
            return;
        }
        auto sent = (*interrupter)(*session_id, "[brek house rule \u2014 interrupting your current turn] " + rule_text,
                                   "brek-ambient");
        if (sent)
            log::info(kTarget, "ambient_detect: {}", *sent);
        else
            log::warn(kTarget, "ambient_detect: interrupt failed: {}", sent.error().message);
        return;
    }
}

void forget(const std::string& pane_key) {
    std::lock_guard lock(s_buffers_mutex);
    s_buffers.erase(pane_key);
}

void detail::wait_idle() {
    std::unique_lock lock(s_running_mutex);
    s_running_cv.wait(lock, [] { return s_running == 0; });
}

void detail::reset() {
    wait_idle();
    {
        std::lock_guard lock(s_buffers_mutex);
        s_buffers.clear();
    }
    std::lock_guard lock(s_switch_mutex);
    s_switch.reset();
}

}  // namespace brek::house_rule_watch
