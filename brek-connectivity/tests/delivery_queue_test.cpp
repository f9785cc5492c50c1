#include "delivery/delivery.h"
#include "delivery/sha256.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using brek::delivery::Envelope;
using brek::delivery::ErrorKind;
using brek::delivery::Lease;
using brek::delivery::Receipt;
using brek::delivery::State;
using brek::delivery::Store;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("brek-delivery-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Envelope envelope(std::string message_id, std::string session = "s1", std::string generation = "g1",
                  std::vector<uint8_t> payload = {1, 2, 3}) {
    Envelope e;
    e.workspace = "ws";
    e.source_node = "node-a";
    e.source_session = "sender";
    e.message_id = std::move(message_id);
    e.target_node = "node-b";
    e.target_session = std::move(session);
    e.target_generation = std::move(generation);
    e.kind = "message";
    e.payload = std::move(payload);
    e.expires_at_ms = kNow + kDay;
    return e;
}

std::string hex(const brek::delivery::detail::Digest& d) {
    std::string out;
    char buf[3];
    for (auto b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

class DeliveryQueue : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Store::open(dir.path() / "node.db");
        ASSERT_TRUE(s) << s.error().text();
        store.emplace(std::move(*s));
    }

    Receipt accept(const Envelope& e, int64_t now = kNow) {
        auto r = store->accept(e, now);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(Receipt{});
    }

    std::optional<Lease> lease(std::optional<std::string_view> session = std::nullopt, int64_t now = kNow,
                               std::string_view owner = "worker", int64_t ms = 60000) {
        auto l = store->lease_for_session("node-b", session, owner, now, ms);
        EXPECT_TRUE(l) << l.error().text();
        return l.value_or(std::nullopt);
    }

    State state_of(int64_t id) {
        auto r = store->receipt(id);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->state : State::Pending;
    }

    int64_t count(std::string_view sql) {
        auto n = store->connection().query_int(sql);
        EXPECT_TRUE(n) << n.error().message;
        return n ? n->value_or(-1) : -1;
    }

    template <typename T>
    static std::string err(const brek::delivery::Result<T>& r) {
        return r ? std::string("<success>") : r.error().text();
    }

    TempDir dir;
    std::optional<Store> store;
};

}  // namespace

// ---- records -------------------------------------------------------------

TEST(DeliveryRecords, Sha256MatchesKnownVectors) {
    using brek::delivery::detail::sha256;
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Lengths around the one- and two-block padding boundary.
    EXPECT_EQ(hex(sha256(std::string(55, 'x'))), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072");
    EXPECT_EQ(hex(sha256(std::string(64, 'x'))), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c");
}

TEST(DeliveryRecords, EnvelopeJsonFormIsExactAndReadsBackInAnyKeyOrder) {
    Envelope e = envelope("m\"1\\");
    e.kind = "k\b\t\n\f\r\x01\x1f\x7f é";
    e.payload = {0, 1, 255};
    e.expires_at_ms = -5;
    auto json = e.to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\"workspace\":\"ws\",\"source_node\":\"node-a\",\"source_session\":\"sender\",\"message_id\":\"m\\\"1\\\\\","
              "\"target_node\":\"node-b\",\"target_session\":\"s1\",\"target_generation\":\"g1\","
              "\"kind\":\"k\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\",\"payload\":[0,1,255],\"expires_at_ms\":-5}");
    auto back = Envelope::from_json(*json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, e);

    Envelope empty = envelope("m2", "s1", "g1", {});
    EXPECT_NE(empty.to_json()->find("\"payload\":[]"), std::string::npos);

    auto reordered = Envelope::from_json(
        R"({"expires_at_ms":7,"payload":[9],"kind":"k","extra":true,"target_generation":"g","target_session":"t",)"
        R"("target_node":"n","message_id":"m","source_session":"ss","source_node":"sn","workspace":"w"})");
    ASSERT_TRUE(reordered) << reordered.error().message;
    EXPECT_EQ(reordered->payload, std::vector<uint8_t>{9});
    EXPECT_EQ(reordered->workspace, "w");

    for (const char* bad : {R"({"workspace":"w"})", "[1]", "not json",
                            R"({"workspace":"w","source_node":"a","source_session":"a","message_id":"a","target_node":"a",)"
                            R"("target_session":"a","target_generation":"a","kind":"a","payload":[256],"expires_at_ms":1})",
                            R"({"workspace":"w","source_node":"a","source_session":"a","message_id":"a","target_node":"a",)"
                            R"("target_session":"a","target_generation":"a","kind":"a","payload":[1],"expires_at_ms":1.5})"}) {
        EXPECT_FALSE(Envelope::from_json(bad)) << bad;
    }
}

TEST(DeliveryRecords, ReceiptJsonRoundTripsAndStatesParseStrictly) {
    Receipt r{42, State::AbandonedUncertain, 3, std::nullopt};
    EXPECT_EQ(r.to_json(), R"({"id":42,"state":"abandoned_uncertain","attempts":3,"last_error":null})");
    EXPECT_EQ(Receipt::from_json(r.to_json()).value(), r);
    r.last_error = "bad \"thing\"";
    EXPECT_EQ(Receipt::from_json(r.to_json()).value(), r);

    for (auto s : {State::Pending, State::Leased, State::Dispatching, State::Submitted, State::Acknowledged,
                   State::Uncertain, State::AbandonedUncertain, State::Failed, State::Cancelled}) {
        EXPECT_EQ(brek::delivery::parse_state(brek::delivery::spelling(s)).value(), s);
    }
    EXPECT_FALSE(brek::delivery::parse_state("Pending"));
    EXPECT_FALSE(brek::delivery::parse_state("done"));
}

// ---- opening and schema ---------------------------------------------------

TEST_F(DeliveryQueue, OpeningCreatesSchemaOnceAndKeepsIdentity) {
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('connectivity_jobs_due',"
                    " 'connectivity_jobs_target', 'connectivity_jobs_open', 'connectivity_jobs_submitted')"),
              4);
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_meta"), 2);
    EXPECT_EQ(*store->connection().pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*store->connection().pragma("PRAGMA synchronous"), "2");  // FULL
    auto identity = store->identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 32u);
    EXPECT_EQ(identity->find_first_not_of("0123456789abcdef"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "node.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    store.reset();
    auto again = Store::open(dir.path() / "node.db");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->identity().value(), *identity);
}

// Every schema object and meta row of a database, for before/after comparisons.
std::string dump(const fs::path& path) {
    auto conn = brek::sql::Connection::open(path.string(), brek::sql::OpenMode::ReadOnly).value();
    std::string out;
    auto objects = conn.prepare("SELECT type, name FROM sqlite_master ORDER BY name").value();
    while (objects.step().value()) out += objects.text(0) + ":" + objects.text(1) + ";";
    if (conn.table_exists("connectivity_meta")) {
        auto rows = conn.prepare("SELECT key, value FROM connectivity_meta ORDER BY key").value();
        while (rows.step().value()) out += rows.text(0) + "=" + rows.text(1) + ";";
    }
    return out;
}

TEST_F(DeliveryQueue, RefusesInconsistentSchemasWithoutChangingThem) {
    struct Case {
        const char* setup;
        const char* message;
    };
    const Case cases[] = {
        {"UPDATE connectivity_meta SET value = '2' WHERE key = 'schema_version'", "unsupported delivery schema version"},
        {"UPDATE connectivity_meta SET value = '' WHERE key = 'identity'", "invalid delivery workspace identity"},
        {"DELETE FROM connectivity_meta WHERE key = 'identity'", "delivery schema metadata missing"},
        {"DROP TABLE connectivity_meta", "delivery schema metadata missing"},
    };
    store.reset();
    int n = 0;
    for (const auto& c : cases) {
        const auto path = dir.path() / ("case" + std::to_string(n++) + ".db");
        ASSERT_TRUE(Store::open(path));
        {
            auto conn = brek::sql::Connection::open(path.string(), brek::sql::OpenMode::ReadWrite).value();
            ASSERT_TRUE(conn.exec(c.setup));
        }
        const std::string before = dump(path);
        auto refused = Store::open(path);
        ASSERT_FALSE(refused) << c.setup;
        EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
        EXPECT_EQ(refused.error().text(), c.message);
        EXPECT_EQ(dump(path), before);
    }
}

TEST(DeliveryQueueOpen, InMemoryAndSharedDatabasesWithIndexUpgrade) {
    auto mem = brek::sql::Connection::open_memory();
    ASSERT_TRUE(mem);
    auto store = Store::from_connection(std::move(*mem));
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(*store->connection().pragma("PRAGMA journal_mode"), "memory");
    ASSERT_TRUE(store->accept(envelope("m1"), kNow));

    // A database another component owns, with its own tables and an older
    // queue schema that lacks the partial indexes.
    TempDir dir;
    const auto path = (dir.path() / "sessions.db").string();
    {
        auto conn = brek::sql::Connection::open(path, brek::sql::OpenMode::ReadWriteCreate).value();
        ASSERT_TRUE(conn.exec("CREATE TABLE inbox (id INTEGER PRIMARY KEY, job_id INTEGER)"));
        auto s = Store::from_connection(std::move(conn));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->connection().exec("DROP INDEX connectivity_jobs_open; DROP INDEX connectivity_jobs_submitted"));
    }
    auto conn = brek::sql::Connection::open(path, brek::sql::OpenMode::ReadWrite).value();
    EXPECT_TRUE(brek::delivery::needs_indexes(conn).value());
    auto shared = Store::from_connection(std::move(conn));
    ASSERT_TRUE(shared) << shared.error().text();  // the partial indexes are not part of readiness
    EXPECT_TRUE(brek::delivery::needs_indexes(shared->connection()).value());
    EXPECT_TRUE(brek::delivery::ensure_indexes(shared->connection()).value());
    EXPECT_FALSE(brek::delivery::needs_indexes(shared->connection()).value());
    EXPECT_FALSE(brek::delivery::ensure_indexes(shared->connection()).value());
    EXPECT_TRUE(shared->connection().table_exists("inbox"));

    auto bare = brek::sql::Connection::open_memory().value();
    EXPECT_FALSE(brek::delivery::needs_indexes(bare).value());
}

// ---- acceptance -----------------------------------------------------------

TEST_F(DeliveryQueue, AcceptanceChecksBoundsOfEveryField) {
    struct Case {
        std::function<void(Envelope&)> change;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {[](Envelope& e) { e.kind = ""; }, "delivery identifiers must contain 1..256 bytes"},
        {[](Envelope& e) { e.target_session = std::string(257, 's'); }, "delivery identifiers must contain 1..256 bytes"},
        {[](Envelope& e) { e.workspace = std::string(256, 'w'); }, nullptr},
        {[](Envelope& e) { e.payload.assign(1048576, 7); }, nullptr},
        {[](Envelope& e) { e.payload.assign(1048577, 7); }, "delivery payload exceeds 1 MiB"},
        {[](Envelope& e) { e.kind = "bad \xff utf-8"; }, "invalid envelope"},
        {[](Envelope& e) { e.expires_at_ms = kNow; }, "message already expired"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Envelope e = envelope("case-" + std::to_string(n++));
        c.change(e);
        auto r = store->accept(e, kNow);
        if (c.error) {
            ASSERT_FALSE(r) << n;
            EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
            EXPECT_EQ(r.error().text(), c.error);
        } else {
            EXPECT_TRUE(r) << n << ": " << r.error().text();
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_jobs"), 2);
}

TEST_F(DeliveryQueue, RepeatedEnvelopeIsAnsweredWithItsJobAndConflictsAreRefused) {
    const Envelope e = envelope("m1");
    const Receipt first = accept(e);
    EXPECT_EQ(first.state, State::Pending);
    EXPECT_EQ(first.attempts, 0);

    auto l = lease();
    ASSERT_TRUE(l);
    ASSERT_TRUE(store->begin_dispatch(*l, kNow + 1));
    ASSERT_TRUE(store->acknowledge(first.id, "node-b", "s1", "g1", kNow + 2));

    // A repeat after the message expired still gets its receipt, showing where the job is now.
    const Receipt again = accept(e, e.expires_at_ms + 10);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.state, State::Acknowledged);
    EXPECT_EQ(again.attempts, 1);
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_jobs"), 1);

    Envelope other = e;
    other.payload = {9};
    auto conflict = store->accept(other, kNow);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, ErrorKind::ConflictingMessageId);
    EXPECT_EQ(conflict.error().text(), "message ID already belongs to a different request");
    EXPECT_EQ(store->existing("ws", "node-a", "sender", "m1").value(), e);
    EXPECT_EQ(store->existing("ws", "node-a", "sender", "nope").value(), std::nullopt);

    // The stored text and digest are the envelope's exact JSON form and its SHA-256.
    auto stmt = store->connection().prepare("SELECT envelope, digest FROM connectivity_jobs").value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.text(0), *e.to_json());
    const auto digest = brek::delivery::detail::sha256(*e.to_json());
    EXPECT_EQ(stmt.blob(1), std::vector<uint8_t>(digest.begin(), digest.end()));
}

TEST_F(DeliveryQueue, AcceptWithStepSharesTheTransaction) {
    ASSERT_TRUE(store->connection().exec("CREATE TABLE inbox (job_id INTEGER)"));
    auto record = [](brek::sql::Connection& c, const Receipt& r) -> brek::Result<std::string> {
        BREK_TRY(c.execute("INSERT INTO inbox (job_id) VALUES (?1)", r.id));
        return std::string("row for ") + std::to_string(r.id);
    };
    auto ok = store->accept_with(envelope("m1"), kNow, record);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->second, "row for " + std::to_string(ok->first.id));
    ASSERT_TRUE(store->accept_with(envelope("m1"), kNow, record));  // the step runs for a repeat too
    EXPECT_EQ(count("SELECT count(*) FROM inbox"), 2);

    auto failing = store->accept_with(envelope("m2"), kNow, [](brek::sql::Connection& c, const Receipt&) -> brek::Result<void> {
        BREK_TRY(c.execute("INSERT INTO inbox (job_id) VALUES (0)"));
        return brek::fail("inbox is gone");
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind, ErrorKind::Storage);
    EXPECT_EQ(failing.error().text(), "delivery storage: inbox is gone");
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_jobs"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM inbox"), 2);
}

TEST_F(DeliveryQueue, QueueIsBoundedByOpenJobs) {
    // Fill the queue directly: ten thousand fsynced acceptances would only slow the test.
    {
        auto tx = brek::sql::Transaction::immediate(store->connection()).value();
        auto stmt = store->connection()
                        .prepare("INSERT INTO connectivity_jobs (workspace, source_node, source_session, message_id,"
                                 " target_node, target_session, target_generation, envelope, digest, next_attempt_ms,"
                                 " created_at_ms, updated_at_ms, expires_at_ms)"
                                 " VALUES ('ws', 'n', 's', ?1, 'node-b', ?1, 'g', '{}', x'00', ?2, ?2, ?2, ?3)")
                        .value();
        for (int i = 0; i < 9999; ++i) {
            ASSERT_TRUE(stmt.bind_all("fill-" + std::to_string(i), kNow, kNow + kDay));
            ASSERT_TRUE(stmt.run());
            stmt.reset();
        }
        ASSERT_TRUE(tx.commit());
    }
    const Receipt last = accept(envelope("m-last"));  // the 10,000th open job
    auto full = store->accept(envelope("m-over"), kNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::QueueFull);
    EXPECT_EQ(full.error().text(), "delivery queue full; request was not accepted");
    EXPECT_EQ(accept(envelope("m-last")).id, last.id);  // repeats are still answered

    ASSERT_TRUE(store->cancel_before_dispatch(last.id, kNow));
    EXPECT_TRUE(store->accept(envelope("m-over"), kNow));
}

TEST_F(DeliveryQueue, ReadsAndIds) {
    auto missing = store->receipt(999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Storage);
    EXPECT_FALSE(brek::delivery::receipt(store->connection(), 999));

    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        auto id = store->new_message_id();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->size(), 32u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(*id);
    }
    EXPECT_EQ(ids.size(), 20u);

    const Receipt r = accept(envelope("m1"));
    ASSERT_TRUE(store->connection().execute("UPDATE connectivity_jobs SET envelope = 'garbage'"));
    auto corrupt = store->existing("ws", "node-a", "sender", "m1");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().text(), "stored envelope corrupt");
    // A corrupt job stays pending and keeps failing the lease until it expires.
    auto l = store->lease_next("node-b", "worker", kNow, 1000);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "stored envelope corrupt");
    EXPECT_EQ(state_of(r.id), State::Pending);
    EXPECT_EQ(store->receipt(r.id)->attempts, 0);

    ASSERT_TRUE(store->connection().execute("UPDATE connectivity_jobs SET state = 'Pending'"));
    auto unknown = store->receipt(r.id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::Storage);
}

// ---- leasing and transitions ----------------------------------------------

TEST_F(DeliveryQueue, LeaseArgumentsAreBounded) {
    accept(envelope("m1"));
    for (auto [owner, ms] : std::vector<std::pair<std::string, int64_t>>{
             {"", 1000}, {std::string(257, 'o'), 1000}, {"w", 0}, {"w", 60001}, {"w", -1}}) {
        auto l = store->lease_next("node-b", owner, kNow, ms);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().text(), "invalid lease owner or duration");
    }
    auto l = store->lease_next("node-b", std::string(256, 'o'), kNow, 60000);
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_TRUE(*l);
    EXPECT_EQ((*l)->lease_until_ms, kNow + 60000);
}

TEST_F(DeliveryQueue, LeaseClockOverflowIsRefused) {
    Envelope e = envelope("m1");
    e.expires_at_ms = INT64_MAX;
    accept(e);
    auto l = store->lease_next("node-b", "w", INT64_MAX - 10, 60000);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "lease clock overflow");
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_jobs WHERE state = 'pending' AND attempts = 0"), 1);
}

TEST_F(DeliveryQueue, NothingDueLeavesRowsAlone) {
    const Receipt r = accept(envelope("m1"));
    auto none = store->lease_next("node-x", "w", kNow, 1000);  // another node
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store->retry_before_dispatch(*lease(), "busy", kNow, kNow + 500));
    EXPECT_FALSE(lease(std::nullopt, kNow + 499));  // not yet due
    EXPECT_EQ(count("SELECT updated_at_ms FROM connectivity_jobs"), kNow);
    EXPECT_TRUE(lease(std::nullopt, kNow + 500));
    EXPECT_EQ(store->receipt(r.id)->attempts, 2);
}

TEST_F(DeliveryQueue, ConversationsAreLeasedInOrder) {
    // How the first job of a conversation is closed, and whether that lets the next one go.
    struct Case {
        const char* name;
        std::function<void(Store&, const Lease&)> close;
        bool releases;
    };
    const Case cases[] = {
        {"pending again", [](Store& s, const Lease& l) { ASSERT_TRUE(s.retry_before_dispatch(l, "later", kNow, kNow + kDay / 2)); }, false},
        {"leased", [](Store&, const Lease&) {}, false},
        {"dispatching", [](Store& s, const Lease& l) { ASSERT_TRUE(s.begin_dispatch(l, kNow)); }, false},
        {"uncertain",
         [](Store& s, const Lease& l) {
             ASSERT_TRUE(s.begin_dispatch(l, kNow));
             ASSERT_TRUE(s.uncertain(l, "pipe broke", kNow));
         },
         false},
        {"submitted",
         [](Store& s, const Lease& l) {
             ASSERT_TRUE(s.begin_dispatch(l, kNow));
             ASSERT_TRUE(s.submitted(l, kNow));
         },
         true},
        {"acknowledged",
         [](Store& s, const Lease& l) {
             ASSERT_TRUE(s.begin_dispatch(l, kNow));
             ASSERT_TRUE(s.acknowledge(l.receipt.id, "node-b", l.envelope.target_session, "g1", kNow));
         },
         true},
        {"failed", [](Store& s, const Lease& l) { ASSERT_TRUE(s.fail_before_dispatch(l, "no such session", kNow)); }, true},
        {"cancelled", [](Store& s, const Lease& l) { ASSERT_TRUE(s.cancel_before_dispatch(l.receipt.id, kNow)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = std::string("s-") + c.name;
        const Receipt first = accept(envelope(session + "-1", session, "g1"));
        const Receipt second = accept(envelope(session + "-2", session, "g1"));
        const Receipt other_generation = accept(envelope(session + "-3", session, "g2"));

        auto l1 = lease(session);
        ASSERT_TRUE(l1);
        EXPECT_EQ(l1->receipt.id, first.id);
        EXPECT_EQ(l1->receipt.state, State::Leased);
        EXPECT_EQ(l1->receipt.attempts, 1);
        auto l3 = lease(session);  // the second waits; another generation does not
        ASSERT_TRUE(l3);
        EXPECT_EQ(l3->receipt.id, other_generation.id);

        c.close(*store, *l1);
        auto next = lease(session);
        if (c.releases) {
            ASSERT_TRUE(next);
            EXPECT_EQ(next->receipt.id, second.id);
        } else {
            EXPECT_FALSE(next);
        }
    }
}

TEST_F(DeliveryQueue, LeaseNextSpansSessionsOfTheNode) {
    const Receipt a = accept(envelope("m1", "s-a"));
    const Receipt b = accept(envelope("m2", "s-b"));
    auto only_b = lease("s-b");
    ASSERT_TRUE(only_b);
    EXPECT_EQ(only_b->receipt.id, b.id);
    EXPECT_EQ(only_b->envelope, envelope("m2", "s-b"));
    EXPECT_EQ(only_b->owner, "worker");
    auto any = store->lease_next("node-b", "w2", kNow, 1000);
    ASSERT_TRUE(any && *any);
    EXPECT_EQ((*any)->receipt.id, a.id);
    EXPECT_FALSE(lease());
}

TEST_F(DeliveryQueue, LapsedLeasesAreRecoveredAndOldHoldersAreStale) {
    const Receipt r = accept(envelope("m1"));
    auto first = lease(std::nullopt, kNow, "worker", 1000);
    ASSERT_TRUE(first);
    auto late = store->begin_dispatch(*first, kNow + 1000);  // at the lease end
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::StaleLease);
    EXPECT_EQ(late.error().text(), "delivery lease expired or was replaced");

    ASSERT_TRUE(store->recover(kNow + 1000));
    auto back = store->receipt(r.id).value();
    EXPECT_EQ(back.state, State::Pending);
    EXPECT_EQ(back.last_error, "lease expired before dispatch");
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_jobs WHERE lease_owner IS NULL AND lease_until_ms IS NULL"), 1);
    EXPECT_TRUE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow + 1000).value());

    // Leased again under the same owner name: the attempt count tells the holders apart.
    auto second = lease(std::nullopt, kNow + 1000, "worker", 1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->receipt.attempts, 2);
    EXPECT_EQ(second->receipt.last_error, "lease expired before dispatch");
    EXPECT_EQ(store->begin_dispatch(*first, kNow + 1001).error().kind, ErrorKind::StaleLease);
    EXPECT_EQ(store->fail_before_dispatch(*first, "x", kNow + 1001).error().kind, ErrorKind::StaleLease);
    ASSERT_TRUE(store->begin_dispatch(*second, kNow + 1001));
    EXPECT_EQ(store->receipt(r.id)->last_error, std::nullopt);

    // Once dispatch began, a lapse means the message may have arrived.
    ASSERT_TRUE(store->recover(kNow + 2000));
    auto unsure = store->receipt(r.id).value();
    EXPECT_EQ(unsure.state, State::Uncertain);
    EXPECT_EQ(unsure.last_error, "worker disappeared after dispatch began");
    EXPECT_FALSE(lease(std::nullopt, kNow + 5000));
    EXPECT_FALSE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow + 5000).value());

    ASSERT_TRUE(store->retry_uncertain(r.id, "  checked the transcript  ", kNow + 6000));
    auto retried = store->receipt(r.id).value();
    EXPECT_EQ(retried.state, State::Pending);
    EXPECT_EQ(retried.last_error, "  checked the transcript  ");
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_resolutions WHERE actor = 'brek' AND job_id = " + std::to_string(r.id)), 1);
    auto third = lease(std::nullopt, kNow + 6000);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->receipt.attempts, 3);
}

TEST_F(DeliveryQueue, ExpiredPendingJobsFailAndReleaseTheirConversation) {
    Envelope short_lived = envelope("m1");
    short_lived.expires_at_ms = kNow + 100;
    const Receipt a = accept(short_lived);
    const Receipt b = accept(envelope("m2"));
    auto l = lease(std::nullopt, kNow, "worker", 500);  // outlives the message
    ASSERT_TRUE(l);
    EXPECT_FALSE(lease(std::nullopt, kNow + 10));
    // Lease and life both ran out: back to pending and failed in one pass.
    auto next = lease(std::nullopt, kNow + 500);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->receipt.id, b.id);
    auto failed = store->receipt(a.id).value();
    EXPECT_EQ(failed.state, State::Failed);
    EXPECT_EQ(failed.last_error, "message expired");
}

TEST_F(DeliveryQueue, AcknowledgementOvertakesTheWorker) {
    const Receipt r = accept(envelope("m1"));
    auto l = lease();
    ASSERT_TRUE(l);
    ASSERT_TRUE(store->begin_dispatch(*l, kNow));
    ASSERT_TRUE(store->acknowledge(r.id, "node-b", "s1", "g1", kNow + 1));

    bool step_ran = false;
    EXPECT_TRUE(store->submitted_with(*l, kNow + 2, [&](brek::sql::Connection&) -> brek::Result<void> {
        step_ran = true;
        return {};
    }));
    EXPECT_FALSE(step_ran);
    EXPECT_TRUE(store->submitted(*l, kNow + 2));
    EXPECT_TRUE(store->uncertain(*l, "late", kNow + 2));
    EXPECT_EQ(state_of(r.id), State::Acknowledged);
    EXPECT_EQ(store->fail_before_dispatch(*l, "x", kNow + 2).error().kind, ErrorKind::StaleLease);
}

TEST_F(DeliveryQueue, AcknowledgementMustMatchTargetAndState) {
    const Receipt r = accept(envelope("m1"));
    const std::string mismatch = "acknowledgement does not match the target or delivery state";
    EXPECT_EQ(err(store->acknowledge(r.id, "node-b", "s1", "g1", kNow)), mismatch);  // still pending
    auto l = lease();
    ASSERT_TRUE(l);
    ASSERT_TRUE(store->begin_dispatch(*l, kNow));
    ASSERT_TRUE(store->submitted(*l, kNow));
    EXPECT_EQ(err(store->acknowledge(r.id, "node-b", "s1", "g2", kNow)), mismatch);
    EXPECT_EQ(err(store->acknowledge(r.id, "node-b", "s2", "g1", kNow)), mismatch);
    EXPECT_EQ(err(store->acknowledge(r.id, "node-c", "s1", "g1", kNow)), mismatch);
    EXPECT_EQ(err(store->acknowledge(r.id + 1, "node-b", "s1", "g1", kNow)), mismatch);
    ASSERT_TRUE(store->acknowledge(r.id, "node-b", "s1", "g1", kNow + 5));
    ASSERT_TRUE(store->acknowledge(r.id, "node-b", "s1", "g1", kNow + 9));
    EXPECT_EQ(count("SELECT updated_at_ms FROM connectivity_jobs"), kNow + 9);
}

TEST_F(DeliveryQueue, CallerStepsRollBackWithTheJob) {
    ASSERT_TRUE(store->connection().exec("CREATE TABLE inbox (job_id INTEGER, status TEXT)"));
    const Receipt r = accept(envelope("m1"));
    auto l = lease();
    ASSERT_TRUE(l);
    ASSERT_TRUE(store->begin_dispatch(*l, kNow));
    auto boom = [](brek::sql::Connection& c) -> brek::Result<void> {
        BREK_TRY(c.execute("INSERT INTO inbox VALUES (1, 'touched')"));
        return brek::fail("inbox row locked");
    };
    auto failed = store->submitted_with(*l, kNow, boom);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "delivery storage: inbox row locked");
    EXPECT_EQ(state_of(r.id), State::Dispatching);

    auto mark = [](const char* status) {
        return [status](brek::sql::Connection& c) -> brek::Result<void> {
            BREK_TRY(c.execute("INSERT INTO inbox VALUES (1, ?1)", status));
            return {};
        };
    };
    ASSERT_TRUE(store->submitted_with(*l, kNow, mark("delivered")));
    EXPECT_EQ(state_of(r.id), State::Submitted);
    EXPECT_FALSE(store->acknowledge_with(r.id, "node-b", "s1", "g1", kNow, boom));
    EXPECT_EQ(state_of(r.id), State::Submitted);
    ASSERT_TRUE(store->acknowledge_with(r.id, "node-b", "s1", "g1", kNow, mark("read")));
    EXPECT_EQ(state_of(r.id), State::Acknowledged);
    EXPECT_EQ(count("SELECT count(*) FROM inbox"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM inbox WHERE status = 'touched'"), 0);
}

TEST_F(DeliveryQueue, RetryAndCancelBeforeDispatch) {
    const Receipt r = accept(envelope("m1"));
    auto l = lease();
    ASSERT_TRUE(l);
    EXPECT_EQ(err(store->retry_before_dispatch(*l, "busy", kNow, kNow - 1)), "retry time is in the past");
    ASSERT_TRUE(store->retry_before_dispatch(*l, "busy", kNow, kNow));
    EXPECT_EQ(store->receipt(r.id)->last_error, "busy");
    EXPECT_EQ(store->retry_before_dispatch(*l, "busy", kNow, kNow).error().kind, ErrorKind::StaleLease);
    auto again = lease();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->receipt.attempts, 2);  // counts leases, not retries

    // Cancelling a leased job makes its holder stale; cancelling twice is fine.
    ASSERT_TRUE(store->cancel_before_dispatch(r.id, kNow));
    ASSERT_TRUE(store->cancel_before_dispatch(r.id, kNow));
    EXPECT_EQ(store->begin_dispatch(*again, kNow).error().kind, ErrorKind::StaleLease);

    const std::string dispatched = "operation already dispatched; cancellation cannot be guaranteed";
    const Receipt d = accept(envelope("m2", "s2"));
    auto ld = lease("s2");
    ASSERT_TRUE(ld);
    ASSERT_TRUE(store->begin_dispatch(*ld, kNow));
    EXPECT_EQ(err(store->cancel_before_dispatch(d.id, kNow)), dispatched);
    ASSERT_TRUE(store->submitted(*ld, kNow));
    EXPECT_EQ(err(store->cancel_before_dispatch(d.id, kNow)), dispatched);
    EXPECT_EQ(err(store->cancel_before_dispatch(12345, kNow)), dispatched);
}

TEST_F(DeliveryQueue, UncertainDeliveriesAreSettledWithBoundedReasons) {
    auto make_uncertain = [&](const std::string& id) {
        const Receipt r = accept(envelope(id, "s-" + id));
        auto l = lease("s-" + id);
        EXPECT_TRUE(l && store->begin_dispatch(*l, kNow) && store->uncertain(*l, "pane vanished", kNow));
        return r.id;
    };
    const int64_t job = make_uncertain("m1");
    EXPECT_EQ(store->receipt(job)->last_error, "pane vanished");
    for (const std::string& bad : {std::string("   "), std::string(""), std::string(1025, 'r')}) {
        EXPECT_EQ(err(store->retry_uncertain(job, bad, kNow)), "a bounded retry reason is required");
        EXPECT_EQ(err(store->submit_uncertain(job, bad, kNow)), "a bounded reason is required");
        EXPECT_EQ(err(store->abandon_uncertain(job, "user", bad, kNow)), "actor and a bounded resolution reason are required");
    }
    EXPECT_EQ(err(store->abandon_uncertain(job, "", "why", kNow)), "actor and a bounded resolution reason are required");
    EXPECT_TRUE(store->submit_uncertain(job, std::string(1024, 'r'), kNow));
    EXPECT_EQ(store->receipt(job)->state, State::Submitted);
    EXPECT_EQ(store->receipt(job)->last_error, std::nullopt);

    EXPECT_EQ(err(store->abandon_uncertain(job, "user", "give up", kNow)), "only uncertain deliveries can be abandoned");
    EXPECT_EQ(err(store->retry_uncertain(job, "again", kNow)), "only uncertain deliveries can be retried");
    EXPECT_EQ(err(store->submit_uncertain(job, "again", kNow)), "only uncertain deliveries can be submitted this way");
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_resolutions"), 1);

    const int64_t abandoned = make_uncertain("m2");
    ASSERT_TRUE(store->abandon_uncertain(abandoned, "alice", "not worth it", kNow + 3));
    auto r = store->receipt(abandoned).value();
    EXPECT_EQ(r.state, State::AbandonedUncertain);
    EXPECT_EQ(r.last_error, "pane vanished");  // kept
    EXPECT_EQ(count("SELECT count(*) FROM connectivity_resolutions WHERE actor = 'alice' AND reason = 'not worth it'"
                    " AND resolved_at_ms = " + std::to_string(kNow + 3)),
              1);
    ASSERT_TRUE(store->acknowledge(abandoned, "node-b", "s-m2", "g1", kNow + 4));  // a late confirmation still lands
    EXPECT_EQ(store->receipt(abandoned)->state, State::Acknowledged);
}

TEST_F(DeliveryQueue, HasDueSeesPendingAndLapsedWork) {
    EXPECT_FALSE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow).value());
    accept(envelope("m1"));
    EXPECT_TRUE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow).value());
    EXPECT_FALSE(brek::delivery::has_due(store->connection(), "node-b", "s2", kNow).value());
    auto l = lease(std::nullopt, kNow, "worker", 100);
    ASSERT_TRUE(l);
    EXPECT_FALSE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow + 99).value());
    EXPECT_TRUE(brek::delivery::has_due(store->connection(), "node-b", "s1", kNow + 100).value());
}

TEST_F(DeliveryQueue, ConcurrentWorkersNeverShareAJob) {
    constexpr int kJobs = 40;
    for (int i = 0; i < kJobs; ++i) accept(envelope("m" + std::to_string(i), "s" + std::to_string(i)));
    store.reset();

    std::mutex mu;
    std::multiset<int64_t> leased;
    std::vector<std::thread> workers;
    std::atomic<int> errors{0};
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            auto s = Store::open(dir.path() / "node.db");
            if (!s) {
                ++errors;
                return;
            }
            for (;;) {
                auto l = s->lease_next("node-b", "worker-" + std::to_string(w), kNow, 60000);
                if (!l) {
                    ++errors;
                    return;
                }
                if (!*l) return;
                std::lock_guard lock(mu);
                leased.insert((*l)->receipt.id);
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(leased.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(std::set<int64_t>(leased.begin(), leased.end()).size(), static_cast<size_t>(kJobs));
}

// ---- crash safety ---------------------------------------------------------

namespace {

// The child: accepts, leases and (for every other job) delivers and
// acknowledges in a tight burst, reporting each step on `fd` only after the
// queue has returned from it, until it is killed.
[[noreturn]] void burst(const fs::path& db, int fd) {
    auto store = Store::open(db);
    if (!store) ::_exit(2);
    for (int i = 0;; ++i) {
        const std::string session = "s" + std::to_string(i);
        auto r = store->accept(envelope("m" + std::to_string(i), session), kNow);
        if (!r) ::_exit(3);
        auto report = [&](char what) {
            const std::string line = std::string(1, what) + " " + std::to_string(i) + " " + std::to_string(r->id) + "\n";
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        };
        report('A');
        auto l = store->lease_for_session("node-b", session, "child", kNow, 60000);
        if (!l || !*l) ::_exit(5);
        report('L');
        if (i % 2 == 0) {
            if (!store->begin_dispatch(**l, kNow) || !store->submitted(**l, kNow) ||
                !store->acknowledge(r->id, "node-b", session, "g1", kNow))
                ::_exit(6);
            report('K');
        }
    }
}

}  // namespace

TEST(DeliveryQueueCrash, KilledWorkerLosesNothing) {
    TempDir dir;
    const auto db = dir.path() / "node.db";
    ASSERT_TRUE(Store::open(db));  // schema exists before the burst starts

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        burst(db, fds[1]);
    }
    ::close(fds[1]);

    std::map<int, int64_t> accepted, leased, acknowledged;  // message number -> job id
    std::string buffer;
    char chunk[4096];
    while (acknowledged.size() < 150) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0) << "the burst ended early";
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::istringstream line(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            char what;
            int i;
            int64_t id;
            line >> what >> i >> id;
            (what == 'A' ? accepted : what == 'L' ? leased : acknowledged)[i] = id;
        }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(fds[0]);

    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->connection().pragma("PRAGMA integrity_check").value(), "ok");
    // At most one acceptance may have committed after its last report.
    const int64_t rows = store->connection().query_int("SELECT count(*) FROM connectivity_jobs").value().value();
    EXPECT_GE(rows, static_cast<int64_t>(accepted.size()));
    EXPECT_LE(rows, static_cast<int64_t>(accepted.size()) + 1);

    for (const auto& [i, id] : acknowledged) {
        auto r = store->accept(envelope("m" + std::to_string(i), "s" + std::to_string(i)), kNow);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->id, id);
        EXPECT_EQ(r->state, State::Acknowledged);
        EXPECT_EQ(store->connection()
                      .query_int("SELECT count(*) FROM connectivity_jobs WHERE message_id = ?1", "m" + std::to_string(i))
                      .value()
                      .value(),
                  1);
    }

    // Leased but unacknowledged jobs come back once their lease lapses (or wait
    // as uncertain if the child had begun handing them over).
    ASSERT_TRUE(store->recover(kNow + 60000));
    std::vector<int> returned;
    for (const auto& [i, id] : leased) {
        if (acknowledged.contains(i)) continue;
        const State s = store->receipt(id)->state;
        if (i % 2 == 1) {
            EXPECT_EQ(s, State::Pending) << i;
            returned.push_back(i);
        } else {
            EXPECT_TRUE(s == State::Uncertain || s == State::Pending || s == State::Acknowledged) << i;
        }
    }
    ASSERT_FALSE(returned.empty());
    for (int i : returned) {
        auto l = store->lease_for_session("node-b", "s" + std::to_string(i), "parent", kNow + 60000, 60000);
        ASSERT_TRUE(l && *l) << i;
        EXPECT_EQ((*l)->receipt.id, leased[i]);
        EXPECT_EQ((*l)->receipt.attempts, 2);
    }
    // Accepted jobs that were never leased are still waiting.
    for (const auto& [i, id] : accepted) {
        if (!leased.contains(i)) {
            EXPECT_EQ(store->receipt(id)->state, State::Pending) << i;
        }
    }
}
