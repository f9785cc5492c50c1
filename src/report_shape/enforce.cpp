// Applying the report-shape check: the converse gate with its strikes, the
// notices for off-shape agent turns, and the record of every decision.

#include "report_shape/report_shape.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_db/session_db.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace brek::report_shape {
namespace {

constexpr std::string_view kTarget = "brek_core::report_shape";
constexpr auto kTurnNoticeGap = std::chrono::seconds(900);
constexpr double kTurnMaxAgeSeconds = 600;
constexpr size_t kTurnMinProseChars = 200;

struct Counters {
    std::mutex mutex;
    std::map<int64_t, unsigned> strikes;
    std::map<int64_t, std::chrono::steady_clock::time_point> last_turn_notice;
};
Counters& counters() {
    static Counters c;
    return c;
}

// Work handed to short-lived threads, counted so tests can wait for it.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    size_t running = 0;
};
InFlight& in_flight() {
    static InFlight f;
    return f;
}

template <typename F>
void in_background(F work) {
    auto& f = in_flight();
    {
        std::lock_guard lock(f.mutex);
        ++f.running;
    }
    // A thread that cannot start is fatal: std::thread throws and nothing catches it.
    std::thread([work = std::move(work)]() mutable {
        work();
        auto& fl = in_flight();
        std::lock_guard lock(fl.mutex);
        if (--fl.running == 0) fl.idle.notify_all();
    }).detach();
}

double now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : std::chrono::duration<double>(since).count();
}

Result<int64_t> post_notice(const std::string& tmux_name, const std::string& machine_id, int64_t session_id,
                            const std::string& text) {
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = tmux_name;
    m.to_machine = machine_id;
    m.body = text;
    m.kind = "system_nudge";
    m.to_session_id = session_id;
    return agent_inbox::send(m);
}

}  // namespace

bool reads_reports(std::string_view role) {
    return role == "pm" || role == "user" || role == "manager" || role == "system_manager" || role == "system-manager";
}

void record(std::optional<int64_t> session_id, std::string_view surface, Mode m,
            const std::vector<std::string>& findings, std::string_view action) {
    auto conn = session_db::memory_db();
    if (!conn) return;
    if (!conn->exec("CREATE TABLE IF NOT EXISTS report_shape_checks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                    "at REAL NOT NULL, session_id INTEGER, surface TEXT NOT NULL, mode TEXT NOT NULL, "
                    "ok INTEGER NOT NULL, action TEXT NOT NULL, violations TEXT NOT NULL)"))
        return;
    Verdict v{findings};
    (void)conn->execute("INSERT INTO report_shape_checks (at, session_id, surface, mode, ok, action, violations) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        now_seconds(), session_id, surface, mode_name(m), findings.empty() ? 1 : 0, action,
                        v.summary());
}

GateOutcome gate_converse(int64_t sender_id, std::string_view text) {
    const Mode m = mode();
    if (m == Mode::Off) return {};
    const Verdict v = check(text);
    auto& c = counters();
    if (v.ok()) {
        {
            std::lock_guard lock(c.mutex);
            c.strikes.erase(sender_id);
        }
        record(sender_id, "converse", m, {}, "pass");
        return {};
    }
    const auto flagged = [&] {
        return GateOutcome{GateOutcome::Action::Flag, reader_flag(v) + "\n" + std::string(text), soft_notice(v)};
    };
    if (m == Mode::Soft) {
        record(sender_id, "converse", m, v.findings, "flag");
        return flagged();
    }
    unsigned strike = 0;
    {
        std::lock_guard lock(c.mutex);
        strike = ++c.strikes[sender_id];
        if (strike >= kStrikeLimit) c.strikes.erase(sender_id);
    }
    if (strike < kStrikeLimit) {
        record(sender_id, "converse", m, v.findings, "refuse");
        return {GateOutcome::Action::Refuse, hard_refusal(v, strike), {}};
    }
    record(sender_id, "converse", m, v.findings, "flag-after-strikes");
    log::warn(kTarget, "report_shape: sender #{} hit {} strikes \u2014 delivering flagged: {}", sender_id, kStrikeLimit,
              v.summary());
    return flagged();
}

void notify_sender(int64_t sender_id, const std::string& tmux_name, const std::string& machine_id,
                   const std::string& notice) {
    in_background([=] {
        if (auto id = post_notice(tmux_name, machine_id, sender_id, notice))
            log::info(kTarget, "report_shape: notice queued as inbox #{} for session #{}", *id, sender_id);
        else
            log::warn(kTarget, "report_shape: notice to session #{} failed: {}", sender_id, id.error().message);
    });
}

void observe_agent_turn(int64_t cs_session_id, const std::string& role, const std::string& text, double at) {
    if (role != "agent") return;
    const Mode m = mode();
    if (m == Mode::Off) return;
    if (at > 0 && now_seconds() - at > kTurnMaxAgeSeconds) return;
    const std::string prose = agent_prose(text);
    if (text::to_utf32(text::trim(prose)).size() < kTurnMinProseChars) return;
    const Verdict v = check(prose);
    if (v.ok()) {
        in_background([=] { record(cs_session_id, "turn", m, {}, "pass"); });
        return;
    }
    bool notify = false;
    {
        auto& c = counters();
        std::lock_guard lock(c.mutex);
        const auto now = std::chrono::steady_clock::now();
        auto it = c.last_turn_notice.find(cs_session_id);
        if (it == c.last_turn_notice.end() || now - it->second >= kTurnNoticeGap) {
            notify = true;
            c.last_turn_notice[cs_session_id] = now;
        }
    }
    in_background([=] {
        if (!notify) {
            record(cs_session_id, "turn", m, v.findings, "quiet");
            return;
        }
        auto legacy = central_stream::legacy_session_id_for(cs_session_id);
        if (!legacy) {
            record(cs_session_id, "turn", m, v.findings, "no-session");
            return;
        }
        int64_t id = *legacy;
        {
            auto ro = session_db::shared_ro();
            if (!ro) return;
            auto canonical = session_log::canonical_session_id_in(*ro, id);
            if (!canonical) return;
            id = *canonical;
        }
        auto row = session_log::load_session(id);
        if (!row || !*row || (*row)->status == "closed") return;
        record(id, "turn", m, v.findings, "notice");
        const auto& s = **row;
        if (auto posted = post_notice(s.tmux_name, s.machine_id, id, soft_notice(v)))
            log::info(kTarget, "report_shape: turn notice queued as inbox #{} for '{}' ({})", *posted, s.tmux_name,
                      v.summary());
        else
            log::warn(kTarget, "report_shape: turn notice for '{}' failed: {}", s.tmux_name, posted.error().message);
    });
}

namespace detail {

void wait_idle() {
    auto& f = in_flight();
    std::unique_lock lock(f.mutex);
    f.idle.wait(lock, [&] { return f.running == 0; });
}

void reset_counters() {
    auto& c = counters();
    std::lock_guard lock(c.mutex);
    c.strikes.clear();
    c.last_turn_notice.clear();
}

}  // namespace detail
}  // namespace brek::report_shape
