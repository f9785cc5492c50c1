// A migration on a 100,000-row screen beside a raw VACUUM INTO of the same
// database in the same run: adding a column (backup, trial on a copy, the
// row-by-row loss check, the real run) and the trial of dropping a column that
// holds values (which stops at the user's question). Goal: the whole
// migration under 2 s.

#include "screens/screens.h"

#include "base/paths.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <chrono>

using namespace brek;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    std::string tmpl = (paths::temp_dir() / "screens_migrate_bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path base = tmpl;
    const fs::path root = base / "screens";
    screens::CreateSpec spec;
    spec.id = "big";
    spec.config.name = "Big";
    spec.html = "<p>big</p>";
    spec.init_sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT NOT NULL, n INTEGER, note TEXT);";
    spec.seed_sql =
        "INSERT INTO t (a, n, note) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
        "SELECT 'row ' || x, x * 7, CASE WHEN x % 3 = 0 THEN 'note ' || x END FROM c;";
    if (auto r = screens::create_in(root, spec); !r) {
        fmt::print(stderr, "create: {}\n", r.error().message);
        return 1;
    }

    double raw = 0;
    {
        auto conn = screens::open(root / "big/data.db");
        const auto start = Clock::now();
        auto stmt = conn->prepare("VACUUM INTO ?1");
        (void)stmt->bind(1, (base / "raw-copy.db").string());
        if (!stmt->run()) return 1;
        raw = since(start);
    }

    auto start = Clock::now();
    auto added = screens::migrate_in(root, "big", "add due", "ALTER TABLE t ADD COLUMN due TEXT;", {}, {});
    const double add = since(start);
    if (!added) {
        fmt::print(stderr, "add: {}\n", added.error().message);
        return 1;
    }
    start = Clock::now();
    auto dropped = screens::migrate_in(root, "big", "drop note", "ALTER TABLE t DROP COLUMN note;", {}, {});
    const double drop = since(start);
    if (!dropped || !dropped->contains("needs_user")) {
        fmt::print(stderr, "drop: {}\n", dropped ? dropped->dump() : dropped.error().message);
        return 1;
    }

    fmt::print("raw VACUUM INTO of 100,000 rows       {:8.3f} s\n", raw);
    fmt::print("migrate: add a column                 {:8.3f} s   ratio {:5.1f}x raw   goal < 2 s: {}\n", add,
               add / raw, add < 2 ? "met" : "MISSED");
    fmt::print("migrate: trial of dropping a column   {:8.3f} s   ratio {:5.1f}x raw   goal < 2 s: {}   ({})\n", drop,
               drop / raw, drop < 2 ? "met" : "MISSED", (*dropped)["loss"][0].get<std::string>());
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
