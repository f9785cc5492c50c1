// Two figures against their baselines, measured in one run on a fresh
// sessions.db:
//  - resolving a session by name over 1,000 live sessions (p50, p99) beside
//    the bare listing of mesh-visible sessions that every resolution reads;
//  - turns recorded per second beside a bare INSERT OR IGNORE loop on cs_turns.

#include "bench_registry.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_target/session_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace brek;
using bench::Clock;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
    const int turns = argc > 3 ? std::atoi(argv[3]) : 20000;
    const auto home = bench::RegistryHome::make("brek-stream-target-bench");
    if (!home) return 1;
    static const char* kWords[] = {"login",  "billing", "export", "search", "cache",  "review", "docs", "parser",
                                   "deploy", "metrics", "auth",   "queue",  "upload", "theme",  "sync", "index"};
    for (int i = 0; i < sessions; ++i) {
        const std::string project = fmt::format("project-{}", i % 40);
        auto id = session_log::insert_tmux_session(fmt::format("agent-{}", i), "local", project, "/src/" + project);
        if (!id) {
            fmt::print(stderr, "insert failed: {}\n", id.error().message);
            return 1;
        }
        auto rw = session_log::shared_rw();
        (void)rw->conn().execute("UPDATE tmux_sessions SET display_name = ?1 WHERE id = ?2",
                                 fmt::format("{} {} {}", kWords[i % 16], kWords[(i / 16) % 16], i), *id);
    }

    // Resolution by name against the bare listing, interleaved so both see the same cache state.
    std::vector<double> resolve_us, list_us;
    int resolved = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto rows = session_log::list_mesh_visible_sessions();
        list_us.push_back(micros(Clock::now() - start));
        if (!rows) return 1;

        const int i = (r * 37) % sessions;
        session_target::Query q;
        q.name = fmt::format("{} {} {}", kWords[i % 16], kWords[(i / 16) % 16], i);
        q.fuzzy = true;
        start = Clock::now();
        auto res = session_target::resolve(q);
        resolve_us.push_back(micros(Clock::now() - start));
        resolved += std::holds_alternative<session_target::Target>(res);
    }
    const double rp50 = percentile(resolve_us, 0.5), rp99 = percentile(resolve_us, 0.99);
    const double lp50 = percentile(list_us, 0.5), lp99 = percentile(list_us, 0.99);
    fmt::print("resolve by name over {} sessions ({} of {} resolved): p50 {:.0f} us, p99 {:.0f} us\n", sessions,
               resolved, rounds, rp50, rp99);
    fmt::print("bare list_mesh_visible_sessions:             p50 {:.0f} us, p99 {:.0f} us\n", lp50, lp99);
    fmt::print("ratio resolve/listing: p50 {:.2f}x, p99 {:.2f}x (goal: within 2x)\n", rp50 / lp50, rp99 / lp99);

    // Turns: record_turn against a bare INSERT OR IGNORE, both in batches of 500 per transaction.
    central_stream::mirror_session(1);
    central_stream::mirror_session(2);
    const auto a = central_stream::cs_session_id_for(1), b = central_stream::cs_session_id_for(2);
    if (!a || !b) {
        fmt::print(stderr, "mirroring failed\n");
        return 1;
    }
    constexpr int kBatch = 500;
    const std::string content(400, 'x');
    auto rw = session_log::shared_rw();
    auto& conn = rw->conn();
    auto start = Clock::now();
    for (int done = 0; done < turns; done += kBatch) {
        auto tx = sql::Transaction::immediate(conn);
        for (int i = done; i < done + kBatch && i < turns; ++i)
            (void)central_stream::record_turn(
                conn, {*a, "agent-0", "local", i, i % 2 ? "agent" : "human", 1000.0 + i, "transcript", content});
        (void)tx->commit();
    }
    const double record_s = std::chrono::duration<double>(Clock::now() - start).count();

    auto stmt = conn.prepare(
        "INSERT OR IGNORE INTO cs_turns (session_id, seq, role, source, content, char_count, started_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    start = Clock::now();
    for (int done = 0; done < turns; done += kBatch) {
        auto tx = sql::Transaction::immediate(conn);
        for (int i = done; i < done + kBatch && i < turns; ++i) {
            stmt->reset();
            (void)stmt->bind_all(*b, int64_t{i}, std::string(i % 2 ? "agent" : "human"), std::string("transcript"),
                                 content, int64_t{400}, 1000.0 + i);
            (void)stmt->run();
        }
        (void)tx->commit();
    }
    const double bare_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double record_rate = turns / record_s, bare_rate = turns / bare_s;
    fmt::print(
        "record_turn: {:.0f} turns/s; bare INSERT OR IGNORE: {:.0f} turns/s; ratio {:.2f} (goal: at least 0.5)\n",
        record_rate, bare_rate, record_rate / bare_rate);

    return 0;
}
