// Messages delivered end to end into 10 fake Claude agents, each in its own
// pane of a private tmux server (temporary HOME, never the user's server):
// one worker thread per session drains as the delivery workers do, and every
// message is confirmed against the agent's transcript. Reports messages per
// second and send-to-confirmed latency (p50, p99), beside bare tmux
// paste-and-Enter into the same panes in the same run (until the agent's
// transcript holds the text), as a ratio. Goal: p50 under 1 s for an idle agent.

#include "agent_delivery/agent_delivery.h"
#include "bench_registry.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "tests/support/fake_agents.h"
#include "tmux/capture.h"
#include "tmux/paste.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAgents = 10;
constexpr int kPerAgent = 5;

double pct(std::vector<double> v, double p) { return bench::percentile(std::move(v), p); }

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bt-dbench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root / "h");
    std::filesystem::create_directories(root / "t");
    ::chmod((root / "t").c_str(), 0700);
    ::setenv("HOME", (root / "h").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "h" / "data").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (root / "t").c_str(), 1);
    ::unsetenv("TMUX");
    const auto local = tmux::Machine::local();

    auto db = session_log::open_db();
    if (!db) return fmt::print("sessions.db: {}\n", db.error().message), 1;
    (void)db->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                   "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)");
    agent_delivery::install_inbox_backend();
    agent_delivery::legacy_voice_retired().open();

    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int i = 0; i < kAgents; ++i) {
        const std::string name = "agent" + std::to_string(i);
        const std::string conversation = fmt::format("00000000-0000-4000-8000-{:012}", i);
        if (!tmux::create_session(name, (root / "h").string(), local)) return fmt::print("could not start tmux\n"), 1;
        // Odd agents were launched to accept socket messages (the normal route); even ones are typed into.
        std::vector<std::string> args{"respawn-pane", "-k", "-t", "=" + name + ":", "env", "FAKE_CLAUDE_WORK_MS=50",
                                      test::fake_agent("claude"), "--session-id", conversation};
        if (i % 2) {
            args.push_back("--settings");
            args.push_back("{\"crossSessionInbound\":\"accept\"}");
        }
        (void)tmux::run(args);
        const auto identity = tmux::session_identity(name, local);
        if (!identity) return fmt::print("no identity for {}\n", name), 1;
        auto c = session_db::memory_db();
        (void)c->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status, "
                         "tmux_native_id, tmux_created_at, agent_kind, agent_session_id) VALUES (?1, 'local', 0, 0, "
                         "'active', ?2, ?3, 'claude', ?4)",
                         name, identity->first, identity->second, conversation);
        ids.push_back(c->last_insert_rowid());
        names.push_back(name);
    }
    for (const auto& name : names)
        for (int w = 0; w < 200; ++w) {
            if (tmux::capture_pane(name, 0u, local).value_or("").find("? for shortcuts") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }

    // Delivery: every message sent at once, one draining worker per session.
    std::mutex mutex;
    std::vector<double> latency_ms, typed_ms, socket_ms;
    const auto start = Clock::now();
    for (int m = 0; m < kPerAgent; ++m)
        for (int i = 0; i < kAgents; ++i) {
            agent_inbox::Message msg;
            msg.from_session = "bench";
            msg.to_session = names[i];
            msg.body = fmt::format("benchmark message {} for {}", m, names[i]);
            msg.kind = "message";
            auto id = agent_inbox::send(msg);
            if (!id) return fmt::print("send: {}\n", id.error().message), 1;
        }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kAgents; ++i)
        workers.emplace_back([&, i] {
            for (int settled = 0; settled < kPerAgent;) {
                auto r = agent_delivery::drain_one(ids[i], "local");
                if (!r) {
                    ++failures;
                    return;
                }
                if (*r) ++settled;
            }
        });
    for (auto& w : workers) w.join();
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    {
        auto c = session_db::memory_db();
        auto done = c->query_int("SELECT COUNT(*) FROM connectivity_jobs WHERE state='submitted'");
        if (!done || done->value_or(0) != kAgents * kPerAgent) ++failures;
    }

    // Latency for idle agents: one message at a time per agent, sent and drained to confirmation.
    std::vector<std::thread> idle;
    for (int i = 0; i < kAgents; ++i)
        idle.emplace_back([&, i] {
            for (int m = 0; m < kPerAgent; ++m) {
                std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the last turn ends
                agent_inbox::Message msg;
                msg.from_session = "bench";
                msg.to_session = names[i];
                msg.body = fmt::format("idle message {} for {}", m, names[i]);
                msg.kind = "message";
                const auto t0 = Clock::now();
                auto id = agent_inbox::send(msg);
                if (!id) {
                    ++failures;
                    return;
                }
                for (;;) {
                    auto r = agent_delivery::drain_one(ids[i], "local");
                    if (!r) {
                        ++failures;
                        return;
                    }
                    if (*r) break;
                }
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                std::lock_guard lock(mutex);
                latency_ms.push_back(ms);
                (i % 2 ? socket_ms : typed_ms).push_back(ms);
            }
        });
    for (auto& w : idle) w.join();

    // Baseline: bare paste-and-Enter into the same panes, until the transcript holds the text.
    std::vector<double> bare_ms;
    const auto bare_start = Clock::now();
    std::vector<std::thread> pasters;
    for (int i = 0; i < kAgents; ++i)
        pasters.emplace_back([&, i] {
            const auto transcript = agent_delivery::services().claude_transcript(ids[i]);
            for (int m = 0; m < kPerAgent; ++m) {
                const std::string text = fmt::format("bare paste {} for {}", m, names[i]);
                const auto t0 = Clock::now();
                if (!tmux::send_message_to_pane(names[i], text, local)) {
                    ++failures;
                    return;
                }
                while (!transcript || slurp(*transcript).find(text) == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::lock_guard lock(mutex);
                bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // Let the agent finish its turn, as an idle agent would be for the next message.
                std::this_thread::sleep_for(std::chrono::milliseconds(120));
            }
        });
    for (auto& p : pasters) p.join();
    const double bare_s = std::chrono::duration<double>(Clock::now() - bare_start).count();

    const int n = kAgents * kPerAgent;
    fmt::print("delivery into {} fake agents, {} messages each ({} total), confirmed by transcript\n", kAgents,
               kPerAgent, n);
    fmt::print("  durable delivery: {:.1f} msg/s (all sent at once); idle agent send-to-confirmed p50 {:.0f} ms, "
               "p99 {:.0f} ms\n",
               n / total_s, pct(latency_ms, 0.5), pct(latency_ms, 0.99));
    fmt::print("    typed into the pane: p50 {:.0f} ms, p99 {:.0f} ms; over the agent's socket: p50 {:.0f} ms, p99 {:.0f} ms\n",
               pct(typed_ms, 0.5), pct(typed_ms, 0.99), pct(socket_ms, 0.5), pct(socket_ms, 0.99));
    fmt::print("  bare paste+Enter: {:.1f} msg/s; paste-to-transcript p50 {:.0f} ms, p99 {:.0f} ms\n", n / bare_s,
               pct(bare_ms, 0.5), pct(bare_ms, 0.99));
    fmt::print("  ratio (durable / bare): p50 {:.2f}x (typed {:.2f}x), throughput {:.2f}x\n",
               pct(latency_ms, 0.5) / std::max(1.0, pct(bare_ms, 0.5)),
               pct(typed_ms, 0.5) / std::max(1.0, pct(bare_ms, 0.5)), (n / total_s) / (n / bare_s));
    fmt::print("  goal: p50 under 1000 ms for an idle agent; failures: {}\n", failures.load());

    for (const auto& name : names) (void)tmux::kill_session(name, local);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return failures.load() == 0 ? 0 : 1;
}
