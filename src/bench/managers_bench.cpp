// Two figures of the Managers' side of the inbox, each beside its anchor in
// the same run:
// - catch-up: a reconnecting peer's replay of 10,000 missed rows in pages of
//   32, on one held connection and with a connection per page as a one-off
//   call makes, beside one bare SELECT of the same rows into the same records.
//   Goal: the held-connection replay within 3x the bare read.
// - report shape: the converse gate's work on a 4 KB message (the mode and the
//   check, which read the three settings files anew) beside bare reads of those
//   three files. Goal: under 1 ms per message.

#include "agent_inbox/agent_inbox.h"
#include "bench_registry.h"
#include "report_shape/report_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr int kRows = 10'000;
constexpr int kRuns = 5;

template <typename F>
double best_of(F&& run) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

std::string message_4k() {
    std::string body = "DONE parser shipped with the new grid and its tests, all green on the first run\n"
                       "FAIL -\nCAUTION the old cache folder must be removed by hand before the next start\n"
                       "NEED -\nNEXT I write the migration and ask the reviewer for a pass\nNOTE ";
    while (body.size() < 4000) body += "The scroll region keeps its lines when the window shrinks. ";
    body.resize(4096);
    return body;
}

size_t slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}).size();
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("bt-managers-bench");
    if (!home) return 1;
    auto conn = agent_inbox::conn();
    if (!conn) return fmt::print(stderr, "inbox: {}\n", conn.error().message), 1;
    (void)conn->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO agent_inbox "
        "(from_session, to_session, to_machine, body, kind) SELECT 'peer', 'eng', 'local', "
        "printf('message %d with a body of ordinary length for a chat between agents', i), 'message' FROM n",
        kRows));
    const int64_t head = *agent_inbox::head_id();

    size_t paged = 0, bare_rows = 0;
    const auto page_all = [&](bool held) {
        paged = 0;
        int64_t after = 0;
        for (;;) {
            auto page = held ? agent_inbox::catchup_page_in(*conn, std::nullopt, "eng", "local", std::nullopt, after, head)
                             : agent_inbox::catchup_page(std::nullopt, "eng", "local", std::nullopt, after, head);
            if (!page || page->empty()) break;
            paged += page->size();
            after = page->back().id;
        }
    };
    const double held = best_of([&] { page_all(true); });
    const size_t held_rows = paged;
    const double fresh = best_of([&] { page_all(false); });
    const double bare = best_of([&] {
        std::vector<agent_inbox::InboxEntry> out;
        auto stmt = conn->prepare(fmt::format("SELECT {} FROM agent_inbox WHERE id > 0 AND id <= ?1 ORDER BY id",
                                              agent_inbox::kEntryColumns));
        (void)stmt->bind(1, head);
        while (*stmt->step()) out.push_back(agent_inbox::row_to_entry(*stmt));
        bare_rows = out.size();
    });
    fmt::print("catch-up of {} rows ({} per page): held connection {:.2f} ms, connection per page {:.2f} ms; "
               "bare SELECT of {} rows {:.2f} ms\n",
               held_rows, agent_inbox::kCatchupPageRows, held * 1e3, fresh * 1e3, bare_rows, bare * 1e3);
    fmt::print("  ratio held/bare {:.2f}x (goal <= 3x), per-page/bare {:.2f}x\n", held / bare, fresh / bare);

    // Settings files as a user keeps them: soft mode, a few caps, a short idiom list.
    const auto dir = std::filesystem::path(std::getenv("HOME")) / ".brek";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "report_shape.mode") << "soft\n";
    std::ofstream(dir / "report_shape.caps") << "row=60, note=140\nsentence=32\n";
    {
        std::ofstream idioms(dir / "idioms.txt");
        for (const auto& i : report_shape::builtin_idioms()) idioms << i << "\n";
    }
    ::unsetenv("BREK_REPORT_SHAPE");
    const std::string text = message_4k();
    constexpr int kChecks = 2000;
    size_t findings = 0, bytes = 0;
    const double checks = best_of([&] {
        for (int i = 0; i < kChecks; ++i) {
            if (report_shape::mode() == report_shape::Mode::Off) continue;
            findings += report_shape::check(text).findings.size();
        }
    });
    const double reads = best_of([&] {
        for (int i = 0; i < kChecks; ++i)
            bytes += slurp(dir / "report_shape.mode") + slurp(dir / "report_shape.caps") + slurp(dir / "idioms.txt");
    });
    fmt::print("report shape on a {} byte message: {:.1f} us per check ({} findings); bare reads of the three "
               "settings files {:.1f} us\n",
               text.size(), checks / kChecks * 1e6, findings / (kRuns * kChecks), reads / kChecks * 1e6);
    fmt::print("  ratio check/reads {:.2f}x; goal under 1 ms per check: {}\n", checks / reads,
               checks / kChecks < 1e-3 ? "met" : "NOT met");
    return 0;
}
