// The screens' statement door beside the same statements on one held raw
// connection in the same run, and the kit check of a 200-component layout.
// Goals: a one-row read through the door under 1 ms, a write under 5 ms, the
// layout check under 20 ms.

#include "screens/screens.h"

#include "base/paths.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace brek;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Calls per second of f over about `seconds` of wall time.
double rate(double seconds, const std::function<void(int)>& f) {
    const auto start = Clock::now();
    int n = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) f(n++);
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void line(const char* what, double door, double raw, double goal_ms) {
    fmt::print("{:<28} door {:>9.0f}/s ({:.3f} ms)   raw {:>9.0f}/s ({:.3f} ms)   ratio {:>5.1f}x   goal < {} ms: {}\n",
               what, door, 1000.0 / door, raw, 1000.0 / raw, raw / door, goal_ms,
               1000.0 / door < goal_ms ? "met" : "MISSED");
}

json big_layout() {
    json page{{"type", "page"}, {"title", "Bench"}, {"children", json::array()}};
    for (int s = 0; s < 18; ++s) {
        json section{{"type", "section"}, {"title", fmt::format("S{}", s)}, {"children", json::array()}};
        for (int c = 0; c < 10; ++c) {
            if (c % 2)
                section["children"].push_back({{"type", "stat"},
                                               {"query", fmt::format("SELECT count(*) AS n, max(a) AS m FROM t WHERE id > {}", c)},
                                               {"label", "Rows"},
                                               {"value", "n"},
                                               {"note", "m"}});
            else
                section["children"].push_back(
                    {{"type", "table"},
                     {"query", "SELECT id, a, n FROM t ORDER BY id"},
                     {"key", "id"},
                     {"columns",
                      {{{"key", "id"}, {"title", "No"}},
                       {{"key", "a"}, {"format", "text"}, {"edit", {{"type", "text"}, {"sql", "UPDATE t SET a = ?1 WHERE id = ?2"}}}},
                       {{"key", "n"}, {"format", "money:INR"}, {"align", "right"}}}}});
        }
        page["children"].push_back(section);
    }
    page["children"].push_back({{"type", "empty"}, {"title", "The end"}});  // 1 + 18 + 180 + 1 = 200
    return page;
}

}  // namespace

int main() {
    std::string tmpl = (paths::temp_dir() / "screens_bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = fs::path(tmpl) / "screens";
    screens::CreateSpec spec;
    spec.id = "bench";
    spec.config.name = "Bench";
    spec.html = "<p>bench</p>";
    spec.init_sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, n INTEGER);";
    spec.seed_sql = "INSERT INTO t(a, n) VALUES ('one', 1);";
    if (auto r = screens::create_in(root, spec); !r) {
        fmt::print(stderr, "create: {}\n", r.error().message);
        return 1;
    }
    const fs::path db_path = root / "bench/data.db";

    const double door_read = rate(2.0, [&](int) {
        auto r = screens::exec_in(root, "bench", "SELECT a, n FROM t WHERE id = ?1", {1}, "page");
        if (!r) std::abort();
    });
    const double door_write = rate(2.0, [&](int i) {
        auto r = screens::exec_in(root, "bench", "INSERT INTO t(a, n) VALUES (?1, ?2)", {"x", i}, "page");
        if (!r) std::abort();
    });

    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto raw_run = [&](const char* sql, int bind_a, bool text) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
        if (text) sqlite3_bind_text(stmt, 1, "x", 1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, text ? 2 : 1, bind_a);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
    };
    const double raw_read = rate(2.0, [&](int) { raw_run("SELECT a, n FROM t WHERE id = ?1", 1, false); });
    const double raw_write = rate(2.0, [&](int i) { raw_run("INSERT INTO t(a, n) VALUES (?1, ?2)", i, true); });
    sqlite3_close(raw);

    fmt::print("screens statement door against one held raw connection (same statements, same file)\n");
    line("one-row SELECT", door_read, raw_read, 1);
    line("one-row INSERT", door_write, raw_write, 5);

    const std::string layout = big_layout().dump();
    auto conn = screens::open(db_path);
    if (!conn) return 1;
    screens::KitDb kit(*conn);
    size_t components = 0;
    const double checks = rate(2.0, [&](int) {
        auto r = screens::check_layout(layout, kit);
        if (!r) {
            fmt::print(stderr, "{}\n", r.error().message);
            std::abort();
        }
        components = screens_kit::count(*r);
    });
    fmt::print("check_layout of {} components: {:.2f} ms per check ({:.0f}/s); goal < 20 ms: {}\n", components,
               1000.0 / checks, checks, 1000.0 / checks < 20 ? "met" : "MISSED");

    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
