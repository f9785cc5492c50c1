#pragma once
// The connectivity service's durable record of the operations that change
// remote machines. For each request id it keeps a digest of the operation, its
// state, the stored reply for an hour and a short outcome, so that a repeated
// request is answered from the record instead of being run twice. Every bound
// (record counts, reply storage, identity rules, a clock that never goes back)
// is enforced inside SQLite by triggers, so no write path can break it.
//
// A Store is used by one thread at a time (the service's store lock).

#include "base/error.h"
#include "base/sqlite.h"
#include "ipc/protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::operation_store {

struct StoreLimits {
    int64_t record_limit = 500000;
    int64_t per_machine_limit = 100000;
    int64_t legacy_limit = 4096;
    int64_t cancellation_limit = 20000;
    int64_t response_budget = 268435456;
    int64_t response_reserve = 12582912;
    int64_t wal_limit = 67108864;
    int64_t min_free_bytes = 134217728;

    bool valid() const;
};

inline constexpr int64_t kAdmissionWindowMs = 300000;
inline constexpr int64_t kReceiptWindowMs = 3600000;
inline constexpr int64_t kFutureSkewMs = 60000;
inline constexpr int64_t kPruneBatch = 256;
inline constexpr int64_t kEvictBatch = 32;
inline constexpr const char* kBackupName = "node.pre-operation-retention-v1.db";
inline constexpr const char* kBackupStagingName = ".node.pre-operation-retention-v1.tmp";
inline constexpr const char* kInterruptedBackupName = "node.interrupted-operation-backup.db";

class Store {
public:
    static Result<Store> open(const std::filesystem::path& path);
    static Result<Store> with_limits(const std::filesystem::path& path, const StoreLimits& limits);
    // Opens an existing ledger only to read it while its volume has no room:
    // stored replies replay, status and health answer, and everything that
    // would write is refused as new work is when storage runs short.
    static Result<Store> open_read_only(const std::filesystem::path& path);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // A stored reply to replay, nothing (go on), or a refusal.
    Result<std::optional<ipc::Response>> preflight(std::string_view id, std::string_view digest, int64_t now);
    // Reads only: a stored reply (or the "not retained" answer), nothing, or a refusal.
    Result<std::optional<ipc::Response>> cached(std::string_view id, std::string_view digest);
    Result<void> admit(std::string_view id, std::string_view digest, std::string_view machine_id, int64_t now);
    Result<void> finish(std::string_view id, const ipc::Response& response, int64_t now);
    Result<void> cancel(std::string_view id, int64_t now);
    Result<nlohmann::json> status(std::string_view id, int64_t now);
    Result<nlohmann::json> health();
    Result<void> maintain(int64_t now);
    Result<void> writable();

    sql::Connection& connection() { return m_conn; }
    const StoreLimits& limits() const { return m_limits; }

private:
    Store(std::filesystem::path wal, std::filesystem::path dir, sql::Connection conn, StoreLimits limits)
        : m_wal(std::move(wal)), m_dir(std::move(dir)), m_conn(std::move(conn)), m_limits(limits) {}

    std::filesystem::path m_wal;
    std::filesystem::path m_dir;
    sql::Connection m_conn;
    StoreLimits m_limits;
    bool m_read_only = false;
};

// Bytes the service may still use on the volume of `dir`.
Result<uint64_t> free_bytes(const std::filesystem::path& dir);
// The one copy of an older-layout database made before its first migration.
Result<void> backup_once(sql::Connection& conn, const std::filesystem::path& db_path);
Result<void> install_triggers(sql::Connection& conn, const StoreLimits& limits);

Result<int64_t> effective_clock(sql::Connection& conn, int64_t now);
Result<int64_t> advance_clock(sql::Connection& conn, int64_t now);
Result<int64_t> admission_floor(sql::Connection& conn);

// The issue time of a time-scoped id ("op1:<ms>:<suffix>"), nothing for a legacy id, or why it is malformed.
Result<std::optional<int64_t>> issued(std::string_view id);
Result<std::optional<int64_t>> validate_fresh(sql::Connection& conn, std::string_view id, int64_t clock);
std::string scoped_id(int64_t issued_ms, std::string_view suffix);

Result<void> prune(sql::Connection& conn, int64_t clock, std::optional<std::string_view> machine_id);
Result<void> prune_cancellations(sql::Connection& conn);

}  // namespace brek::operation_store
