// Hints for deliveries: computed in the background as soon as a message is
// stored, picked up when it is pasted. A delivery never waits for recall: it
// takes what is ready, and hints that finish late ride on the session's next
// delivery. Nothing is shown to a session twice, and no session gets more
// than twelve lines an hour.

#include "recall_hints/recall_hints.h"

#include "agent_delivery/agent_delivery.h"
#include "ambient_recall/ambient_recall.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "recall_head/recall_head.h"
#include "recall_text/recall_text.h"
#include "session_log/db.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace brek::recall_hints {

namespace {

constexpr const char* kLog = "brek_core::recall_hints";
constexpr double kSlotLife = 600;
constexpr double kLateLife = 1800;
constexpr double kHour = 3600;
constexpr double kDeliveredLife = 10800;
constexpr size_t kPerDelivery = 2;
constexpr int64_t kHourlyCap = 12;
constexpr size_t kAsked = 4;
constexpr int64_t kMaxRunning = 2;

constexpr std::array<std::string_view, 5> kKinds{"report", "message", "voice-in", "user_typed", "voice_transcript"};

struct Pending {
    bool attached = false;
};
struct Done {
    std::vector<Hint> hints;
};
struct Slot {
    std::variant<Pending, Done> state;
    double started = 0;
    int64_t session_id = 0;
};
struct Shown {
    double at = 0;
    Pair item;
};

// Four tables, each behind its own lock, never nested.
std::mutex s_jobs_lock;
std::map<int64_t, Slot> s_jobs;
std::mutex s_late_lock;
std::map<int64_t, std::vector<std::pair<double, Hint>>> s_late;
std::mutex s_shown_lock;
std::map<int64_t, std::vector<Shown>> s_shown;
std::mutex s_delivered_lock;
std::map<int64_t, std::pair<double, std::string>> s_delivered;
std::deque<std::pair<double, int64_t>> s_delivered_order;  // oldest first, for expiry without a scan

// Shown records wait here for the one "recall-ledger" writer, which runs while
// there is something to write: a delivery only queues, it never starts a thread
// per message or waits for the shared connection.
struct ShownRecord {
    int64_t session = 0;
    std::vector<Hint> hints;
    bool brief = false;
    double at = 0;
};
std::mutex s_ledger_lock;
std::deque<ShownRecord> s_ledger_queue;
bool s_ledger_running = false;
std::atomic<int64_t> s_in_flight{0};

// Every background thread of this module, so a test can wait them out.
std::mutex s_work_lock;
std::condition_variable s_work_done;
int64_t s_work = 0;
std::atomic<bool> s_spawn_fails{false};

std::mutex s_recall_lock;
detail::Recall s_recall;

detail::Recall recall() {
    std::lock_guard lock(s_recall_lock);
    return s_recall;
}

}  // namespace

namespace detail {

bool spawn_work(const std::string& name, std::function<void()> body) {
    if (s_spawn_fails.load()) return false;
    {
        std::lock_guard lock(s_work_lock);
        ++s_work;
    }
    auto started = thread::spawn_detached(name, [body = std::move(body)] {
        body();
        std::lock_guard lock(s_work_lock);
        --s_work;
        s_work_done.notify_all();
    });
    if (!started) {
        std::lock_guard lock(s_work_lock);
        --s_work;
        s_work_done.notify_all();
        return false;
    }
    return true;
}

void queue_shown(int64_t session_id, std::vector<Hint> hints, bool brief, double at) {
    bool start_writer = false;
    {
        std::lock_guard lock(s_ledger_lock);
        s_ledger_queue.push_back({session_id, std::move(hints), brief, at});
        start_writer = !std::exchange(s_ledger_running, true);
    }
    if (!start_writer) return;
    const bool started = spawn_work("recall-ledger", [] {
        while (true) {
            ShownRecord r;
            {
                std::lock_guard lock(s_ledger_lock);
                if (s_ledger_queue.empty()) {
                    s_ledger_running = false;
                    return;
                }
                r = std::move(s_ledger_queue.front());
                s_ledger_queue.pop_front();
            }
            (void)with_rw([&](sql::Connection& conn) { return record_shown(conn, r.session, r.hints, r.brief, r.at); });
        }
    });
    if (!started) {
        // The records are lost without a writer; the next one queued tries again.
        std::lock_guard lock(s_ledger_lock);
        s_ledger_queue.clear();
        s_ledger_running = false;
    }
}

std::vector<Hint> ask_inbound(const std::string& session, const std::string& machine, const std::string& text, int kind,
                              size_t limit) {
    if (auto r = recall(); r.inbound) return r.inbound(session, machine, text, kind, limit);
    return ambient_recall::inbound_hints(session, machine, text, kind, limit);
}

std::vector<Hint> ask_brief(int64_t project, const std::string& text, size_t limit) {
    if (auto r = recall(); r.brief) return r.brief(project, text, limit);
    return ambient_recall::project_hints_with(project, text, {}, limit, ambient_recall::HeadSettings{}, "local",
                                              std::nullopt);
}

void set_recall(Recall r) {
    std::lock_guard lock(s_recall_lock);
    s_recall = std::move(r);
}

void set_thread_start_fails(bool fails) {
    s_spawn_fails.store(fails);
}

size_t in_flight() {
    return size_t(std::max<int64_t>(s_in_flight.load(), 0));
}

void wait_idle() {
    std::unique_lock lock(s_work_lock);
    s_work_done.wait_for(lock, std::chrono::seconds(10), [] { return s_work == 0; });
}

void reset() {
    wait_idle();
    {
        std::lock_guard lock(s_jobs_lock);
        s_jobs.clear();
    }
    {
        std::lock_guard lock(s_late_lock);
        s_late.clear();
    }
    {
        std::lock_guard lock(s_shown_lock);
        s_shown.clear();
    }
    {
        std::lock_guard lock(s_delivered_lock);
        s_delivered.clear();
        s_delivered_order.clear();
    }
    {
        std::lock_guard lock(s_ledger_lock);
        s_ledger_queue.clear();
        s_ledger_running = false;
    }
    s_in_flight.store(0);
    s_spawn_fails.store(false);
    set_recall({});
    reset_tables_flag();
}

}  // namespace detail

std::optional<Job> Job::from_row(const agent_inbox::InboxEntry& row) {
    if (std::find(kKinds.begin(), kKinds.end(), row.kind) == kKinds.end()) return std::nullopt;
    if (row.from_session == "brek-ambient") return std::nullopt;
    if (!row.to_session_id) return std::nullopt;
    if (recall_text::is_system_notice(row.body)) return std::nullopt;
    std::string stripped = recall_text::strip_tags(row.body);
    if (text::to_utf32(stripped).size() <= 7) return std::nullopt;
    Job job;
    job.to_session = row.to_session;
    job.to_machine = row.to_machine;
    job.text = std::move(stripped);
    job.inbox_id = row.id;
    job.session_id = *row.to_session_id;
    job.kind = recall_head::kind_of(row.body);
    return job;
}

std::vector<Hint> select(std::vector<Hint> hints, const std::set<Pair>& excluded, int64_t used, size_t limit,
                         bool capped, int64_t cap) {
    if (capped) {
        const int64_t left = std::max<int64_t>(cap - used, 0);
        if (left < int64_t(limit)) limit = size_t(left);
    }
    std::stable_sort(hints.begin(), hints.end(), [](const Hint& a, const Hint& b) { return a.score > b.score; });
    std::vector<Hint> out;
    std::set<Pair> taken;
    for (auto& h : hints) {
        if (out.size() >= limit) break;
        const Pair key{h.store, h.id};
        if (excluded.contains(key) || taken.contains(key)) continue;
        taken.insert(key);
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<Hint> compute_inbound(const Job& job) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<Hint> candidates = detail::ask_inbound(job.to_session, job.to_machine, job.text, job.kind, kAsked);
    std::vector<Hint> out;
    if (!candidates.empty()) {
        const double now = now_unix();
        LedgerState state;
        if (auto ro = session_log::shared_ro())
            if (auto s = ledger_state(*ro, job.session_id, now)) state = std::move(*s);
        out = select(std::move(candidates), state.seen, state.recent, kPerDelivery, true, kHourlyCap);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kLog, "recall_hints: inbox #{} → {} hint(s) in {} ms", job.inbox_id, out.size(), ms);
    return out;
}

void finish(int64_t inbox_id, int64_t session_id, std::vector<Hint> hints) {
    bool late = false;
    {
        std::lock_guard lock(s_jobs_lock);
        auto it = s_jobs.find(inbox_id);
        if (it == s_jobs.end()) return;
        Slot slot = std::move(it->second);
        s_jobs.erase(it);
        if (auto* p = std::get_if<Pending>(&slot.state)) {
            if (!p->attached) {
                slot.state = Done{std::move(hints)};
                s_jobs.emplace(inbox_id, std::move(slot));
                return;
            }
            late = true;
        }
    }
    if (!late || hints.empty()) return;
    const double now = now_unix();
    std::lock_guard lock(s_late_lock);
    auto& queue = s_late[session_id];
    std::erase_if(queue, [&](const auto& e) { return e.first <= now - kLateLife; });
    for (auto& h : hints) queue.emplace_back(now, std::move(h));
}

void start(const Job& job, bool attached) {
    const double now = now_unix();
    {
        std::lock_guard lock(s_jobs_lock);
        std::erase_if(s_jobs, [&](const auto& e) { return e.second.started <= now - kSlotLife; });
        if (s_jobs.contains(job.inbox_id)) return;
        if (s_in_flight.load() >= kMaxRunning) return;
        s_jobs[job.inbox_id] = Slot{Pending{attached}, now, job.session_id};
    }
    s_in_flight.fetch_add(1);
    const bool started = detail::spawn_work("recall-hints", [job] {
        auto hints = compute_inbound(job);
        s_in_flight.fetch_sub(1);
        finish(job.inbox_id, job.session_id, std::move(hints));
    });
    if (!started) {
        s_in_flight.fetch_sub(1);
        std::lock_guard lock(s_jobs_lock);
        s_jobs.erase(job.inbox_id);
    }
}

void prefetch(const agent_inbox::InboxEntry& row) {
    if (!enabled(false)) return;
    if (auto job = Job::from_row(row)) start(*job, false);
}

std::string attach_for_delivery(const agent_inbox::InboxEntry& row) {
    const double now = now_unix();
    {
        std::lock_guard lock(s_delivered_lock);
        while (!s_delivered_order.empty() && s_delivered_order.front().first <= now - kDeliveredLife) {
            if (auto it = s_delivered.find(s_delivered_order.front().second);
                it != s_delivered.end() && it->second.first <= now - kDeliveredLife)
                s_delivered.erase(it);
            s_delivered_order.pop_front();
        }
        if (auto it = s_delivered.find(row.id); it != s_delivered.end()) return it->second.second;
    }
    std::vector<Hint> selected;
    std::optional<Job> job;
    if (enabled(false)) job = Job::from_row(row);
    if (job) {
        std::vector<Hint> hints;
        bool start_now = false;
        {
            std::lock_guard lock(s_jobs_lock);
            if (auto it = s_jobs.find(row.id); it == s_jobs.end()) {
                start_now = true;
            } else if (auto* done = std::get_if<Done>(&it->second.state)) {
                hints = std::move(done->hints);
                s_jobs.erase(it);
            } else {
                std::get<Pending>(it->second.state).attached = true;
            }
        }
        if (start_now) start(*job, true);
        {
            std::lock_guard lock(s_late_lock);
            if (auto it = s_late.find(job->session_id); it != s_late.end()) {
                for (auto& [queued, h] : it->second)
                    if (queued > now - kLateLife) hints.push_back(std::move(h));
                s_late.erase(it);
            }
        }
        if (!hints.empty()) {
            std::lock_guard lock(s_shown_lock);
            auto& shown = s_shown[job->session_id];
            std::set<Pair> seen;
            int64_t used = 0;
            for (const auto& s : shown) {
                seen.insert(s.item);
                if (s.at > now - kHour) ++used;
            }
            selected = select(std::move(hints), seen, used, kPerDelivery, true, kHourlyCap);
            for (const auto& h : selected) shown.push_back({now, {h.store, h.id}});
        }
    }
    std::string block;
    if (!selected.empty()) {
        block = message_block(selected, now);
        log::info(kLog, "recall_hints: {} hint line(s) on inbox #{} to session {}", selected.size(), row.id,
                  job->session_id);
        detail::queue_shown(job->session_id, selected, false, now);
    }
    std::lock_guard lock(s_delivered_lock);
    s_delivered[row.id] = {now, block};
    s_delivered_order.emplace_back(now, row.id);
    return block;
}

void install() {
    auto s = agent_delivery::services();
    s.recall_prefetch = [](const agent_inbox::InboxEntry& e) { prefetch(e); };
    s.recall_attach = [](const agent_inbox::InboxEntry& e) { return attach_for_delivery(e); };
    agent_delivery::set_services(std::move(s));
}

}  // namespace brek::recall_hints
