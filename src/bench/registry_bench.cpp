// Records 10,000 sessions in a fresh sessions.db and looks each one up by name
// and by id, printing the rates, with a bare prepared-statement look-up on one
// connection as the baseline of what SQLite alone costs.

#include "bench_registry.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    auto home = bench::RegistryHome::make("brek-registry-bench");
    if (!home) return 1;
    const auto name = [](int i) { return fmt::format("agent-{}", i); };

    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto id = session_log::insert_tmux_session(name(i), i % 4 == 0 ? "mac2" : "local", std::nullopt,
                                                   fmt::format("/src/project-{}", i % 100));
        if (!id) {
            fmt::print(stderr, "insert failed: {}\n", id.error().message);
            return 1;
        }
    }
    const double insert_s = seconds_since(start);

    start = Clock::now();
    int found = 0;
    for (int i = 0; i < n; ++i) {
        auto r = session_log::find_session_by_name_and_machine(name(i), i % 4 == 0 ? "mac2" : "local");
        found += r && *r;
    }
    const double by_name_s = seconds_since(start);

    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto r = session_log::lookup_active_session_by_name(name(i));
        found += r && r->found();
    }
    const double refusing_s = seconds_since(start);

    start = Clock::now();
    for (int i = 1; i <= n; ++i) {
        auto r = session_log::load_session(i);
        found += r && *r;
    }
    const double by_id_s = seconds_since(start);

    // Baseline: the same name query on a bare connection of its own kept
    // open, statement prepared once.
    auto ro = sql::Connection::open(session_log::db_path()->string(), sql::OpenMode::ReadOnly);
    auto stmt = ro->prepare(std::string(session_log::kRecordSelect) +
                            std::string(session_log::lookup_sql::kFindSessionByNameAndMachine));
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        stmt->reset();
        (void)stmt->bind_all(name(i), std::string(i % 4 == 0 ? "mac2" : "local"), sql::Null{});
        found += *stmt->step();
    }
    const double baseline_s = seconds_since(start);

    fmt::print("sessions: {}, found: {} of {}\n", n, found, 4 * n);
    fmt::print("inserts/s:                      {:>10.0f}\n", n / insert_s);
    fmt::print("lookups/s by name and machine:  {:>10.0f}\n", n / by_name_s);
    fmt::print("lookups/s by name (refusing):   {:>10.0f}\n", n / refusing_s);
    fmt::print("lookups/s by id:                {:>10.0f}\n", n / by_id_s);
    fmt::print("baseline lookups/s (one conn):  {:>10.0f}\n", n / baseline_s);
    fmt::print("registry/baseline by name:      {:>10.3f}\n", baseline_s / by_name_s);
    return found == 4 * n ? 0 : 1;
}
