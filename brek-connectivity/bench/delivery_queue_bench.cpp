// Delivery-queue throughput with durable commits (WAL, synchronous FULL):
// enqueue, lease and acknowledge per second, beside a raw SQLite loop of one
// insert, one update and one delete per job on the same kind of file, in the
// same run. The ratio says what the queue's guards, indexes and transactions
// cost over the bare minimum of writes a durable job needs.
//
// Usage: delivery_queue_bench [jobs] [folder]   (default 2000 jobs, the temporary folder)

#include "base/paths.h"
#include "delivery/delivery.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "delivery_queue_bench: {}\n", what);
    std::exit(1);
}

brek::delivery::Envelope envelope(int i) {
    brek::delivery::Envelope e;
    e.workspace = "bench";
    e.source_node = "node-a";
    e.source_session = "sender";
    e.message_id = "m" + std::to_string(i);
    e.target_node = "node-b";
    e.target_session = "s" + std::to_string(i % 64);
    e.target_generation = "g1";
    e.kind = "message";
    e.payload.assign(256, 'x');
    e.expires_at_ms = kNow + 86'400'000;
    return e;
}

struct QueueFigures {
    double enqueue_per_s = 0, lease_per_s = 0, ack_per_s = 0, cycle_per_s = 0;
};

QueueFigures run_queue(const fs::path& db, int jobs) {
    auto store = brek::delivery::Store::open(db);
    if (!store) die(store.error().text());
    QueueFigures f;

    // Phases, so each operation's rate stands alone (64 conversations, so a
    // lease always finds work while earlier jobs of other sessions are open).
    std::vector<brek::delivery::Lease> leases;
    auto start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        if (auto r = store->accept(envelope(i), kNow); !r) die(r.error().text());
    }
    f.enqueue_per_s = jobs / seconds_since(start);

    start = Clock::now();
    int leased = 0;
    while (leased < jobs) {
        auto l = store->lease_next("node-b", "bench", kNow, 60000);
        if (!l) die(l.error().text());
        if (!*l) {
            // Every conversation has one job out; deliver those before going on.
            for (auto& held : leases) {
                if (auto r = store->begin_dispatch(held, kNow); !r) die(r.error().text());
                if (auto r = store->submitted(held, kNow); !r) die(r.error().text());
            }
            leases.clear();
            continue;
        }
        leases.push_back(std::move(**l));
        ++leased;
    }
    const double lease_s = seconds_since(start);
    f.lease_per_s = jobs / lease_s;  // includes the submissions that free the conversations

    start = Clock::now();
    for (int64_t id = 1; id <= jobs; ++id) {
        auto r = store->acknowledge(id, "node-b", "s" + std::to_string((id - 1) % 64), "g1", kNow);
        if (!r) {
            // The last round is still leased; hand it over first.
            for (auto& held : leases) {
                (void)store->begin_dispatch(held, kNow);
            }
            leases.clear();
            r = store->acknowledge(id, "node-b", "s" + std::to_string((id - 1) % 64), "g1", kNow);
            if (!r) die(r.error().text());
        }
    }
    f.ack_per_s = jobs / seconds_since(start);

    // Whole cycles, one job at a time: accept, lease, dispatch, acknowledge.
    start = Clock::now();
    for (int i = jobs; i < 2 * jobs; ++i) {
        const auto e = envelope(i);
        auto r = store->accept(e, kNow);
        if (!r) die(r.error().text());
        auto l = store->lease_for_session("node-b", e.target_session, "bench", kNow, 60000);
        if (!l || !*l) die(l ? "nothing to lease" : l.error().text());
        if (auto d = store->begin_dispatch(**l, kNow); !d) die(d.error().text());
        if (auto a = store->acknowledge(r->id, "node-b", e.target_session, "g1", kNow); !a) die(a.error().text());
    }
    f.cycle_per_s = jobs / seconds_since(start);
    return f;
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "sqlite3_exec failed");
}

void step(sqlite3* db, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
}

// The same durability, none of the queue: one autocommitted insert, update
// and delete per job on prepared statements.
double run_raw(const fs::path& path, int jobs) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open raw database");
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
             "CREATE TABLE jobs (id INTEGER PRIMARY KEY, body TEXT NOT NULL, state TEXT NOT NULL)");
    sqlite3_stmt *insert = nullptr, *update = nullptr, *remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO jobs (id, body, state) VALUES (?1, ?2, 'pending')", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE jobs SET state = 'leased' WHERE id = ?1", -1, &update, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM jobs WHERE id = ?1", -1, &remove, nullptr);
    const std::string body(1200, 'x');  // about the size of a stored envelope above
    const auto start = Clock::now();
    for (int i = 1; i <= jobs; ++i) {
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        step(db, insert);
        sqlite3_bind_int(update, 1, i);
        step(db, update);
        sqlite3_bind_int(remove, 1, i);
        step(db, remove);
    }
    const double per_s = jobs / seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    return per_s;
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::max(64, std::atoi(argv[1])) : 2000;
    const fs::path parent = argc > 2 ? fs::path(argv[2]) : brek::paths::temp_dir();
    const fs::path dir = parent / ("brek-delivery-bench-" + std::to_string(::getpid()));
    if (auto made = brek::paths::ensure_private_dir(dir); !made) die(made.error().message);

    const double raw = run_raw(dir / "raw.db", jobs);
    const QueueFigures q = run_queue(dir / "queue.db", jobs);
    std::error_code ec;
    fs::remove_all(dir, ec);

    fmt::print("delivery queue, {} jobs, WAL + synchronous FULL, in {}\n", jobs, parent.string());
    fmt::print("  enqueue      {:>10.0f} /s\n", q.enqueue_per_s);
    fmt::print("  lease        {:>10.0f} /s  (with the submissions that free each conversation)\n", q.lease_per_s);
    fmt::print("  acknowledge  {:>10.0f} /s\n", q.ack_per_s);
    fmt::print("  full cycle   {:>10.0f} /s  (accept, lease, dispatch, acknowledge)\n", q.cycle_per_s);
    fmt::print("raw SQLite insert+update+delete loop {:>10.0f} /s\n", raw);
    fmt::print("ratio full cycle / raw loop: {:.2f}\n", q.cycle_per_s / raw);
    return 0;
}
