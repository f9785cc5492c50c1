#pragma once
// The durable cross-session delivery queue: one SQLite job row per accepted
// envelope, handed to delivery workers under time-limited leases and closed by
// the receiver's acknowledgement. It lives in a database some other component
// owns (the service's node.db or the core's sessions.db), so its table and
// column names and state spellings are a contract with the core.
//
// The queue never reads a clock: every "now" is the caller's, in milliseconds
// since the Unix epoch. A Store is used by one thread at a time; several
// connections and processes coordinate through SQLite (WAL, BEGIN IMMEDIATE,
// a 2-second busy timeout).

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brek::delivery {

// Bounds of the queue and of one message.
inline constexpr size_t kMaxIdentifierBytes = 256;
inline constexpr size_t kMaxPayloadBytes = 1048576;
inline constexpr int64_t kMaxOpenJobs = 10000;
inline constexpr int64_t kMaxOpenEnvelopeBytes = 268435456;
inline constexpr int64_t kMaxLeaseMs = 60000;
inline constexpr size_t kMaxReasonBytes = 1024;

enum class ErrorKind { Storage, Invalid, ConflictingMessageId, QueueFull, StaleLease };

// The error of every queue operation. Database-layer errors convert into the
// Storage kind implicitly, so BREK_TRY over SQL calls yields queue errors; a
// queue error converts back into a plain brek::Error for callers above.
struct Error {
    ErrorKind kind = ErrorKind::Storage;
    std::string detail;  // the database text (Storage) or the fixed message (Invalid)

    Error() = default;
    Error(ErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    Error(const brek::Error& storage) : kind(ErrorKind::Storage), detail(storage.message) {}  // NOLINT: implicit on purpose

    static Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }
    std::string text() const;
    operator brek::Error() const { return brek::Error(text()); }  // NOLINT: implicit on purpose
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Where a job stands; stored and exchanged as its lowercase spelling.
enum class State { Pending, Leased, Dispatching, Submitted, Acknowledged, Uncertain, AbandonedUncertain, Failed, Cancelled };

std::string_view spelling(State state);
// The state of a stored spelling; anything else (other capitalisation too) is
// a database-layer error, so an unknown row fails loudly instead of defaulting.
brek::Result<State> parse_state(std::string_view text);
// Pending, leased, dispatching and uncertain jobs are open: they count against
// the queue's bounds and hold later jobs of their conversation back.
bool is_open(State state);

// A message as handed in. All ten fields are required.
struct Envelope {
    std::string workspace;
    std::string source_node;
    std::string source_session;
    std::string message_id;
    std::string target_node;
    std::string target_session;
    std::string target_generation;
    std::string kind;
    std::vector<uint8_t> payload;
    int64_t expires_at_ms = 0;

    // The one compact JSON form the queue stores and digests: keys in field
    // order, payload as an array of byte values. Nothing when a text field is
    // not valid UTF-8 (it could not be read back).
    std::optional<std::string> to_json() const;
    // Reads the JSON form: keys in any order, all ten required, unknown keys ignored.
    static brek::Result<Envelope> from_json(std::string_view text);
    static brek::Result<Envelope> from_json_value(const nlohmann::json& value);

    bool operator==(const Envelope&) const = default;
};

// What a sender learns about its job.
struct Receipt {
    int64_t id = 0;
    State state = State::Pending;
    int64_t attempts = 0;
    std::optional<std::string> last_error;

    // {"id":..,"state":"..","attempts":..,"last_error":..} (compact, this order).
    std::string to_json() const;
    static brek::Result<Receipt> from_json(std::string_view text);
    static brek::Result<Receipt> from_json_value(const nlohmann::json& value);

    bool operator==(const Receipt&) const = default;
};

// What a worker holds while it delivers one job. The job id (in the receipt),
// the owner and the attempt count together prove ownership of the job.
struct Lease {
    Envelope envelope;
    std::string owner;
    Receipt receipt;
    int64_t lease_until_ms = 0;
};

// A caller's step run inside an acceptance's open transaction (new or repeated job).
using AcceptStep = std::function<brek::Result<void>(sql::Connection&, const Receipt&)>;
// A caller's step run inside a transition's open transaction, only when the job changed.
using ChangeStep = std::function<brek::Result<void>(sql::Connection&)>;

class Store {
public:
    // Opens (creating if missing) the database file read-write, then as from_connection.
    static Result<Store> open(const std::filesystem::path& path);
    // Takes over an open connection: busy timeout, WAL, synchronous FULL, and
    // the schema created when missing. The connection is closed on failure.
    static Result<Store> from_connection(sql::Connection conn);
    // Opens an existing, complete queue only to read it (receipts, identity)
    // while its volume has no room; every change fails.
    static Result<Store> open_read_only(const std::filesystem::path& path);
    // True when the base schema is complete, false when it is still to be
    // created; an inconsistent schema is an Invalid error.
    static Result<bool> schema_ready(sql::Connection& conn);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // Accepts an envelope (or answers a repeat of it with its job's receipt).
    Result<Receipt> accept(const Envelope& envelope, int64_t now);
    // As accept, running `step` in the same transaction; a failing step rolls
    // the acceptance back and comes back as a Storage error.
    template <typename F>
    auto accept_with(const Envelope& envelope, int64_t now, F&& step);

    // The stored envelope of a message, or nothing.
    Result<std::optional<Envelope>> existing(std::string_view workspace, std::string_view source_node,
                                             std::string_view source_session, std::string_view message_id);
    // The workspace identity senders put into their envelopes.
    Result<std::string> identity();
    // 32 lowercase hexadecimal digits from 16 random bytes.
    Result<std::string> new_message_id();
    Result<Receipt> receipt(int64_t id);

    // Leases the oldest eligible job of the node (and of the session, when
    // given) for `lease_ms`, after recovering what has lapsed; nothing when no
    // job is due.
    Result<std::optional<Lease>> lease_for_session(std::string_view target_node,
                                                   std::optional<std::string_view> target_session,
                                                   std::string_view owner, int64_t now, int64_t lease_ms);
    Result<std::optional<Lease>> lease_next(std::string_view target_node, std::string_view owner, int64_t now,
                                            int64_t lease_ms);

    Result<void> begin_dispatch(const Lease& lease, int64_t now);
    Result<void> submitted(const Lease& lease, int64_t now);
    Result<void> submitted_with(const Lease& lease, int64_t now, const ChangeStep& step);
    Result<void> uncertain(const Lease& lease, std::string_view error, int64_t now);
    Result<void> fail_before_dispatch(const Lease& lease, std::string_view error, int64_t now);
    Result<void> retry_before_dispatch(const Lease& lease, std::string_view error, int64_t now, int64_t retry_at_ms);
    // One guarded step between two states given by their spellings.
    Result<void> transition(const Lease& lease, std::string_view expected, std::string_view next,
                            std::optional<std::string_view> error, int64_t now);
    Result<void> cancel_before_dispatch(int64_t id, int64_t now);
    Result<void> acknowledge(int64_t id, std::string_view target_node, std::string_view target_session,
                             std::string_view target_generation, int64_t now);
    Result<void> acknowledge_with(int64_t id, std::string_view target_node, std::string_view target_session,
                                  std::string_view target_generation, int64_t now, const ChangeStep& step);
    Result<void> retry_uncertain(int64_t id, std::string_view reason, int64_t now);
    Result<void> submit_uncertain(int64_t id, std::string_view reason, int64_t now);
    Result<void> abandon_uncertain(int64_t id, std::string_view actor, std::string_view reason, int64_t now);
    // Puts lapsed leases back (or to uncertain once dispatch began) and fails
    // pending jobs that expired.
    Result<void> recover(int64_t now);

    // The owned connection, for callers that join the queue's tables with their own.
    sql::Connection& connection() { return m_conn; }

private:
    explicit Store(sql::Connection conn) : m_conn(std::move(conn)) {}
    Result<Receipt> accept_impl(const Envelope& envelope, int64_t now, const AcceptStep* step);
    Result<void> acknowledge_impl(int64_t id, std::string_view target_node, std::string_view target_session,
                                  std::string_view target_generation, int64_t now, const ChangeStep* step);
    Result<void> settle_uncertain(int64_t id, std::string_view actor, std::string_view reason, int64_t now, State to);

    sql::Connection m_conn;
};

// A job's receipt read on a bare connection (the database layer's error).
brek::Result<Receipt> receipt(sql::Connection& conn, int64_t id);
// Whether the session has work due now: a pending job whose time has come, or
// a leased or dispatching job whose lease ran out. One indexed EXISTS query.
brek::Result<bool> has_due(sql::Connection& conn, std::string_view target_node, std::string_view target_session,
                           int64_t now);
// Whether the two partial indexes of open and submitted jobs are still missing.
brek::Result<bool> needs_indexes(sql::Connection& conn);
// Creates them when missing; true when it did.
brek::Result<bool> ensure_indexes(sql::Connection& conn);

template <typename F>
auto Store::accept_with(const Envelope& envelope, int64_t now, F&& step) {
    using StepResult = std::invoke_result_t<F&, sql::Connection&, const Receipt&>;
    using Value = typename StepResult::value_type;
    if constexpr (std::is_void_v<Value>) {
        const AcceptStep wrapped = [&](sql::Connection& c, const Receipt& r) -> brek::Result<void> {
            auto v = step(c, r);
            if (!v) return std::unexpected(brek::Error(v.error()));
            return {};
        };
        return accept_impl(envelope, now, &wrapped);
    } else {
        std::optional<Value> out;
        const AcceptStep wrapped = [&](sql::Connection& c, const Receipt& r) -> brek::Result<void> {
            auto v = step(c, r);
            if (!v) return std::unexpected(brek::Error(v.error()));
            out.emplace(std::move(*v));
            return {};
        };
        auto receipt = accept_impl(envelope, now, &wrapped);
        if (!receipt) return Result<std::pair<Receipt, Value>>(std::unexpected(receipt.error()));
        return Result<std::pair<Receipt, Value>>(std::pair<Receipt, Value>(std::move(*receipt), std::move(*out)));
    }
}

}  // namespace brek::delivery
