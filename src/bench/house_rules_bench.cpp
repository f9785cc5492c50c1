// House rules on a busy workspace: one nudge over 200 database rules and 50
// rules of the user's file, and matching agent output against 200 rules of 8
// anchors each on a warm cache, beside a plain loop over the same dot products.

#include "bench_registry.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "house_rules/house_rules.h"
#include "session_log/house_rules.h"
#include "session_log/records.h"
#include "tests/support/standin_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr int kDbRules = 200;
constexpr int kFileRules = 50;
constexpr int kAnchors = 8;

std::string words(int seed, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += static_cast<char>('a' + (seed * 7 + i * 3) % 26);
        out += static_cast<char>('a' + (seed * 11 + i * 5) % 26);
    }
    return out;
}

}  // namespace

int main() {
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    auto home = bench::RegistryHome::make("house-rules-bench");
    if (!home) return 1;
    brek::testing::StandInEngine engine;
    if (!engine.start()) {
        fmt::print(stderr, "the embedding engine did not start\n");
        return 1;
    }

    for (int i = 0; i < kDbRules; ++i) {
        std::string examples;
        for (int a = 0; a < kAnchors - 1; ++a) examples += words(i * 10 + a, 6) + "\n";
        (void)session_log::add_house_rule("tr" + std::to_string(i % 20), words(i, 8),
                                          {"system", std::nullopt, std::nullopt, std::nullopt}, examples);
    }
    std::filesystem::create_directories(std::filesystem::path(home->path()) / ".brek");
    std::ofstream file(std::filesystem::path(home->path()) / ".brek" / "house_rules.txt");
    for (int i = 0; i < kFileRules; ++i) file << "fl" << i << " | " << words(1000 + i, 8) << "\n";
    file.close();
    auto session = session_log::insert_tmux_session("bench-1", "local", std::nullopt, std::nullopt);
    if (!session) return 1;

    // Nudge: a message matching none of the triggers walks every rule; one
    // matching two claims and appends them.
    const int rounds = 200;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) (void)house_rules::nudge("bench-1", "local", std::string("nothing matches here"));
    const double quiet_ms = seconds_since(t0) * 1000 / rounds;
    t0 = Clock::now();
    (void)house_rules::nudge("bench-1", "local", std::string("tr3 and tr4"));
    const double firing_ms = seconds_since(t0) * 1000;

    // Matching: warm the caches once, then time the evaluation beside a plain
    // loop over the same dot products.
    house_rules::RuleCtx ctx = house_rules::RuleCtx::for_new_session("", "local", std::string("bench-1"));
    const std::string output = "ab cd ef gh\nij kl mn op";
    (void)house_rules::match_output(output, ctx);
    const int match_rounds = 50;
    t0 = Clock::now();
    for (int i = 0; i < match_rounds; ++i) (void)house_rules::match_output(output, ctx);
    const double match_ms = seconds_since(t0) * 1000 / match_rounds;
    t0 = Clock::now();
    for (int i = 0; i < match_rounds; ++i) (void)embed::embed_text(house_rules::output_window(output));
    const double embed_ms = seconds_since(t0) * 1000 / match_rounds;

    t0 = Clock::now();
    for (int i = 0; i < match_rounds; ++i) {
        (void)house_rules::db_rules();
        (void)house_rules::user_rules();
    }
    const double read_ms = seconds_since(t0) * 1000 / match_rounds;

    auto window = embed::embed_text(output);
    std::vector<std::vector<float>> anchors;
    for (int i = 0; i < (kDbRules + kFileRules) * kAnchors; ++i) anchors.push_back(*window);
    volatile float sink = 0;
    t0 = Clock::now();
    for (int r = 0; r < match_rounds; ++r)
        for (const auto& a : anchors) {
            float s = 0;
            for (size_t k = 0; k < a.size(); ++k) s += a[k] * (*window)[k];
            sink = sink + s;
        }
    const double loop_ms = seconds_since(t0) * 1000 / match_rounds;

    fmt::print("house_rules_bench: {} database rules, {} file rules, {} anchors each\n", kDbRules, kFileRules, kAnchors);
    fmt::print("  nudge, no rule due:        {:.3f} ms per message (goal under 5 ms)\n", quiet_ms);
    fmt::print("  nudge, two rules claimed:  {:.3f} ms\n", firing_ms);
    fmt::print("  match_output, warm cache:  {:.3f} ms per call, of which embedding the window {:.3f} ms\n", match_ms,
               embed_ms);
    fmt::print("  reading the rules (database and file, as every call does): {:.3f} ms\n", read_ms);
    fmt::print("  plain dot-product loop:    {:.3f} ms\n", loop_ms);
    fmt::print("  match_output's own work over the loop: {:.2f}x, without reading the rules {:.2f}x (goal within 2x)\n",
               std::max(0.0, match_ms - embed_ms) / loop_ms, std::max(0.0, match_ms - embed_ms - read_ms) / loop_ms);
    return 0;
}
