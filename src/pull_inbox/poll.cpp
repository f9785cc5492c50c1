#include "pull_inbox/poll.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace brek::pull_inbox {

namespace {

constexpr std::string_view kTarget = "brek_core::pull_inbox";
constexpr auto kTick = std::chrono::seconds(60);
constexpr size_t kWakeLines = 5;
constexpr size_t kNoticeBody = 190;

std::atomic<bool> s_started{false};
// One IMAP conversation at a time in the whole process; taken before the
// shared connection, never after it.
std::mutex s_polling;
std::mutex s_services_mutex;
std::optional<WakeServices> s_services;

using session_log::TmuxSessionRecord;

std::optional<TmuxSessionRecord> top_level_manager(const WakeServices& services) {
    auto project = session_log::brek_project_id();
    if (!project || !*project) return std::nullopt;
    auto rows = session_log::sessions_for_project_id(**project);
    if (!rows) return std::nullopt;
    return services.current_manager(std::move(*rows), 0);
}

std::string wake(const Inbox& inbox, const std::vector<Item>& items) {
    const WakeServices services = wake_services();
    const std::string text = wake_text(inbox, items);
    std::optional<TmuxSessionRecord> candidate;
    if (inbox.owner_session_id) {
        auto owner = session_log::load_session(*inbox.owner_session_id);
        if (owner && *owner && (*owner)->status != "closed") candidate = **owner;
    }
    if (!candidate) candidate = top_level_manager(services);
    if (!candidate) return "no owner session and no Manager to wake";

    TmuxSessionRecord target = *candidate;
    const bool live = services.session_has_live_agent(*candidate);
    const std::string role = text::trim(candidate->role);
    if (!live && role != "manager" && role != "pm") {
        if (auto manager = top_level_manager(services)) target = *manager;
    }
    if (services.session_has_live_agent(target)) {
        services.ensure_pane_worker(target.id, target.tmux_name, target.machine_id);
        auto sent = agent_inbox::send_system_notice(target.tmux_name, target.machine_id, target.id, text);
        if (!sent) return fmt::format("failed: inbox to session {}: {}", target.id, sent.error().message);
        return fmt::format("woke session {} (inbox #{})", target.id, *sent);
    }
    WakeServices::Notice notice;
    notice.from_name = target.tmux_name;
    notice.from_machine = target.machine_id;
    notice.kind = "generic";
    notice.title = fmt::format("{} new mail", items.size());
    notice.body = truncate_chars(text, kNoticeBody);
    notice.topic = fmt::format("brek.pull_inbox.{}", inbox.id);
    auto posted = services.notify_user(notice);
    if (!posted) return fmt::format("failed: notice for session {}: {}", target.id, posted.error().message);
    return fmt::format("notified about session {}", target.id);
}

}  // namespace

WakeServices default_wake_services() {
    WakeServices s;
    s.session_has_live_agent = [](const TmuxSessionRecord& row) {
        return row.agent_kind.has_value() && !row.agent_kind->empty() && row.status != "closed";
    };
    s.ensure_pane_worker = [](int64_t, const std::string&, const std::string&) {};
    s.notify_user = [](const WakeServices::Notice&) -> Result<void> { return fail("no route to the user yet"); };
    s.current_manager = session_log::current_manager;
    return s;
}

void set_wake_services(WakeServices services) {
    std::lock_guard lock(s_services_mutex);
    s_services = std::move(services);
}

WakeServices wake_services() {
    WakeServices s = default_wake_services();
    std::lock_guard lock(s_services_mutex);
    if (!s_services) return s;
    // A partial install keeps the defaults for what it leaves empty.
    if (s_services->session_has_live_agent) s.session_has_live_agent = s_services->session_has_live_agent;
    if (s_services->ensure_pane_worker) s.ensure_pane_worker = s_services->ensure_pane_worker;
    if (s_services->notify_user) s.notify_user = s_services->notify_user;
    if (s_services->current_manager) s.current_manager = s_services->current_manager;
    return s;
}

std::string outside_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : text::to_utf32(s)) {
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
            // A line break or tab inside a subject reads as a space; the rest
            // (escape sequences above all) goes.
            if (c == '\t' || c == '\n' || c == '\r') out.push_back(' ');
            continue;
        }
        text::append_utf8(out, c);
    }
    // Confirmation finds a delivery by "inbox_id=<n>]" in the agent's
    // transcript, and system notices begin "[brek-system]": mail must never
    // look like either.
    for (std::string_view marker : {"[brek-delivery", "inbox_id=", "[brek-system]"}) {
        for (size_t at; (at = out.find(marker)) != std::string::npos;) out.erase(at, marker.size());
    }
    return out;
}

std::string wake_text(const Inbox& inbox, const std::vector<Item>& items) {
    std::string lines;
    for (size_t i = 0; i < items.size() && i < kWakeLines; ++i) {
        if (!lines.empty()) lines += "; ";
        lines += fmt::format("#{} \"{}\" from {}", items[i].id, truncate_chars(outside_text(items[i].subject), 80),
                             truncate_chars(outside_text(items[i].sender), 60));
    }
    if (items.size() > kWakeLines) lines += fmt::format("; and {} more", items.size() - kWakeLines);
    return fmt::format(
        "[inbox #{} gmail {}] {} new: {}. Use `inbox read id:<n>` (add full:true for the whole mail), `inbox clear` "
        "when done.",
        inbox.id, outside_text(inbox.account), items.size(), lines);
}

Result<std::vector<Inbox>> claim_due(sql::Connection& conn, double now) {
    BREK_TRY_VOID(create_table(conn));
    // Claiming is one write transaction, so two processes sharing the file
    // never both take the same slot of an inbox.
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    std::vector<Inbox> due;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kInboxColumns) +
                                          " FROM pull_inboxes WHERE active = 1 AND next_poll <= ?1 ORDER BY next_poll"));
        BREK_TRY_VOID(stmt.bind(1, now));
        while (BREK_TRY(stmt.step())) due.push_back(inbox_row(stmt));
    }
    for (auto& inbox : due) {
        const double next = now + double(std::max(inbox.interval_secs, kShortestStep));
        BREK_TRY(conn.execute("UPDATE pull_inboxes SET next_poll = ?2 WHERE id = ?1", inbox.id, next));
        inbox.next_poll = next;
    }
    BREK_TRY_VOID(tx.commit());
    return due;
}

std::string poll_and_apply(const Inbox& given) {
    std::lock_guard polling(s_polling);
    Inbox inbox = given;
    if (auto guard = session_log::shared_rw()) {
        if (auto fresh = get_inbox(**guard, given.id); fresh && *fresh) inbox = **fresh;
    }
    const double now = now_secs();
    auto outcome = poll_gmail(inbox);

    std::string status;
    std::vector<Item> items;
    {
        auto guard = session_log::shared_rw();
        if (!guard) return "failed: no database";
        sql::Connection& conn = **guard;
        int64_t unchanged = 0, filtered = 0;
        std::optional<int64_t> validity, next;
        std::vector<int64_t> new_ids;
        if (!outcome) {
            status = "error: " + outcome.error().message;
        } else {
            validity = int64_t(outcome->uidvalidity);
            next = int64_t(outcome->uidnext);
            switch (outcome->outcome) {
            case PollOutcome::Case::Unchanged:
                unchanged = 1;
                status = fmt::format("unchanged (UIDNEXT {}); nothing fetched", outcome->uidnext);
                break;
            case PollOutcome::Case::Baseline:
                status = fmt::format("baseline set (UIDNEXT {}); only mail from now on is fetched", outcome->uidnext);
                break;
            case PollOutcome::Case::Fetched:
                if (auto ids = store(conn, inbox, outcome->mails, now)) {
                    new_ids = std::move(*ids);
                } else {
                    log::warn(kTarget, "pull_inbox: #{} storing failed: {}", inbox.id, ids.error().message);
                }
                filtered = outcome->filtered;
                status = fmt::format("{} new kept, {} filtered out", new_ids.size(), filtered);
                break;
            }
        }
        auto recorded = conn.execute(
            "UPDATE pull_inboxes SET last_poll = ?2, last_status = ?3, polls_total = polls_total + 1, "
            "polls_unchanged = polls_unchanged + ?4, filtered_count = filtered_count + ?5, "
            "uidvalidity = COALESCE(?6, uidvalidity), uidnext = COALESCE(?7, uidnext) WHERE id = ?1",
            inbox.id, now, status, unchanged, filtered, validity, next);
        if (!recorded) log::warn(kTarget, "pull_inbox: #{} recording the poll failed: {}", inbox.id, recorded.error().message);
        if (outcome && outcome->outcome == PollOutcome::Case::Fetched)
            (void)enforce_caps(conn, inbox.id, kMaxItems, kMaxSize, now);
        for (int64_t id : new_ids) {
            if (auto item = get_item(conn, id); item && *item) items.push_back(std::move(**item));
        }
    }
    log::info(kTarget, "pull_inbox: #{} {}", inbox.id, status);
    if (items.empty()) return status;
    const std::string woke = wake(inbox, items);
    log::info(kTarget, "pull_inbox: #{} {}", inbox.id, woke);
    return status + "; " + woke;
}

void tick() {
    std::vector<Inbox> due;
    {
        auto guard = session_log::shared_rw();
        if (!guard) return;
        const double now = now_secs();
        if (auto claimed = claim_due(**guard, now)) due = std::move(*claimed);
        if (auto active = list_inboxes(**guard)) {
            for (const auto& inbox : *active) (void)enforce_caps(**guard, inbox.id, kMaxItems, kMaxSize, now);
        }
    }
    for (const auto& inbox : due) (void)poll_and_apply(inbox);
}

void start() {
    if (s_started.exchange(true)) return;
    auto spawned = thread::spawn_detached("pull-inbox", [] {
        while (true) {
            std::this_thread::sleep_for(kTick);
            tick();
        }
    });
    if (!spawned) {
        log::error(kTarget, "pull_inbox: could not start: {}", spawned.error().message);
        return;
    }
    log::info(kTarget, "pull_inbox: started (60 s tick)");
}

}  // namespace brek::pull_inbox
