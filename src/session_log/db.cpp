#include "session_log/db.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "session_log/schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace brek::session_log {
namespace {

using session_db::set_busy;
using session_db::set_foreign_keys;
using session_db::set_wal;

constexpr std::string_view kTarget = "brek_core::session_log";

// The lock of SHARED_RW: a flag taken by polling, so a thread that asks twice
// is told so instead of deadlocking.
std::atomic<bool> s_shared_held{false};
std::mutex s_slot_mutex;               // guards filling the slot
std::atomic<Connection*> s_shared_ptr{nullptr};
std::atomic<uint64_t> s_shared_holder{0};  // SHARED_RW_HOLDER
std::atomic<uint64_t> s_next_tag{1};
std::string s_shared_folder_key;          // data_folder_key() when the slot was filled; under s_slot_mutex

// The shared connection belongs to one sessions.db: when the data folder
// changes, the next holder reopens it instead of writing into another
// folder's file.
using session_db::data_folder_key;

uint64_t thread_tag() {
    thread_local const uint64_t tag = s_next_tag.fetch_add(1);
    return tag;
}


}  // namespace

namespace {

Result<Connection> open_and_build() {
    auto path = BREK_TRY(db_path());
    log::info(kTarget, "session_log: opening db at {}", path.string());
    auto conn = BREK_TRY(Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    // Switching a new file to WAL takes an exclusive lock: wait for a
    // concurrent opener rather than failing with "database is locked".
    (void)conn.set_busy_timeout(5000);
    BREK_TRY_VOID(set_wal(conn, true));
    BREK_TRY_VOID(set_busy(conn, true));
    set_foreign_keys(conn);
    if (auto r = create_schema(conn); !r) {
        log::error(kTarget, "session_log: create_schema failed: {}", r.error().message);
        return std::unexpected(r.error());
    }
    log::info(kTarget, "session_log: database ready");
    return conn;
}

}  // namespace

Result<Connection> open_db() {
    // A damaged file is never written again, not even by the schema's repairs.
    BREK_TRY_VOID(session_db::refuse_if_corrupt());
    auto conn = open_and_build();
    if (!conn) session_db::note_if_corrupt(conn.error());
    return conn;
}

Result<SharedRwGuard> shared_rw() {
    BREK_TRY_VOID(session_db::refuse_if_corrupt());
    if (!s_shared_ptr.load()) {
        std::string key = data_folder_key();
        auto conn = open_db();
        if (!conn) return std::unexpected(conn.error());
        std::lock_guard slot(s_slot_mutex);
        if (!s_shared_ptr.load()) {
            // SHARED_RW lives as long as the process (or its data folder):
            // never destroyed at exit.
            // Its callers run the same few statements over and over.
            conn->keep_statements(64);
            s_shared_ptr.store(new Connection(std::move(*conn)));
            s_shared_folder_key = std::move(key);
        }
        // else: another thread filled the slot meanwhile; ours closes here.
    }
    const auto start = std::chrono::steady_clock::now();
    const uint64_t tag = thread_tag();
    bool warned = false;
    const auto try_lock = [] { return !s_shared_held.exchange(true, std::memory_order_acquire); };
    for (;;) {
        if (try_lock()) break;
        if (s_shared_holder.load() == tag) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (try_lock()) {
                // A holder change was in flight; the lock is free after all.
                s_shared_held.store(false, std::memory_order_release);
            } else if (s_shared_holder.load() == tag) {
                log::error(kTarget, "shared_rw: re-entrant call on thread {}; the caller already holds the shared DB connection",
                           thread::current_name_debug());
                return fail("internal error: the shared database connection was asked for twice on one thread");
            }
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (secs >= 20) {
            const std::string who = thread::current_name().value_or("unnamed") + " (ThreadId(" + std::to_string(tag) + "))";
            log::error(kTarget, "shared_rw: the shared DB connection has been held for over {} ms; this call gives up (waiting thread {})",
                       20000, who);
            return fail("the shared database connection is busy (held for over 20000 ms; waiting thread " + who + ")");
        }
        if (!warned && secs >= 5) {
            log::warn(kTarget, "shared_rw: waited 5 s for the shared DB connection (thread {})", thread::current_name_debug());
            warned = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s_shared_holder.store(tag, std::memory_order_release);
    SharedRwGuard guard(&s_shared_held, s_shared_ptr.load());
    // Holding the lock, nobody else uses the connection: replacing it is safe.
    std::string key = data_folder_key();
    bool moved = false;
    {
        std::lock_guard slot(s_slot_mutex);
        moved = key != s_shared_folder_key;
    }
    if (!moved) return guard;
    auto conn = open_db();
    if (!conn) return std::unexpected(conn.error());  // `guard` lets go of the lock
    conn->keep_statements(64);
    Connection* fresh = new Connection(std::move(*conn));
    {
        std::lock_guard slot(s_slot_mutex);
        delete s_shared_ptr.exchange(fresh);
        s_shared_folder_key = std::move(key);
    }
    return SharedRwGuard(std::move(guard), fresh);
}

const char* checkpoint_mode_for(std::optional<uint64_t> wal_size) {
    return wal_size && *wal_size > 16777216 ? "TRUNCATE" : "PASSIVE";
}

Result<CheckpointResult> checkpoint_wal() {
    auto conn = BREK_TRY(memory_db());
    (void)conn.set_busy_timeout(0);
    std::optional<uint64_t> wal_size;
    if (auto path = db_path()) {
        struct stat st {};
        const std::string wal = path->string() + "-wal";
        if (::stat(wal.c_str(), &st) == 0) wal_size = static_cast<uint64_t>(st.st_size);
    }
    const std::string sql = std::string("PRAGMA wal_checkpoint(") + checkpoint_mode_for(wal_size) + ")";
    auto stmt = BREK_TRY(conn.prepare(sql));
    if (!BREK_TRY(stmt.step())) return fail("wal_checkpoint returned no row");
    return CheckpointResult{stmt.int64(0), stmt.int64(1), stmt.int64(2)};
}

void start_wal_maintenance() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)thread::spawn_detached("wal-checkpoint", [] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(120));
                auto r = checkpoint_wal();
                if (!r) {
                    log::warn("sessions", "wal checkpoint failed: {}", r.error().message);
                } else if (r->busy != 0) {
                    log::info("sessions", "wal checkpoint BUSY (readers active), wal={} pages — retrying", r->log_pages);
                } else if (r->checkpointed > 0) {
                    log::info("sessions", "wal checkpoint truncated {} pages", r->checkpointed);
                }
            }
        });
    });
}

std::vector<std::string> table_column_names(Connection& conn, const std::string& table) {
    std::vector<std::string> names;
    // PRAGMA arguments cannot be bound; quote the name as an identifier.
    std::string quoted = "\"";
    for (char c : table) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    auto stmt = conn.prepare("PRAGMA table_info(" + quoted + ")");
    if (!stmt) return names;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (stmt->column_type(1) == SQLITE_TEXT) names.push_back(stmt->text(1));
    }
    return names;
}


std::string utf8_lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }

Result<std::string> text_lossy(const Statement& row, int index) {
    if (index < 0 || index >= row.column_count()) return fail("Invalid column index: " + std::to_string(index));
    switch (row.column_type(index)) {
        case SQLITE_NULL: return std::string();
        case SQLITE_INTEGER: return std::to_string(row.int64(index));
        case SQLITE_FLOAT: return fmt::format("{}", row.real(index));
        case SQLITE_BLOB: {
            auto bytes = row.blob(index);
            return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        default: return utf8_lossy(row.text(index));
    }
}

Result<std::optional<std::string>> text_lossy_opt(const Statement& row, int index) {
    if (index >= 0 && index < row.column_count() && row.is_null(index)) return std::optional<std::string>{};
    auto text = BREK_TRY(text_lossy(row, index));
    return std::optional<std::string>(std::move(text));
}

}  // namespace brek::session_log
