// Delivery upkeep: pruning finished jobs, the open-job indexes, and retiring
// the voice jobs that older versions queued durably.

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/thread.h"
#include "session_db/session_db.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace brek::agent_delivery {
namespace {

constexpr std::string_view kModule = "brek_core::agent_delivery";
constexpr std::string_view kFinished = "('acknowledged','submitted','failed','cancelled','abandoned_uncertain')";
constexpr int64_t kBatch = 500;
constexpr const char* kVoiceReason = "retired: voice now uses live mesh delivery";

std::string joined(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out;
}

struct Budget {
    std::chrono::steady_clock::time_point start;
};

int over_budget(void* p) {
    const auto* b = static_cast<const Budget*>(p);
    return std::chrono::steady_clock::now() - b->start > std::chrono::milliseconds(1500) ? 1 : 0;
}

void upkeep_loop() {
    for (;;) {
        auto pause = std::chrono::seconds(21'600);
        if (auto c = session_db::memory_db(); !c) {
            log::warn(kModule, "delivery upkeep: {}", c.error().message);
        } else {
            if (auto n = prune_finished(*c, now_ms() - 604'800'000); !n)
                log::warn(kModule, "delivery upkeep: prune: {}", n.error().message);
            else if (*n > 0)
                log::info(kModule, "delivery: pruned {} finished job(s) older than 7 days", *n);
            if (auto built = add_open_indexes(*c); !built) {
                log::warn(kModule, "delivery upkeep: open-jobs indexes not built yet ({}); retry in 10 min",
                          built.error().message);
                pause = std::chrono::seconds(600);
            } else if (*built) {
                log::info(kModule, "delivery: added the open-jobs indexes");
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

void retire_and_open() {
    if (auto n = retire_legacy_voice_jobs(); !n)
        log::warn("brek_core::mesh", "mesh: could not retire legacy voice jobs: {}", n.error().message);
    else if (*n > 0)
        log::info("brek_core::mesh", "mesh: retired {} legacy durable voice job(s)", *n);
    legacy_voice_retired().open();
}

}  // namespace

Result<int64_t> prune_finished(sql::Connection& c, int64_t cutoff_ms) {
    if (!BREK_TRY(has_jobs(c))) return 0;
    BREK_TRY_VOID(ensure_action_table(c));
    const bool resolutions = BREK_TRY(c.query_int(
                                          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                          "name='connectivity_resolutions')"))
                                 .value_or(0) != 0;
    const std::string extra = resolutions ? "AND j.id NOT IN (SELECT job_id FROM connectivity_resolutions)" : "";
    int64_t count = 0, after = 0;
    for (;;) {
        std::vector<int64_t> batch;
        {
            auto stmt = BREK_TRY(c.prepare(
                "SELECT j.id FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id JOIN agent_inbox "
                "i ON i.id=c.inbox_id WHERE j.id>?3 AND +j.state IN " + std::string(kFinished) +
                " AND j.updated_at_ms<?1 AND i.status<>'unread' " + extra + " ORDER BY j.id LIMIT ?2"));
            BREK_TRY_VOID(stmt.bind_all(cutoff_ms, kBatch, after));
            while (BREK_TRY(stmt.step())) batch.push_back(stmt.int64(0));
        }
        if (batch.empty()) break;
        after = batch.back();
        auto r = [&]() -> Result<void> {
            auto tx = BREK_TRY(sql::Transaction::immediate(c));
            std::vector<int64_t> still;
            auto stmt = BREK_TRY(c.prepare(
                "SELECT j.id FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id JOIN agent_inbox "
                "i ON i.id=c.inbox_id WHERE j.id IN (" + joined(batch) + ") AND j.state IN " + std::string(kFinished) +
                " AND j.updated_at_ms<?1 AND i.status<>'unread' " + extra));
            BREK_TRY_VOID(stmt.bind(1, cutoff_ms));
            while (BREK_TRY(stmt.step())) still.push_back(stmt.int64(0));
            if (!still.empty()) {
                const std::string ids = joined(still);
                BREK_TRY_VOID(c.exec("DELETE FROM delivery_uncertain_actions WHERE job_id IN (" + ids +
                                     "); DELETE FROM connectivity_inbox_jobs WHERE job_id IN (" + ids +
                                     "); DELETE FROM connectivity_jobs WHERE id IN (" + ids + ");"));
            }
            BREK_TRY_VOID(tx.commit());
            count += static_cast<int64_t>(still.size());
            return {};
        }();
        if (!r) return std::unexpected(r.error());
        if (static_cast<int64_t>(batch.size()) < kBatch) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return count;
}

Result<bool> add_open_indexes(sql::Connection& c) {
    if (!BREK_TRY(delivery::needs_indexes(c))) return false;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        BREK_TRY(c.query_int("SELECT count(*) FROM connectivity_jobs NOT INDEXED WHERE state IN "
                             "('pending','leased','dispatching','uncertain')"));
        if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(500)) break;
    }
    auto tx = BREK_TRY(sql::Transaction::immediate(c));
    Budget budget{std::chrono::steady_clock::now()};
    ::sqlite3_progress_handler(c.raw(), 1000, over_budget, &budget);
    auto built = c.exec(
        "CREATE INDEX IF NOT EXISTS connectivity_jobs_open ON connectivity_jobs(target_node, target_session, id, state, "
        "next_attempt_ms, lease_until_ms) WHERE state IN ('pending','leased','dispatching','uncertain'); CREATE INDEX "
        "IF NOT EXISTS connectivity_jobs_submitted ON connectivity_jobs(target_node, target_session, updated_at_ms) "
        "WHERE state='submitted';");
    ::sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
    if (!built) return std::unexpected(built.error());  // the transaction rolls back as it goes
    BREK_TRY_VOID(tx.commit());
    return true;
}

Result<int64_t> retire_legacy_voice_jobs() {
    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_jobs(c))) return 0;
    auto tx = BREK_TRY(sql::Transaction::immediate(c));
    const int64_t now = now_ms();
    const int n = BREK_TRY(c.execute(
        "UPDATE connectivity_jobs SET state='failed',updated_at_ms=?1,last_error=?2, lease_owner=NULL,lease_until_ms=NULL "
        "WHERE state IN ('pending','leased','dispatching','uncertain') AND id IN ( SELECT map.job_id FROM "
        "connectivity_inbox_jobs map JOIN agent_inbox inbox ON inbox.id=map.inbox_id WHERE inbox.kind IN "
        "('voice-in','voice_transcript') )",
        now, kVoiceReason));
    if (n > 0)
        BREK_TRY(c.execute("UPDATE agent_inbox SET status='read',read_at=coalesce(read_at,strftime('%s','now')) WHERE id "
                           "IN ( SELECT map.inbox_id FROM connectivity_inbox_jobs map JOIN connectivity_jobs job ON "
                           "job.id=map.job_id WHERE job.last_error=?1 AND job.updated_at_ms=?2 )",
                           kVoiceReason, now));
    BREK_TRY_VOID(tx.commit());
    return n;
}

void start_upkeep_in_background() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto t = thread::spawn_detached("delivery-upkeep", upkeep_loop); !t)
            log::warn(kModule, "delivery upkeep: cannot start its thread: {}", t.error().message);
    });
}

void retire_legacy_voice_jobs_in_background() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!thread::spawn_detached("retire-voice-jobs", retire_and_open)) retire_and_open();
    });
}

}  // namespace brek::agent_delivery
