// The recall ledger: which hints each session was shown and why, which of
// them it fetched or found by its own search, which the user opened, and the
// best score of every search (the floors are read from these).

#include "recall_hints/recall_hints.h"

#include "base/log.h"
#include "goals/goals.h"
#include "house_rules/house_rules.h"
#include "journal/journal.h"
#include "project_memory/project_memory.h"
#include "research/research.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>

namespace brek::recall_hints {

namespace {

constexpr const char* kLog = "brek_core::recall_hints";
constexpr double kHour = 3600.0;

std::atomic<bool> s_tables_ready{false};

constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS cs_recall_shown (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL,
    store TEXT NOT NULL,
    row_id INTEGER NOT NULL,
    trigger TEXT NOT NULL,
    score REAL,
    shown_at REAL NOT NULL,
    opened_at REAL,
    found_at REAL,
    user_opened_at REAL
);
CREATE INDEX IF NOT EXISTS idx_recall_shown_key ON cs_recall_shown(session_id, store, row_id);
CREATE INDEX IF NOT EXISTS idx_recall_shown_at ON cs_recall_shown(session_id, shown_at);
CREATE TABLE IF NOT EXISTS cs_recall_fetched (
    session_id INTEGER NOT NULL,
    store TEXT NOT NULL,
    row_id INTEGER NOT NULL,
    at REAL NOT NULL,
    PRIMARY KEY (session_id, store, row_id)
);
CREATE TABLE IF NOT EXISTS cs_recall_scores (
    store TEXT NOT NULL,
    score REAL NOT NULL,
    at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_recall_scores ON cs_recall_scores(store, at);
)";

void warn_failed(const Error& e) {
    log::warn(kLog, "recall_hints: ledger write failed: {}", e.message);
}

// The shared connection with the tables made; none when either fails.
std::optional<session_log::SharedRwGuard> ledger_rw() {
    auto rw = session_log::shared_rw();
    if (!rw) return std::nullopt;
    if (!s_tables_ready.load()) {
        if (!create_tables(rw->conn())) return std::nullopt;
        s_tables_ready.store(true);
    }
    return std::move(*rw);
}

Result<void> read_pairs(sql::Statement& stmt, std::set<Pair>& out) {
    while (BREK_TRY(stmt.step()))
        if (auto store = parse_store(stmt.text(0))) out.insert({*store, stmt.int64(1)});
    return {};
}

}  // namespace

Result<void> create_tables(sql::Connection& conn) {
    return conn.exec(kTables);
}

Result<LedgerState> ledger_state(sql::Connection& conn, int64_t session_id, double now) {
    LedgerState out;
    for (const char* sql : {"SELECT store, row_id FROM cs_recall_shown WHERE session_id = ?1",
                            "SELECT store, row_id FROM cs_recall_fetched WHERE session_id = ?1"}) {
        auto stmt = BREK_TRY(conn.prepare(sql));
        BREK_TRY_VOID(stmt.bind(1, session_id));
        BREK_TRY_VOID(read_pairs(stmt, out.seen));
    }
    auto n = BREK_TRY(conn.query_int(
        "SELECT COUNT(*) FROM cs_recall_shown WHERE session_id = ?1 AND trigger != 'brief' AND shown_at > ?2",
        session_id, now - kHour));
    out.recent = std::max<int64_t>(n.value_or(0), 0);
    return out;
}

Result<void> record_shown(sql::Connection& conn, int64_t session_id, const std::vector<Hint>& hints, bool brief,
                          double shown_at) {
    for (const auto& h : hints)
        BREK_TRY(conn.execute(
            "INSERT INTO cs_recall_shown (session_id, store, row_id, trigger, score, shown_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            session_id, store_name(h.store), h.id, brief ? "brief" : "inbound", double(h.score), shown_at));
    return {};
}

Result<int64_t> record_found(sql::Connection& conn, int64_t session_id, Store store, const std::vector<int64_t>& ids,
                             double now) {
    int64_t changed = 0;
    for (size_t i = 0; i < ids.size() && i < 3; ++i)
        changed +=
            BREK_TRY(conn.execute("UPDATE cs_recall_shown SET found_at = ?4 WHERE session_id = ?1 AND store = ?2 "
                                  "AND row_id = ?3 AND found_at IS NULL AND opened_at IS NULL "
                                  "AND shown_at >= ?5 AND shown_at <= ?4",
                                  session_id, store_name(store), ids[i], now, now - kHour));
    return changed;
}

Result<int64_t> record_agent_open(sql::Connection& conn, int64_t session_id, Store store, int64_t id, double now) {
    BREK_TRY(
        conn.execute("INSERT OR REPLACE INTO cs_recall_fetched (session_id, store, row_id, at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     session_id, store_name(store), id, now));
    return BREK_TRY(
        conn.execute("UPDATE cs_recall_shown SET opened_at = ?4 WHERE session_id = ?1 AND store = ?2 "
                     "AND row_id = ?3 AND opened_at IS NULL AND shown_at >= ?5 AND shown_at <= ?4",
                     session_id, store_name(store), id, now, now - kHour));
}

Result<void> record_user_open(sql::Connection& conn, int64_t session_id, Store store, int64_t id, double now) {
    BREK_TRY(
        conn.execute("UPDATE cs_recall_shown SET user_opened_at = ?4 WHERE session_id = ?1 AND store = ?2 "
                     "AND row_id = ?3 AND user_opened_at IS NULL",
                     session_id, store_name(store), id, now));
    return {};
}

Result<void> log_search_score(sql::Connection& conn, Store store, float score, double at) {
    if (!std::isfinite(score)) return {};
    BREK_TRY(conn.execute("INSERT INTO cs_recall_scores (store, score, at) VALUES (?1, ?2, ?3)", store_name(store),
                          double(score), at));
    return {};
}

Result<Counts> counts(sql::Connection& conn) {
    auto stmt =
        BREK_TRY(conn.prepare("SELECT COUNT(*), COUNT(opened_at), COUNT(found_at), COUNT(user_opened_at) "
                              "FROM cs_recall_shown"));
    Counts c;
    if (BREK_TRY(stmt.step())) c = {stmt.int64(0), stmt.int64(1), stmt.int64(2), stmt.int64(3)};
    return c;
}

bool with_rw(const std::function<Result<void>(sql::Connection&)>& operation) {
    auto rw = ledger_rw();
    if (!rw) return false;
    if (auto r = operation(rw->conn()); !r) {
        warn_failed(r.error());
        return false;
    }
    return true;
}

void note_search(std::optional<int64_t> session_id, Store store, bool log_score, const std::vector<int64_t>& result_ids,
                 float top_score) {
    const double now = now_unix();
    auto rw = ledger_rw();
    if (!rw) return;
    if (log_score && std::isfinite(top_score))
        if (auto r = log_search_score(rw->conn(), store, top_score, now); !r) {
            warn_failed(r.error());
            return;
        }
    if (session_id)
        if (auto r = record_found(rw->conn(), *session_id, store, result_ids, now); !r) warn_failed(r.error());
}

void note_agent_open(std::optional<int64_t> session_id, Store store, int64_t id) {
    if (!session_id) return;
    int64_t marked = 0;
    {
        auto rw = ledger_rw();
        if (!rw) return;
        auto r = record_agent_open(rw->conn(), *session_id, store, id, now_unix());
        if (!r) {
            warn_failed(r.error());
            return;
        }
        marked = *r;
    }
    if (marked > 0)
        log::info(kLog, "recall_hints: session {} opened hinted {} #{}", *session_id, store_name(store), id);
}

namespace {

nlohmann::json item(std::string title, std::string body, std::string meta) {
    return nlohmann::json{{"title", std::move(title)}, {"body", std::move(body)}, {"meta", std::move(meta)}};
}

Result<nlohmann::json> read_item(Store store, int64_t id, double now) {
    switch (store) {
        case Store::Memory: {
            auto row = BREK_TRY(project_memory::get(id));
            if (!row) return fail(fmt::format("no memory #{}", id));
            return item(row->title, row->body,
                        fmt::format("memory #{} · {} · {} ago", id, row->category, age_text(now - row->updated_at)));
        }
        case Store::Journal: {
            auto beat = BREK_TRY(journal::get(id));
            if (!beat) return fail(fmt::format("no journal beat #{}", id));
            return item(beat->headline, beat->body.value_or(""),
                        fmt::format("journal #{} · {} · {} ago", id, beat->tag.value_or("note"),
                                    age_text(now - beat->created_at)));
        }
        case Store::Goal: {
            auto goal = BREK_TRY(goals::get(id));
            if (!goal) return fail(fmt::format("no goal G-{}", id));
            return item(fmt::format("G-{} {}", id, goal->title), goal->done_when.value_or(""),
                        fmt::format("goal · {}", goal->status));
        }
        case Store::Research: {
            auto entry = BREK_TRY(research::get(id));
            if (!entry) return fail(fmt::format("no research #{}", id));
            return item(entry->query, entry->content,
                        fmt::format("research #{} · {}", id, day_month(entry->created_at)));
        }
        case Store::Rule: {
            auto doc = house_rules::rule_doc(id);
            if (!doc) return fail(fmt::format("no rule #{}", id));
            return item(cut_title(doc->rule_text).value_or(fmt::format("rule #{}", id)), doc->rule_text,
                        fmt::format("rule #{} · {}", id, doc->scope_text));
        }
    }
    return fail("unknown store");
}

}  // namespace

Result<nlohmann::json> user_open(int64_t session_id, Store store, int64_t id) {
    const double now = now_unix();
    auto out = BREK_TRY(read_item(store, id, now));
    if (auto rw = ledger_rw())
        if (auto r = record_user_open(rw->conn(), session_id, store, id, now); !r) warn_failed(r.error());
    return out;
}

namespace detail {
void reset_tables_flag() {
    s_tables_ready.store(false);
}
}  // namespace detail

}  // namespace brek::recall_hints
