// The journal page for 5,000 beats beside a bare SELECT and JSON dump of the
// same rows, and the handover audit over 20,000 memory rows, 1,000 goals and
// 5,000 beats beside bare count queries of its items; one run, ratios printed.
// Goals: the page under 150 ms; the audit under 1 s.

#include "bench_registry.h"
#include "goals/goals.h"
#include "handover_check/handover_check.h"
#include "journal_render/journal_render.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr int kBeats = 5000, kGoals = 1000, kMemory = 20000, kProjects = 20;
constexpr double kNow = 1'800'000'000, kSince = kNow - 86400;

std::vector<float> unit(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(256);
    float n = 0;
    for (auto& x : v) n += (x = d(rng)) * x;
    for (auto& x : v) x /= std::sqrt(n);
    return v;
}

bool fill(sql::Connection& c) {
    std::mt19937 rng(7);
    if (!c.exec("BEGIN")) return false;
    for (int p = 1; p <= kProjects; ++p)
        if (!c.execute("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (?1, 'local', ?2, ?3)", p,
                       fmt::format("/src/p{}", p), fmt::format("p{}", p)))
            return false;
    const char* tags[] = {"decision", "shipped", "incident", "note", "progress", "chapter", "pivot"};
    for (int i = 0; i < kBeats; ++i)
        if (!c.execute("INSERT INTO cs_journal (project_id, author, headline, body, tag, created_at, fields) VALUES "
                       "(?1, 'eng:local', ?2, ?3, ?4, ?5, ?6)",
                       1 + i % kProjects, fmt::format("beat {} about the </script> parser", i),
                       std::string(300, 'b') + "\u2028 tail", tags[i % 7], kSince - 40000 + i * 10,
                       i % 7 == 2 ? std::optional<std::string>(R"({"symptom":"x","status":"open"})") : std::nullopt))
            return false;
    const char* statuses[] = {"open", "in_progress", "blocked", "reported_done", "accepted"};
    for (int i = 0; i < kGoals; ++i) {
        if (!c.execute("INSERT INTO cs_goals (project_id, title, status, created_at, owner_session_id, blocked_reason) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       1 + i % kProjects, fmt::format("goal {}", i), statuses[i % 5], kSince - 1000 + i, 100 + i % 50,
                       i % 10 == 2 ? std::optional<std::string>("waiting on the user") : std::nullopt))
            return false;
        if (i % 3 == 0 && !c.execute("INSERT INTO cs_goal_events (goal_id, to_status, created_at) VALUES (?1, ?2, ?3)",
                                     c.last_insert_rowid(), statuses[i % 5], kSince + i))
            return false;
    }
    for (int i = 0; i < kMemory; ++i) {
        const auto v = vector_bytes::from_floats(unit(rng));
        if (!c.execute("INSERT INTO cs_project_memory (project_id, category, title, body, embedding, created_at, "
                       "updated_at, layer, slot_key) VALUES (?1, 'note', ?2, 'body', ?3, ?4, ?4, ?5, ?6)",
                       1 + i % kProjects, fmt::format("fact {}", i),
                       sql::Blob{std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())},
                       kSince - 50000 + i * 4, i % 4 == 0 ? "decision" : "project",
                       i % 5 == 0 ? std::optional<std::string>(fmt::format("k:{}", i % 300)) : std::nullopt))
            return false;
    }
    return bool(c.exec("COMMIT"));
}

}  // namespace

int main() {
    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    const auto home = bench::RegistryHome::make("brek-journal-bench");
    if (!home) return 1;
    {
        auto rw = session_log::shared_rw();
        if (!rw || !goals::create_tables(rw->conn()) || !memory_layers::migrate(rw->conn(), "cs_project_memory") ||
            !fill(rw->conn())) {
            fmt::print(stderr, "cannot fill the database: {}\n", rw ? rw->conn().errmsg() : rw.error().message);
            return 1;
        }
    }

    // The page: our render beside a bare SELECT of the same rows dumped as JSON.
    auto start = Clock::now();
    const auto page = journal_render::render("/journal/3");
    const double page_s = seconds_since(start);
    start = Clock::now();
    size_t bare_bytes = 0;
    {
        auto ro = session_log::shared_ro();
        auto stmt = ro->prepare("SELECT j.id, j.project_id, p.name, p.path, j.author, j.headline, j.body, j.tag, "
                                "j.links, j.created_at FROM cs_journal j JOIN cs_projects p ON p.id = j.project_id "
                                "ORDER BY j.created_at DESC, j.id DESC");
        nlohmann::json rows = nlohmann::json::array();
        while (*stmt->step())
            rows.push_back({stmt->int64(0), stmt->int64(1), stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(5),
                            stmt->text(6), stmt->text(7), stmt->text(8), stmt->real(9)});
        bare_bytes = rows.dump().size();
    }
    const double bare_page_s = seconds_since(start);
    fmt::print("journal page, {} beats: {:.1f} ms ({} KB); bare SELECT + JSON dump: {:.1f} ms ({} KB); ratio {:.2f}; "
               "goal < 150 ms: {}\n",
               kBeats, page_s * 1e3, page.size() / 1024, bare_page_s * 1e3, bare_bytes / 1024, page_s / bare_page_s,
               page_s < 0.150 ? "met" : "MISSED");

    // The audit beside bare counts of what its items look at.
    std::mt19937 rng(11);
    const auto probe = unit(rng);
    auto embed = [&](const std::string&) { return std::optional<std::vector<float>>(probe); };
    start = Clock::now();
    size_t failed = 0;
    for (int p = 1; p <= kProjects; ++p) {
        auto ro = session_log::shared_ro();
        auto check = handover_check::run_check(*ro, "cs_project_memory", p, fmt::format("p{}", p), 1, embed, kSince, kNow);
        if (!check) {
            fmt::print(stderr, "audit failed: {}\n", check.error().message);
            return 1;
        }
        failed += check->debt().size();
    }
    const double audit_s = seconds_since(start) / kProjects;
    start = Clock::now();
    int64_t counted = 0;
    for (int p = 1; p <= kProjects; ++p) {
        auto ro = session_log::shared_ro();
        for (const char* q : {"SELECT COUNT(*) FROM cs_goals WHERE project_id = ?1",
                              "SELECT COUNT(*) FROM cs_goal_events e JOIN cs_goals g ON g.id = e.goal_id WHERE g.project_id = ?1",
                              "SELECT COUNT(*) FROM cs_project_memory WHERE project_id = ?1",
                              "SELECT COUNT(*) FROM cs_journal WHERE project_id = ?1",
                              "SELECT COUNT(*) FROM cs_agent_sessions WHERE project_id = ?1",
                              "SELECT COUNT(*) FROM cs_turns t JOIN cs_agent_sessions s ON s.id = t.session_id WHERE "
                              "s.project_id = ?1"})
            counted += ro->query_int(q, p)->value_or(0);
    }
    const double bare_audit_s = seconds_since(start) / kProjects;
    fmt::print("handover audit over {} memory rows, {} goals, {} beats: {:.1f} ms per project ({} failed items in all); "
               "bare counts of its items: {:.2f} ms ({} rows counted); ratio {:.1f}; goal < 1 s: {}\n",
               kMemory, kGoals, kBeats, audit_s * 1e3, failed, bare_audit_s * 1e3, counted, audit_s / bare_audit_s,
               audit_s < 1.0 ? "met" : "MISSED");
    return 0;
}
