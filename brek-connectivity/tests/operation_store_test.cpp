#include "operation_store/operation_store.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace brek;
using namespace brek::operation_store;
using json = nlohmann::json;
using brek::testing::TempDir;

namespace {

const std::string kDigestA(32, 'a');
const std::string kDigestB(32, 'b');

int64_t now() { return static_cast<int64_t>(ipc::now_ms()); }

std::string id_at(int64_t t, std::string_view suffix = "x") { return scoped_id(t, suffix); }

struct StoreWorld {
    TempDir tmp;
    std::filesystem::path db = tmp.path() / "node.db";
    Store open(const StoreLimits& limits = {}) {
        auto s = Store::with_limits(db, limits);
        EXPECT_TRUE(s) << s.error().message;
        return std::move(*s);
    }
};

}  // namespace

TEST(OperationStore, RepeatIsReplayedVerbatimAndAnotherOperationIsRefused) {
    StoreWorld w;
    auto s = w.open();
    const auto id = id_at(now());
    ASSERT_FALSE(s.preflight(id, kDigestA, now()).value());
    ASSERT_TRUE(s.admit(id, kDigestA, "m", now()));

    // While it runs a repeat learns the state, not a second run.
    auto running = s.preflight(id, kDigestA, now()).value();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running->error,
              "operation running; full result not retained; not replayed; query operation_status for outcome metadata");

    ASSERT_TRUE(s.finish(id, ipc::Response::ok(id, json{{"code", 0}, {"committed", true}}), now()));
    auto replay = s.preflight(id, kDigestA, now()).value();
    ASSERT_TRUE(replay && replay->result);
    EXPECT_EQ(replay->result->dump(), R"({"code":0,"committed":true})");
    EXPECT_EQ(s.preflight(id, kDigestB, now()).error().message, "request ID conflicts with another operation");

    auto status = s.status(id, now()).value();
    EXPECT_EQ(status["state"], "complete");
    EXPECT_EQ(status["outcome"].dump(), R"({"code":0,"committed":true,"reply_error":false})");
    EXPECT_TRUE(status["result_available"].get<bool>());
    EXPECT_EQ(s.health().value()["records"], 1);
}

TEST(OperationStore, RepliesExpireAfterTheReceiptWindowAndRowsAfterTheFloor) {
    StoreWorld w;
    auto s = w.open();
    const int64_t t0 = now();
    const int64_t later = t0 + 61 * 60 * 1000;
    // A legacy id's row stays for ever; only its reply goes after an hour.
    ASSERT_TRUE(s.admit("legacy-op", kDigestA, "m", t0));
    ASSERT_TRUE(s.finish("legacy-op", ipc::Response::error_of("legacy-op", "boom"), t0));
    const auto scoped = id_at(t0);
    ASSERT_TRUE(s.admit(scoped, kDigestA, "m", t0));
    ASSERT_TRUE(s.finish(scoped, ipc::Response::ok(scoped, 1), t0));
    ASSERT_TRUE(s.maintain(later));

    auto repeat = s.cached("legacy-op", kDigestA).value();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat->error,
              "operation complete; full result not retained; not replayed; query operation_status for outcome metadata");
    auto status = s.status("legacy-op", later).value();
    EXPECT_FALSE(status["result_available"].get<bool>());
    EXPECT_EQ(status["outcome"]["reply_error"], true);

    // A time-scoped row goes once its id can no longer be admitted and its reply window is over.
    EXPECT_EQ(s.status(scoped, later).value()["state"], "expired");
    EXPECT_EQ(s.admit(scoped, kDigestA, "m", later).error().message,
              "operation ID admission window expired; not replayed");
    EXPECT_EQ(s.health().value()["records"], 1);
}

TEST(OperationStore, CancelBeforeDispatchBlocksAdmission) {
    StoreWorld w;
    auto s = w.open();
    const auto id = id_at(now(), "never-sent");
    ASSERT_TRUE(s.cancel(id, now()));
    EXPECT_EQ(s.admit(id, kDigestA, "m", now()).error().message, "operation cancelled before dispatch");
    auto status = s.status(id, now()).value();
    EXPECT_EQ(status["state"], "cancelled");
    EXPECT_FALSE(status["replay_allowed"].get<bool>());
    EXPECT_EQ(s.health().value()["pre_cancellations"], 1);
    // A cancel of an admitted operation marks its row.
    const auto other = id_at(now(), "y");
    ASSERT_TRUE(s.admit(other, kDigestA, "m", now()));
    ASSERT_TRUE(s.cancel(other, now()));
    EXPECT_TRUE(s.status(other, now()).value()["cancellation_requested"].get<bool>());
}

TEST(OperationStore, IdShapesAndWindows) {
    struct Case {
        std::string id;
        std::optional<int64_t> issued;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"plain-legacy-id", std::nullopt, ""},
        {"OP1:5:x", std::nullopt, ""},
        {"op1:5:a.b_c-9", 5, ""},
        {"op1:0:x", std::nullopt, "invalid operation issue time"},
        {"op1:-5:x", std::nullopt, "invalid operation issue time"},
        {"op1:abc:x", std::nullopt, "invalid operation issue time"},
        {"op1:+5:x", std::nullopt, "malformed time-scoped operation ID"},
        {"op1:05:x", std::nullopt, "malformed time-scoped operation ID"},
        {"op1:5:", std::nullopt, "malformed time-scoped operation ID"},
        {"op1:5:" + std::string(129, 'a'), std::nullopt, "malformed time-scoped operation ID"},
        {"op1:5:a b", std::nullopt, "malformed time-scoped operation ID"},
        {"op1:5", std::nullopt, "malformed time-scoped operation ID"},
        {"", std::nullopt, "invalid operation ID"},
    };
    for (const auto& c : cases) {
        auto got = issued(c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.id << ": " << got.error().message;
            EXPECT_EQ(*got, c.issued) << c.id;
        } else {
            ASSERT_FALSE(got) << c.id;
            EXPECT_EQ(got.error().message, c.error) << c.id;
        }
    }

    StoreWorld w;
    auto s = w.open();
    const int64_t t = now();
    ASSERT_TRUE(s.preflight(id_at(t), kDigestA, t));
    const int64_t c = effective_clock(s.connection(), 0).value();
    EXPECT_TRUE(validate_fresh(s.connection(), id_at(c + 60000), c));
    EXPECT_EQ(validate_fresh(s.connection(), id_at(c + 60001), c).error().message,
              "operation ID is ahead of the service clock");
    EXPECT_EQ(validate_fresh(s.connection(), id_at(c - 300000), c).error().message,
              "operation ID admission window expired; not replayed");
    // The capitalised prefix is a legacy id to the parser but the trigger still wants an issue time.
    EXPECT_EQ(s.admit("OP1:5:x", kDigestA, "m", t).error().message,
              "time-scoped operation requires a retention-aware service");
    EXPECT_EQ(s.status(id_at(t - 400000), t).value()["state"], "expired");
    EXPECT_EQ(s.status(id_at(t - 1000), t).error().message, "unknown operation ID");
}

TEST(OperationStore, TriggersGuardTheClockIdentityAndReplayProtection) {
    StoreWorld w;
    auto s = w.open();
    const auto id = id_at(now());
    ASSERT_TRUE(s.admit(id, kDigestA, "m", now()));
    auto& conn = s.connection();
    EXPECT_EQ(conn.execute("UPDATE node_operation_meta SET value = 0 WHERE key = 'clock_ms'").error().message,
              "operation clock cannot move backwards");
    EXPECT_EQ(conn.execute("UPDATE node_operations SET machine_id = 'other'").error().message,
              "operation identity is immutable");
    EXPECT_EQ(conn.execute("DELETE FROM node_operations").error().message,
              "operation replay protection cannot be removed yet");
    EXPECT_EQ(conn.execute("INSERT INTO node_operations (id, digest, state, started_ms) VALUES ('op1:1:z', x'00',"
                           " 'running', 1)")
                  .error()
                  .message,
              "time-scoped operation requires a retention-aware service");
}

TEST(OperationStore, ReopenMarksInterruptedOperationsUncertain) {
    StoreWorld w;
    const auto id = id_at(now());
    {
        auto s = w.open();
        ASSERT_TRUE(s.admit(id, kDigestA, "m", now()));
        EXPECT_EQ(s.health().value()["reserved_bytes"], 12582912);
    }
    auto s = w.open();
    auto status = s.status(id, now()).value();
    EXPECT_EQ(status["state"], "uncertain");
    EXPECT_EQ(status["outcome"].dump(), R"({"reply_error":true})");
    EXPECT_EQ(s.health().value()["reserved_bytes"], 0);
    EXPECT_EQ(s.finish(id, ipc::Response::ok(id, 1), now()).error().message,
              "operation completion lost its admission record");
    auto repeat = s.cached(id, kDigestA).value();
    ASSERT_TRUE(repeat);
    EXPECT_NE(repeat->error->find("operation uncertain"), std::string::npos);
}

TEST(OperationStore, ReplyBudgetEvictsOldestRepliesAndRefusesOversizedOnes) {
    StoreWorld w;
    StoreLimits limits;
    limits.response_reserve = 100;
    limits.response_budget = 250;
    limits.min_free_bytes = 0;
    auto s = w.open(limits);
    const int64_t t = now();
    for (const char* suffix : {"a", "b"}) {
        const auto id = id_at(t, suffix);
        ASSERT_TRUE(s.admit(id, kDigestA, "m", t));
        ASSERT_TRUE(s.finish(id, ipc::Response::ok(id, std::string(20, 'r')), t));
    }
    // Two stored replies (~70 bytes each) plus one more reservation exceed 250: the oldest go.
    ASSERT_TRUE(s.admit(id_at(t, "c"), kDigestA, "m", t));
    EXPECT_LT(s.health().value()["response_bytes"].get<int64_t>(), 140);
    EXPECT_EQ(s.finish(id_at(t, "c"), ipc::Response::ok(id_at(t, "c"), std::string(200, 'r')), t).error().message,
              "operation reply exceeds reserved storage; outcome is uncertain");
    // With every reservation held by running operations nothing can be freed.
    ASSERT_TRUE(s.admit(id_at(t, "d"), kDigestA, "m", t));
    EXPECT_EQ(s.admit(id_at(t, "e"), kDigestA, "m", t).error().message,
              "operation response capacity exhausted; not accepted");
    EXPECT_EQ(Store::with_limits(w.db, StoreLimits{.response_budget = 1, .response_reserve = 2}).error().message,
              "invalid operation storage limits");
}

TEST(OperationStore, OlderLayoutIsBackedUpOnceAndMigrated) {
    StoreWorld w;
    {
        auto conn = sql::Connection::open(w.db.string(), sql::OpenMode::ReadWriteCreate).value();
        ASSERT_TRUE(conn.exec(
            "CREATE TABLE node_operations (id TEXT PRIMARY KEY, digest BLOB NOT NULL, state TEXT NOT NULL,"
            " response TEXT, started_ms INTEGER NOT NULL);"
            "CREATE TABLE node_cancellations (id TEXT PRIMARY KEY, cancelled_ms INTEGER NOT NULL);"
            "INSERT INTO node_operations VALUES ('old-1', x'01', 'running', NULL, 5),"
            " ('old-2', x'02', 'complete', '{\"version\":1,\"id\":\"old-2\",\"result\":1,\"error\":null}', 6);"));
    }
    // A stale staging file from an interrupted backup is kept aside, never overwritten.
    const auto staging = w.tmp.path() / kBackupStagingName;
    { std::ofstream(staging) << "half"; }
    ::chmod(staging.c_str(), 0600);

    auto s = w.open();
    EXPECT_TRUE(std::filesystem::exists(w.tmp.path() / kBackupName));
    EXPECT_TRUE(std::filesystem::exists(w.tmp.path() / kInterruptedBackupName));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(s.status("old-1", now()).value()["state"], "uncertain");
    EXPECT_EQ(s.connection().query_int("SELECT records FROM node_operation_usage WHERE scope = 'machine:<legacy>'")
                  .value()
                  .value_or(-1),
              2);
    auto replay = s.cached("old-2", std::string("\x02", 1)).value();
    ASSERT_TRUE(replay && replay->result);
    EXPECT_EQ(replay->result->dump(), "1");
    EXPECT_EQ(s.health().value()["legacy_records"], 2);

    // A symbolic link where the staging file would go stops a migration.
    StoreWorld other;
    {
        auto conn = sql::Connection::open(other.db.string(), sql::OpenMode::ReadWriteCreate).value();
        ASSERT_TRUE(conn.exec("CREATE TABLE node_operations (id TEXT PRIMARY KEY, digest BLOB NOT NULL,"
                              " state TEXT NOT NULL, response TEXT, started_ms INTEGER NOT NULL)"));
    }
    std::filesystem::create_symlink("/etc/passwd", other.tmp.path() / kBackupStagingName);
    EXPECT_EQ(Store::open(other.db).error().message, "unexpected migration staging path; refusing to replace it");
}
