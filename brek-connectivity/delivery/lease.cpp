// The moving half of the queue: leases, the guarded steps of a delivery,
// acknowledgement, recovery of lapsed leases and the settling of uncertain
// deliveries.

#include "delivery.h"

#include "base/text.h"

#include <limits>

namespace brek::delivery {

namespace {

// Jobs of one conversation (workspace, target node, session and generation)
// are leased strictly in acceptance order: a job waits while an older one of
// its conversation is still open. So the only candidates are the oldest open
// job of each conversation, found in one pass over the partial index of open
// jobs (whose condition the state term repeats), instead of asking about older
// jobs once per pending row. CROSS JOIN keeps SQLite from re-running the
// grouping once per pending job.
std::string eligible_job_query(bool for_session) {
    return std::string(
               "SELECT j.id FROM (SELECT min(id) AS id FROM connectivity_jobs"
               "   WHERE target_node = ?1 AND state IN ('pending', 'leased', 'dispatching', 'uncertain')") +
           (for_session ? " AND target_session = ?3" : "") +
           "   GROUP BY workspace, target_session, target_generation) AS head"
           " CROSS JOIN connectivity_jobs j ON j.id = head.id"
           " WHERE j.state = 'pending' AND j.next_attempt_ms <= ?2 AND j.expires_at_ms > ?2"
           " ORDER BY j.id LIMIT 1";
}

constexpr std::string_view kGuard =
    " WHERE id = ?1 AND lease_owner = ?2 AND attempts = ?3 AND state = ?4 AND lease_until_ms > ?5";

bool bounded(std::string_view s, size_t max) { return !s.empty() && s.size() <= max; }

bool bounded_reason(std::string_view reason) {
    return reason.size() <= kMaxReasonBytes && !text::trim(reason).empty();
}

Error stale() { return Error(ErrorKind::StaleLease); }

}  // namespace

Result<std::optional<Lease>> Store::lease_for_session(std::string_view target_node,
                                                      std::optional<std::string_view> target_session,
                                                      std::string_view owner, int64_t now, int64_t lease_ms) {
    if (!bounded(owner, kMaxIdentifierBytes) || lease_ms < 1 || lease_ms > kMaxLeaseMs)
        return std::unexpected(Error::invalid("invalid lease owner or duration"));
    BREK_TRY_VOID(recover(now));

    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    std::optional<int64_t> id;
    if (target_session) {
        id = BREK_TRY(m_conn.query_int(eligible_job_query(true), target_node, now, *target_session));
    } else {
        id = BREK_TRY(m_conn.query_int(eligible_job_query(false), target_node, now));
    }
    if (!id) {
        BREK_TRY_VOID(tx.commit());
        return std::optional<Lease>{};
    }

    int64_t until = 0;
    if (__builtin_add_overflow(now, lease_ms, &until)) return std::unexpected(Error::invalid("lease clock overflow"));
    BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'leased', attempts = attempts + 1, lease_owner = ?2,"
        " lease_until_ms = ?3, updated_at_ms = ?4 WHERE id = ?1",
        *id, owner, until, now));

    Lease lease;
    lease.receipt = BREK_TRY(delivery::receipt(m_conn, *id));
    auto text = BREK_TRY(m_conn.query_text("SELECT envelope FROM connectivity_jobs WHERE id = ?1", *id));
    auto envelope = text ? Envelope::from_json(*text) : brek::Result<Envelope>(fail("no envelope"));
    // Rolling back keeps the job pending, so the corrupt row stays visible
    // to every worker until it expires or the owner removes it.
    if (!envelope) return std::unexpected(Error::invalid("stored envelope corrupt"));
    BREK_TRY_VOID(tx.commit());

    lease.envelope = std::move(*envelope);
    lease.owner = std::string(owner);
    lease.lease_until_ms = until;
    return std::optional<Lease>(std::move(lease));
}

Result<std::optional<Lease>> Store::lease_next(std::string_view target_node, std::string_view owner, int64_t now,
                                               int64_t lease_ms) {
    return lease_for_session(target_node, std::nullopt, owner, now, lease_ms);
}

Result<void> Store::transition(const Lease& lease, std::string_view expected, std::string_view next,
                               std::optional<std::string_view> error, int64_t now) {
    const State from = BREK_TRY(parse_state(expected));
    const State to = BREK_TRY(parse_state(next));
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = ?6, last_error = ?7, updated_at_ms = ?5" + std::string(kGuard),
        lease.receipt.id, lease.owner, lease.receipt.attempts, spelling(from), now, spelling(to), error));
    if (changed == 1) return {};
    if (to == State::Submitted || to == State::Uncertain) {
        // The receiver's confirmation may overtake the worker's own report.
        auto current = BREK_TRY(delivery::receipt(m_conn, lease.receipt.id));
        if (current.state == State::Acknowledged) return {};
    }
    return std::unexpected(stale());
}

Result<void> Store::begin_dispatch(const Lease& lease, int64_t now) {
    return transition(lease, "leased", "dispatching", std::nullopt, now);
}

Result<void> Store::submitted(const Lease& lease, int64_t now) {
    return transition(lease, "dispatching", "submitted", std::nullopt, now);
}

Result<void> Store::uncertain(const Lease& lease, std::string_view error, int64_t now) {
    return transition(lease, "dispatching", "uncertain", error, now);
}

Result<void> Store::fail_before_dispatch(const Lease& lease, std::string_view error, int64_t now) {
    return transition(lease, "leased", "failed", error, now);
}

Result<void> Store::submitted_with(const Lease& lease, int64_t now, const ChangeStep& step) {
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'submitted', last_error = NULL, updated_at_ms = ?5" + std::string(kGuard),
        lease.receipt.id, lease.owner, lease.receipt.attempts, "dispatching", now));
    if (changed == 1) {
        if (step) BREK_TRY_VOID(step(m_conn));
        BREK_TRY_VOID(tx.commit());
        return {};
    }
    auto current = BREK_TRY(delivery::receipt(m_conn, lease.receipt.id));
    if (current.state == State::Acknowledged) return {};
    return std::unexpected(stale());
}

Result<void> Store::retry_before_dispatch(const Lease& lease, std::string_view error, int64_t now, int64_t retry_at_ms) {
    if (retry_at_ms < now) return std::unexpected(Error::invalid("retry time is in the past"));
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'pending', last_error = ?6, updated_at_ms = ?5, next_attempt_ms = ?7,"
        " lease_owner = NULL, lease_until_ms = NULL" + std::string(kGuard),
        lease.receipt.id, lease.owner, lease.receipt.attempts, "leased", now, error, retry_at_ms));
    if (changed == 1) return {};
    return std::unexpected(stale());
}

Result<void> Store::cancel_before_dispatch(int64_t id, int64_t now) {
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'cancelled', updated_at_ms = ?2, lease_owner = NULL,"
        " lease_until_ms = NULL WHERE id = ?1 AND state IN ('pending', 'leased', 'cancelled')",
        id, now));
    if (changed == 1) return {};
    return std::unexpected(Error::invalid("operation already dispatched; cancellation cannot be guaranteed"));
}

Result<void> Store::acknowledge(int64_t id, std::string_view target_node, std::string_view target_session,
                                std::string_view target_generation, int64_t now) {
    return acknowledge_impl(id, target_node, target_session, target_generation, now, nullptr);
}

Result<void> Store::acknowledge_with(int64_t id, std::string_view target_node, std::string_view target_session,
                                     std::string_view target_generation, int64_t now, const ChangeStep& step) {
    return acknowledge_impl(id, target_node, target_session, target_generation, now, &step);
}

Result<void> Store::acknowledge_impl(int64_t id, std::string_view target_node, std::string_view target_session,
                                     std::string_view target_generation, int64_t now, const ChangeStep* step) {
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'acknowledged', updated_at_ms = ?5, lease_owner = NULL,"
        " lease_until_ms = NULL, last_error = NULL"
        " WHERE id = ?1 AND target_node = ?2 AND target_session = ?3 AND target_generation = ?4"
        " AND state IN ('dispatching', 'submitted', 'uncertain', 'abandoned_uncertain', 'acknowledged')",
        id, target_node, target_session, target_generation, now));
    if (changed != 1) return std::unexpected(Error::invalid("acknowledgement does not match the target or delivery state"));
    if (step && *step) BREK_TRY_VOID((*step)(m_conn));
    BREK_TRY_VOID(tx.commit());
    return {};
}

Result<void> Store::recover(int64_t now) {
    // Asked before every lease, so the common case must not take the write lock.
    auto due = BREK_TRY(m_conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM connectivity_jobs"
        "   WHERE state IN ('leased', 'dispatching') AND lease_until_ms <= ?1)"
        " OR EXISTS (SELECT 1 FROM connectivity_jobs WHERE state = 'pending' AND expires_at_ms <= ?1)",
        now));
    if (due.value_or(0) == 0) return {};

    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    // A job that may already have been handed over never goes back to
    // pending by time alone; it waits for a decision as uncertain.
    BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'uncertain', last_error = 'worker disappeared after dispatch began',"
        " updated_at_ms = ?1, lease_owner = NULL, lease_until_ms = NULL"
        " WHERE state = 'dispatching' AND lease_until_ms <= ?1",
        now));
    BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'pending', next_attempt_ms = ?1,"
        " last_error = 'lease expired before dispatch', updated_at_ms = ?1, lease_owner = NULL, lease_until_ms = NULL"
        " WHERE state = 'leased' AND lease_until_ms <= ?1",
        now));
    // After the lease pass, so a job whose lease and life both ran out fails here.
    BREK_TRY(m_conn.execute(
        "UPDATE connectivity_jobs SET state = 'failed', last_error = 'message expired', updated_at_ms = ?1,"
        " lease_owner = NULL, lease_until_ms = NULL WHERE state = 'pending' AND expires_at_ms <= ?1",
        now));
    BREK_TRY_VOID(tx.commit());
    return {};
}

Result<void> Store::retry_uncertain(int64_t id, std::string_view reason, int64_t now) {
    if (!bounded_reason(reason)) return std::unexpected(Error::invalid("a bounded retry reason is required"));
    return settle_uncertain(id, "brek", reason, now, State::Pending);
}

Result<void> Store::submit_uncertain(int64_t id, std::string_view reason, int64_t now) {
    if (!bounded_reason(reason)) return std::unexpected(Error::invalid("a bounded reason is required"));
    return settle_uncertain(id, "brek", reason, now, State::Submitted);
}

Result<void> Store::abandon_uncertain(int64_t id, std::string_view actor, std::string_view reason, int64_t now) {
    if (!bounded(actor, kMaxIdentifierBytes) || !bounded_reason(reason))
        return std::unexpected(Error::invalid("actor and a bounded resolution reason are required"));
    return settle_uncertain(id, actor, reason, now, State::AbandonedUncertain);
}

Result<void> Store::settle_uncertain(int64_t id, std::string_view actor, std::string_view reason, int64_t now, State to) {
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    int changed = 0;
    const char* refusal = "";
    switch (to) {
        case State::Pending:
            changed = BREK_TRY(m_conn.execute(
                "UPDATE connectivity_jobs SET state = 'pending', last_error = ?3, updated_at_ms = ?2,"
                " next_attempt_ms = ?2, lease_owner = NULL, lease_until_ms = NULL WHERE id = ?1 AND state = 'uncertain'",
                id, now, reason));
            refusal = "only uncertain deliveries can be retried";
            break;
        case State::Submitted:
            changed = BREK_TRY(m_conn.execute(
                "UPDATE connectivity_jobs SET state = 'submitted', last_error = NULL, updated_at_ms = ?2,"
                " lease_owner = NULL, lease_until_ms = NULL WHERE id = ?1 AND state = 'uncertain'",
                id, now));
            refusal = "only uncertain deliveries can be submitted this way";
            break;
        default:
            changed = BREK_TRY(m_conn.execute(
                "UPDATE connectivity_jobs SET state = 'abandoned_uncertain', updated_at_ms = ?2,"
                " lease_owner = NULL, lease_until_ms = NULL WHERE id = ?1 AND state = 'uncertain'",
                id, now));
            refusal = "only uncertain deliveries can be abandoned";
            break;
    }
    if (changed != 1) return std::unexpected(Error::invalid(refusal));
    BREK_TRY_VOID(m_conn.exec(
        "CREATE TABLE IF NOT EXISTS connectivity_resolutions ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " job_id INTEGER NOT NULL REFERENCES connectivity_jobs(id),"
        " actor TEXT NOT NULL,"
        " reason TEXT NOT NULL,"
        " resolved_at_ms INTEGER NOT NULL)"));
    BREK_TRY(m_conn.execute(
        "INSERT INTO connectivity_resolutions (job_id, actor, reason, resolved_at_ms) VALUES (?1, ?2, ?3, ?4)", id,
        actor, reason, now));
    BREK_TRY_VOID(tx.commit());
    return {};
}

}  // namespace brek::delivery
