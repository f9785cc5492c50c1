#pragma once
// Recall hints: one short line that points an agent at a related item of one
// of the stores (a memory row, a journal beat, a goal, a research entry or a
// house rule) by its id, never the item's content. This module words the
// lines and the blocks appended to deliveries and briefs, holds the switch
// files and floors, keeps the ledger of what was shown, fetched, found and
// opened, and attaches hints to deliveries and briefs without ever making a
// delivery wait for recall.

#include "agent_inbox/agent_inbox.h"
#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::recall_hints {

// ---- records and lines

enum class Store { Memory = 0, Journal = 1, Goal = 2, Research = 3, Rule = 4 };
std::string_view store_name(Store store);
// Trimmed, ASCII case ignored; "goals" and "rules"/"house_rule" are accepted too.
std::optional<Store> parse_store(std::string_view text);

struct Hint {
    std::string title;
    std::string origin;                // where the item comes from; may be empty
    std::optional<std::string> extra;  // category, status, tag or scope; absent when empty
    int64_t id = 0;
    double at = 0;  // the item's time, seconds since 1970
    float score = 0;
    Store store = Store::Memory;

    // None when no title can be cut from the text (a blank or a bare "note" line).
    static std::optional<Hint> make(Store store, int64_t id, std::string_view title_text, std::string_view origin,
                                    std::optional<std::string_view> extra, double at, float score);
    // "Related memory: <title> (memory #<id>, <where>, <age>)" and its kin for the other stores.
    std::string line(double now) const;
};

// The first non-blank line, white space collapsed, at most 80 characters ("…" after 79).
std::optional<std::string> cut_title(std::string_view text);
// "N min" (at least 1), "N h" or "N d", rounded down; negative reads as 0.
std::string age_text(double seconds);
// "7 Mar": the UTC day of the month and the month's short name.
std::string day_month(double at);
double now_unix();

// Two line breaks, the [brek-recall] header and one line per hint; empty without hints.
std::string message_block(const std::vector<Hint>& hints, double now);

// ---- switches and floors

// Off with ~/.brek/recall.off, or recall.off.A (briefs) / recall.off.inbound (deliveries).
bool enabled_in(const std::filesystem::path& folder, bool for_briefs);
// On when HOME is not set.
bool enabled(bool for_briefs);

// recall.hint_floor of the user settings, then of the application settings,
// then the floor file; the first that gives a number.
std::optional<float> hint_floor_from(const std::optional<std::string>& user_settings,
                                     const std::optional<std::string>& app_settings,
                                     const std::optional<std::string>& floor_file);
// That number clamped to 0.70..0.99; 0.84 when nothing gives one.
float min_floor();

std::optional<float> percentile(std::vector<float> values, double fraction);
// (floor, high floor): (0.88, 0.92) below twenty scores.
std::pair<float, float> floors_from(const std::vector<float>& scores);
// The floors of the store's searches of the last thirty days.
std::pair<float, float> floors(sql::Connection& conn, Store store, double now);

// ---- the ledger (tables in sessions.db)

using Pair = std::pair<Store, int64_t>;
struct LedgerState {
    std::set<Pair> seen;  // shown or fetched
    int64_t recent = 0;   // shown outside briefs in the last hour
};

Result<void> create_tables(sql::Connection& conn);
Result<LedgerState> ledger_state(sql::Connection& conn, int64_t session_id, double now);
Result<void> record_shown(sql::Connection& conn, int64_t session_id, const std::vector<Hint>& hints, bool brief,
                          double shown_at);
Result<int64_t> record_found(sql::Connection& conn, int64_t session_id, Store store, const std::vector<int64_t>& ids,
                             double now);
Result<int64_t> record_agent_open(sql::Connection& conn, int64_t session_id, Store store, int64_t id, double now);
Result<void> record_user_open(sql::Connection& conn, int64_t session_id, Store store, int64_t id, double now);
Result<void> log_search_score(sql::Connection& conn, Store store, float score, double at);
struct Counts {
    int64_t rows = 0, opened = 0, found = 0, user_opened = 0;
};
Result<Counts> counts(sql::Connection& conn);

// On the shared read-write connection, tables ensured first; a failing
// operation is logged and answers false.
bool with_rw(const std::function<Result<void>(sql::Connection&)>& operation);
// After an agent's search: the best score (when asked and finite) and the
// hinted items among the first three results marked found.
void note_search(std::optional<int64_t> session_id, Store store, bool log_score, const std::vector<int64_t>& result_ids,
                 float top_score);
// An agent fetched an item by id.
void note_agent_open(std::optional<int64_t> session_id, Store store, int64_t id);
// The user opened a hinted item: {title, body, meta}, or an error text.
Result<nlohmann::json> user_open(int64_t session_id, Store store, int64_t id);

// ---- hints for deliveries

struct Job {
    std::string to_session;
    std::string to_machine;
    std::string text;
    int64_t inbox_id = 0;
    int64_t session_id = 0;
    int kind = 0;

    // None when the row gets no hints (kind, sender, no target, a notice, too short).
    static std::optional<Job> from_row(const agent_inbox::InboxEntry& row);
};

// Sorted by score (stable), taking at most the limit (or what the cap leaves)
// and skipping excluded and repeated (store, id) pairs.
std::vector<Hint> select(std::vector<Hint> hints, const std::set<Pair>& excluded, int64_t used, size_t limit,
                         bool capped, int64_t cap);

void prefetch(const agent_inbox::InboxEntry& row);
std::string attach_for_delivery(const agent_inbox::InboxEntry& row);
void start(const Job& job, bool attached);
std::vector<Hint> compute_inbound(const Job& job);
void finish(int64_t inbox_id, int64_t session_id, std::vector<Hint> hints);

// ---- hints for briefs

std::vector<Hint> brief_hints(int64_t project_id, const std::string& task_text);
std::string brief_block(const std::vector<Hint>& hints, double now);
void note_brief_shown(int64_t session_id, const std::vector<Hint>& hints);

// Fills the delivery slots (prefetch and attach) of the delivery workers.
void install();

namespace detail {
// The recall service; the real one unless a test puts a stand-in here.
struct Recall {
    // (session, machine, text, kind 0..3, limit) → hints, best first.
    std::function<std::vector<Hint>(const std::string&, const std::string&, const std::string&, int, size_t)> inbound;
    // (project, text, limit) → hints, best first; no head, no recent turns.
    std::function<std::vector<Hint>(int64_t, const std::string&, size_t)> brief;
};
void set_recall(Recall recall);
// Forgets the jobs, late hints, shown lists and delivered blocks; waits for running work.
void reset();
// How long brief_hints waits for the recall service (400 ms).
void set_brief_wait_ms(int ms);
size_t in_flight();
// Makes every later thread start of this module fail (until reset).
void set_thread_start_fails(bool fails);
// Waits (at most ten seconds) until this module's background threads ended.
void wait_idle();
void reset_tables_flag();
// Starts a named background thread counted as this module's work; false when it cannot start.
bool spawn_work(const std::string& name, std::function<void()> body);
// Hands shown hints to the "recall-ledger" writer (started when none runs).
void queue_shown(int64_t session_id, std::vector<Hint> hints, bool brief, double at);
std::vector<Hint> ask_inbound(const std::string& session, const std::string& machine, const std::string& text, int kind,
                              size_t limit);
std::vector<Hint> ask_brief(int64_t project, const std::string& text, size_t limit);
}  // namespace detail

}  // namespace brek::recall_hints
