#include "scheduler/tick.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "scheduler/script.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_target/unicode.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace brek::scheduler {
namespace {

constexpr std::string_view kLog = "brek_core::scheduler";

Hook<TickServices> s_services;

using session_log::TmuxSessionRecord;

std::optional<TmuxSessionRecord> load(int64_t id) {
    auto row = session_log::load_session(id);
    if (!row || !*row) return std::nullopt;
    return **row;
}

bool is_live(const TmuxSessionRecord& row) {
    if (row.status == "closed") return false;
    auto svc = s_services.get();
    return !svc || !svc->has_live_agent || svc->has_live_agent(row);
}

std::optional<TmuxSessionRecord> live_manager_of(std::optional<int64_t> project_id) {
    if (!project_id) return std::nullopt;
    auto rows = session_log::sessions_for_project_id(*project_id);
    if (!rows) return std::nullopt;
    auto m = session_log::current_manager(std::move(*rows), 0);
    if (m && is_live(*m)) return m;
    return std::nullopt;
}

void record_result(int64_t id, const std::string& result) {
    log::info(kLog, "scheduler: #{} {}", id, result);
    auto conn = session_log::shared_rw();
    if (!conn) return;
    (void)conn->conn().execute("UPDATE scheduled_tasks SET last_result = ?1 WHERE id = ?2", result, id);
}

void retire(int64_t id) {
    auto conn = session_log::shared_rw();
    if (!conn || !create_table(conn->conn())) return;
    (void)conn->conn().execute("UPDATE scheduled_tasks SET active = 0, next_run = NULL WHERE id = ?1 AND active = 1",
                               id);
}

}  // namespace

Hook<TickServices>& tick_services() { return s_services; }

std::optional<std::string> mail_note(std::string_view task_text) {
    std::string word;
    bool found = false;
    auto flush = [&] {
        if (word == "mail" || word == "e-mail" || word == "email" || word == "inbox" || word == "gmail") found = true;
        word.clear();
    };
    for (char32_t c : text::to_utf32(task_text)) {
        if (c == '-' || session_target::unicode::is_alnum(c))
            text::append_utf8(word, session_target::unicode::lower(c));
        else
            flush();
    }
    flush();
    if (!found) return std::nullopt;
    return std::string(
        "\n\n(Mail: the user's Google accounts and labels are in `mac` intent mail.accounts. \"Email me\" means to "
        "the default account; mail only to the user's own addresses needs no OK. A summary of mail covers every inbox "
        "in `inbox list`, grouped by account.)");
}

std::optional<std::string> pass_marker(std::string_view task_text) {
    constexpr std::string_view kOpen = "[app-pass:";
    if (!task_text.starts_with(kOpen)) return std::nullopt;
    const size_t close = task_text.find(']', kOpen.size());
    if (close == std::string_view::npos || close == kOpen.size()) return std::nullopt;
    return std::string(task_text.substr(kOpen.size(), close - kOpen.size()));
}

Result<std::vector<Scheduled>> claim_due_into(sql::Connection& conn, double now) {
    BREK_TRY_VOID(create_table(conn));
    // One immediate transaction: a second process claiming at the same moment
    // waits for this one and then finds the tasks already moved.
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    std::vector<Scheduled> due;
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT {} FROM scheduled_tasks WHERE active = 1 AND next_run <= ?1 AND paused = 0 ORDER BY next_run ASC",
            kTaskColumns)));
        BREK_TRY_VOID(stmt.bind(1, now));
        while (BREK_TRY(stmt.step()))
            if (auto row = task_from_row(stmt)) due.push_back(std::move(*row));
    }
    auto update = BREK_TRY(
        conn.prepare("UPDATE scheduled_tasks SET last_run = ?1, next_run = ?2, active = ?3 WHERE id = ?4"));
    for (const auto& t : due) {
        const auto next = next_after(Repeat::load(t.repeat), t.next_run, now);
        update.reset();
        BREK_TRY_VOID(update.bind_all(now, next, next ? 1 : 0, t.id));
        BREK_TRY_VOID(update.run());
    }
    BREK_TRY_VOID(tx.commit());
    return due;
}

std::string fire(const Scheduled& task) {
    auto svc = s_services.get();
    const std::string set_by = task.created_by ? fmt::format(" \u00b7 set by session {}", *task.created_by) : "";
    std::string message =
        fmt::format("[scheduled #{} \u00b7 {}{}] {}", task.id, Repeat::load(task.repeat).label(), set_by, task.task);
    if (auto note = mail_note(task.task)) message += *note;

    std::string result;
    std::string suffix;
    auto finish = [&](std::string line) {
        record_result(task.id, line);
        return line;
    };

    if (auto app = pass_marker(task.task); app && svc && svc->app_pass_brief) {
        auto brief = svc->app_pass_brief(*app);
        if (!brief) {
            retire(task.id);
            return finish("retired: " + brief.error().message);
        }
        if (!*brief) return finish("skipped: nothing new in " + *app);
        message += **brief;
    }

    // Working folder.
    std::optional<TmuxSessionRecord> stored_target;
    if (task.target_kind == "session" && task.target_session_id) stored_target = load(*task.target_session_id);
    std::optional<std::string> folder;
    if (task.target_kind == "manager")
        folder = manager_path();
    else if (stored_target && stored_target->project_path)
        folder = stored_target->project_path;
    else
        folder = task.target_project;

    if (task.has_script() && !task.script_held) {
        const std::string script = text::trim(*task.script);
        const auto outcome = run_script(script, folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt,
                                        kScriptLimit);
        message += script_section(script, outcome);
        suffix = " (" + outcome.summary() + ")";
    }

    // Project.
    std::optional<int64_t> project;
    if (stored_target && stored_target->project_id)
        project = stored_target->project_id;
    else if (folder)
        if (auto id = session_log::project_id_for_path("local", *folder); id && *id) project = *id;

    // Helper.
    std::optional<int64_t> target_id = task.target_session_id;
    if (task.target_kind != "manager" && folder && svc && svc->helper_session)
        if (auto helper = svc->helper_session(task.target_kind, *folder)) {
            if (helper->second)
                target_id = *helper->second;
            else
                log::info(kLog, "scheduler: {}: {}", helper->first, helper->second.error().message);
        }

    // Recipient.
    std::optional<TmuxSessionRecord> to;
    bool redirected = false;
    if (task.target_kind == "session" && target_id)
        if (auto row = load(*target_id); row && is_live(*row)) to = row;
    if (!to && task.target_kind != "manager" && project) {
        to = live_manager_of(project);
        redirected = to.has_value();
    }
    if (!to) {
        auto top = session_log::brek_project_id();
        to = live_manager_of(top ? *top : std::nullopt);
        redirected = to.has_value();
    }
    if (!to) return finish("skipped: no live manager" + suffix);

    auto row = load(to->id);
    if (!row) return finish("skipped: no live manager" + suffix);
    if (redirected && task.target_kind == "session" && task.target_session_id)
        message += fmt::format("\n\n(Sent to you because session {} has no live agent.)", *task.target_session_id);
    if (svc && svc->ensure_delivery) svc->ensure_delivery(row->id, row->tmux_name, row->machine_id);
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = row->tmux_name;
    m.to_machine = row->machine_id;
    m.body = message;
    m.kind = "system_nudge";
    m.to_session_id = row->id;
    auto sent = agent_inbox::send(m);
    if (!sent) return finish(fmt::format("failed: inbox to session {}: {}{}", row->id, sent.error().message, suffix));
    return finish(fmt::format("sent to session {} (inbox #{}){}", row->id, *sent, suffix));
}

void tick() {
    std::vector<Scheduled> due;
    {
        auto conn = session_log::shared_rw();
        if (!conn) return;
        auto claimed = claim_due_into(conn->conn(), now_s());
        if (!claimed)
            log::warn(kLog, "scheduler: claim failed: {}", claimed.error().message);
        else
            due = std::move(*claimed);
    }
    for (const auto& task : due) (void)fire(task);
}

void start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    auto spawned = thread::spawn_detached("scheduler", [] {
        log::info(kLog, "scheduler: started (15 s tick)");
        for (;;) {
            std::this_thread::sleep_for(kTickPeriod);
            tick();
        }
    });
    if (!spawned) log::warn(kLog, "scheduler: thread did not start: {}", spawned.error().message);
}

}  // namespace brek::scheduler
