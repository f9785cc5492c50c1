#include "machine/machine.h"

#include "base/paths.h"
#include "central_stream/schema.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using namespace brek;

namespace {

// A private HOME and data folder per test, so config.json and sessions.db are
// the test's own.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        machine::set_remote_home_lookup(nullptr);
    }
    void TearDown() override { machine::set_remote_home_lookup(nullptr); }

    void write_config(const std::string& text) {
        auto dir = paths::app_support_dir();
        ASSERT_TRUE(dir);
        std::ofstream(*dir / "config.json") << text;
    }

    // sessions.db with the central-stream tables, made without the registry's
    // schema step so no warming thread runs beside the test.
    sql::Connection make_db() {
        auto conn = session_log::memory_db();
        EXPECT_TRUE(conn);
        EXPECT_TRUE(central_stream::create_tables(*conn));
        return std::move(*conn);
    }

    std::string dump_machines(sql::Connection& conn) {
        auto stmt = conn.prepare(
            "SELECT id, label, kind, host, ssh_user, port, identity_file, home_path, created_at FROM cs_machines "
            "ORDER BY id");
        EXPECT_TRUE(stmt);
        std::string out;
        while (*stmt->step()) {
            for (int c = 0; c < 9; ++c) out += (stmt->is_null(c) ? "NULL" : stmt->text(c)) + "|";
            out += "\n";
        }
        return out;
    }

    brek::testing::TempHome m_home;  // first: outlives the connections below
    fs::path m_root;
};

struct Lookup {
    std::mutex mutex;
    std::map<std::string, std::string> answers;
    std::map<std::string, int> calls;

    machine::RemoteHomeLookup fn() {
        return [this](const machine::MachineId& id) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            ++calls[id.str()];
            auto it = answers.find(id.str());
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
    int count(const std::string& id) {
        std::lock_guard lock(mutex);
        return calls[id];
    }
};

}  // namespace

TEST(MachineNames, LocalNamesAndTrimming) {
    struct Case {
        const char* name;
        const char* id;
        bool local;
    };
    const Case cases[] = {
        {"  host  ", "local", true},
        {"", "local", true},
        {"local", "local", true},
        {"\t\n", "local", true},
        {" Studio ", "Studio", false},
        {"Local", "Local", false},
        {"HOST", "HOST", false},
        {"\u00a0Studio\u3000", "Studio", false},    // no-break and ideographic spaces
        {"\u2003host\u202f", "local", true},        // em space, narrow no-break space
        {"Mac\u00a0mini", "Mac\u00a0mini", false},  // inner white space stays
        {"caf\u00e9", "caf\u00e9", false},          // a letter ending in a byte above 0x80 is not trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(machine::machine_id_new(c.name), c.id);
        EXPECT_EQ(machine::is_local(c.name), c.local);
        EXPECT_EQ(machine::is_remote(c.name), !c.local);
        EXPECT_EQ(machine::MachineId::from_name(c.name).str(), c.id);
    }
    EXPECT_EQ(machine::MachineId::from_name(" host "), machine::MachineId::local());
}

TEST(MachineNames, PeerAmongConfigured) {
    const std::vector<std::string> laptop = {"laptop"};
    EXPECT_TRUE(machine::is_peer_among("studio", laptop));
    EXPECT_TRUE(machine::is_peer_among(" studio ", laptop));
    EXPECT_FALSE(machine::is_peer_among("laptop ", laptop));
    EXPECT_FALSE(machine::is_peer_among("studio", {}));
    EXPECT_FALSE(machine::is_peer_among("local", laptop));
    EXPECT_FALSE(machine::is_peer_among(" host", laptop));
    EXPECT_FALSE(machine::is_peer_among("", laptop));
    // Entries are compared as configured, untrimmed.
    EXPECT_TRUE(machine::is_peer_among("laptop", {" laptop"}));
}

TEST(MachineNames, RouteHostsSkipThePrimaryEmptiesAndRepeats) {
    auto record = nlohmann::json::parse(R"({"host":"Box.lan","alternateHosts":[" box.lan ","10.0.0.5","10.0.0.5","",7],
                                            "transports":[{"host":"BOX-TS"},{"kind":"x"}]})");
    EXPECT_EQ(machine::configured_route_hosts(record), (std::vector<std::string>{"10.0.0.5", "BOX-TS"}));
    EXPECT_TRUE(machine::configured_route_hosts(nlohmann::json::array()).empty());
}

TEST_F(MachineTest, ConfiguredIdsKeepFileOrderAndTrimOnly) {
    EXPECT_TRUE(machine::configured_ids().empty());  // no file
    write_config(R"({"machines": [{"id": " studio "}, {"id": "local"}, {"label": "no id"}, {"id": 7},
                                  {"id": ""}, {"id": "studio"}]})");
    EXPECT_EQ(machine::configured_ids(), (std::vector<std::string>{"studio", "local", "", "studio"}));
    EXPECT_TRUE(machine::is_peer("mini"));
    EXPECT_FALSE(machine::is_peer("studio"));

    write_config("{not json");
    EXPECT_TRUE(machine::configured_ids().empty());
    write_config(R"({"machines": {"id": "x"}})");
    EXPECT_TRUE(machine::configured_ids().empty());
}

TEST_F(MachineTest, SeedWritesConfiguredMachinesAndClearsRemovedKeys) {
    auto conn = make_db();
    write_config(R"({"machines": [
        {"id": " studio ", "label": "Studio", "host": "studio.lan", "user": "me", "port": 2222,
         "identityFile": "~/.ssh/id_studio"},
        {"id": "box", "port": -1},
        {"id": "tower", "port": "22", "host": 5},
        {"label": "skipped: no id"},
        {"id": "host", "label": "Here", "host": "localhost"}
    ]})");
    auto n = machine::seed_machines_from_config(conn);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);

    struct Row {
        const char* id;
        const char* label;
        const char* kind;
        const char* host;
        const char* user;
        std::optional<int64_t> port;
        const char* identity;
    };
    const Row expected[] = {
        {"box", "box", "ssh", nullptr, nullptr, std::nullopt, nullptr},
        {"local", "Here", "local", "localhost", nullptr, std::nullopt, nullptr},
        {"studio", "Studio", "ssh", "studio.lan", "me", 2222, "~/.ssh/id_studio"},
        {"tower", "tower", "ssh", nullptr, nullptr, std::nullopt, nullptr},
    };
    auto stmt =
        conn.prepare("SELECT id, label, kind, host, ssh_user, port, identity_file FROM cs_machines ORDER BY id");
    ASSERT_TRUE(stmt);
    for (const auto& want : expected) {
        ASSERT_TRUE(*stmt->step());
        SCOPED_TRACE(want.id);
        EXPECT_EQ(stmt->text(0), want.id);
        EXPECT_EQ(stmt->text(1), want.label);
        EXPECT_EQ(stmt->text(2), want.kind);
        EXPECT_EQ(stmt->text_opt(3), want.host ? std::optional<std::string>(want.host) : std::nullopt);
        EXPECT_EQ(stmt->text_opt(4), want.user ? std::optional<std::string>(want.user) : std::nullopt);
        EXPECT_EQ(stmt->int64_opt(5), want.port);
        EXPECT_EQ(stmt->text_opt(6), want.identity ? std::optional<std::string>(want.identity) : std::nullopt);
    }
    EXPECT_FALSE(*stmt->step());
    stmt = {};

    // A stored home and the creation time survive a later seeding; a key
    // removed from the record is cleared.
    ASSERT_TRUE(conn.execute("UPDATE cs_machines SET home_path = '/home/me', created_at = 5 WHERE id = 'studio'"));
    write_config(R"({"machines": [{"id": "studio", "label": "Studio"}]})");
    ASSERT_TRUE(machine::seed_machines_from_config(conn));
    auto row = conn.prepare(
        "SELECT host, ssh_user, port, identity_file, home_path, created_at FROM cs_machines "
        "WHERE id = 'studio'");
    ASSERT_TRUE(row);
    ASSERT_TRUE(*row->step());
    EXPECT_TRUE(row->is_null(0));
    EXPECT_TRUE(row->is_null(1));
    EXPECT_TRUE(row->is_null(2));
    EXPECT_TRUE(row->is_null(3));
    EXPECT_EQ(row->text(4), "/home/me");
    EXPECT_EQ(row->real(5), 5.0);
}

TEST_F(MachineTest, SeedWithoutMachinesWritesNothing) {
    auto conn = make_db();
    const auto before = dump_machines(conn);
    for (const char* text : {"", R"({"other": 1})", R"({"machines": "studio"})", R"([1, 2])"}) {
        SCOPED_TRACE(text);
        if (*text) write_config(text);
        auto n = machine::seed_machines_from_config(conn);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, 0u);
        EXPECT_EQ(dump_machines(conn), before);
    }
}

TEST_F(MachineTest, MalformedConfigIsAClearErrorAndWritesNothing) {
    auto conn = make_db();
    write_config(R"({"machines": [{"id": "studio"}]})");
    ASSERT_TRUE(machine::seed_machines_from_config(conn));
    const auto before = dump_machines(conn);

    write_config(R"({"machines": [{"id": "laptop", "host": "laptop.lan"},)");
    auto r = machine::seed_machines_from_config(conn);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("config.json"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("not valid JSON"), std::string::npos) << r.error().message;
    EXPECT_EQ(dump_machines(conn), before);
}

TEST_F(MachineTest, SeedFailureOnMissingTableIsReported) {
    auto conn = sql::Connection::open_memory();
    ASSERT_TRUE(conn);
    write_config(R"({"machines": [{"id": "studio"}]})");
    auto r = machine::seed_machines_from_config(*conn);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("cs_machines"), std::string::npos) << r.error().message;
}

TEST_F(MachineTest, RemoteHomeIsLookedUpOnceCachedAndStored) {
    auto conn = make_db();
    ASSERT_TRUE(conn.exec("INSERT INTO cs_machines (id, label, kind) VALUES ('home-a', 'A', 'ssh')"));
    Lookup lookup;
    lookup.answers["home-a"] = "  /Users/me/ \n";
    machine::set_remote_home_lookup(lookup.fn());

    EXPECT_EQ(machine::home_dir(" home-a "), "/Users/me/");
    EXPECT_EQ(machine::home_dir("home-a"), "/Users/me/");
    EXPECT_EQ(lookup.count("home-a"), 1);
    EXPECT_EQ(machine::stored_home(conn, "home-a"), "/Users/me/");

    EXPECT_EQ(machine::expand_home("home-a", " ~/src/app "), "/Users/me/src/app");
    EXPECT_EQ(machine::expand_home("home-a", "~"), "/Users/me");
    EXPECT_EQ(machine::expand_home("home-a", "~/"), "/Users/me");
    EXPECT_EQ(machine::expand_home("home-a", "~x/y"), "~x/y");
    EXPECT_EQ(machine::expand_home("home-a", "  /opt/a  "), "/opt/a");
    EXPECT_EQ(machine::expand_home("home-a", "   "), "");
    EXPECT_EQ(lookup.count("home-a"), 1);
}

TEST_F(MachineTest, AnswerThatIsNoAbsolutePathIsNotKept) {
    auto conn = make_db();
    ASSERT_TRUE(conn.exec("INSERT INTO cs_machines (id, label, kind) VALUES ('home-b', 'B', 'ssh')"));
    Lookup lookup;
    lookup.answers["home-b"] = "~\n";
    machine::set_remote_home_lookup(lookup.fn());

    EXPECT_EQ(machine::home_dir("home-b"), std::nullopt);
    EXPECT_EQ(machine::expand_home("home-b", "~/x"), "~/x");
    EXPECT_EQ(lookup.count("home-b"), 2);  // asked again: nothing was cached
    EXPECT_EQ(machine::stored_home(conn, "home-b"), std::nullopt);

    // Without a remote lookup installed every remote home is unknown.
    machine::set_remote_home_lookup(nullptr);
    EXPECT_EQ(machine::home_dir("home-unknown"), std::nullopt);
}

TEST_F(MachineTest, StoredHomeIsUsedUnlessRelative) {
    auto conn = make_db();
    ASSERT_TRUE(
        conn.exec("INSERT INTO cs_machines (id, label, kind, home_path) VALUES ('home-c', 'C', 'ssh', '/home/c'), "
                  "('home-d', 'D', 'ssh', 'home/d')"));
    Lookup lookup;
    lookup.answers["home-d"] = "/home/d";
    machine::set_remote_home_lookup(lookup.fn());

    EXPECT_EQ(machine::home_dir("home-c"), "/home/c");
    EXPECT_EQ(lookup.count("home-c"), 0);
    EXPECT_EQ(machine::home_dir("home-d"), "/home/d");  // a relative stored path is asked again
    EXPECT_EQ(lookup.count("home-d"), 1);
    EXPECT_EQ(machine::stored_home(conn, "home-d"), "/home/d");
}

TEST_F(MachineTest, WarmingPassAsksOnlyRemoteMachinesWithoutStoredHome) {
    auto conn = make_db();
    ASSERT_TRUE(
        conn.exec("INSERT INTO cs_machines (id, label, kind, home_path) VALUES ('warm-a', 'A', 'ssh', NULL), "
                  "('warm-b', 'B', 'ssh', '/home/b'), ('warm-c', 'C', 'peer', NULL)"));
    Lookup lookup;
    lookup.answers["warm-a"] = "/home/a";
    machine::set_remote_home_lookup(lookup.fn());

    machine::warm_homes_pass(conn);
    EXPECT_EQ(lookup.count("warm-a"), 1);
    EXPECT_EQ(lookup.count("warm-b"), 0);
    EXPECT_EQ(lookup.count("warm-c"), 1);
    EXPECT_EQ(lookup.count("local"), 0);
    EXPECT_EQ(machine::stored_home(conn, "warm-a"), "/home/a");
    EXPECT_EQ(machine::stored_home(conn, "warm-c"), std::nullopt);
}

TEST_F(MachineTest, LocalHomeComesFromHome) {
    ::setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(machine::home_dir("local"), "/home/tester/");
    EXPECT_EQ(machine::expand_home(" host ", "~/a/b"), "/home/tester/a/b");
    EXPECT_EQ(machine::expand_home("", "~"), "/home/tester");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(machine::expand_home("local", "~"), "/");
    EXPECT_EQ(machine::expand_home("local", "~/etc"), "/etc");
    ::unsetenv("HOME");
    EXPECT_EQ(machine::home_dir("local"), std::nullopt);
    EXPECT_EQ(machine::expand_home("local", "~/a"), "~/a");
}

TEST_F(MachineTest, SessionMachineRefersToItsRowsMachine) {
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                           "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
    ASSERT_TRUE(conn->exec("INSERT INTO cs_machines (id, label, kind, home_path) VALUES ('Studio', 'S', 'ssh', '/home/s')"));
    ASSERT_TRUE(conn->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status) VALUES "
                           "('here', 'host', 1, 'active'), ('there', ' Studio ', 1, 'active')"));
    auto here = machine::MachineRef::for_session(1);
    auto there = machine::MachineRef::for_session(2);
    ASSERT_TRUE(here && there);
    EXPECT_TRUE(here->is_local());
    EXPECT_EQ(here->id().str(), "local");
    EXPECT_EQ(here->home(), std::string(std::getenv("HOME")));
    EXPECT_TRUE(there->is_remote());
    EXPECT_EQ(there->id().str(), "Studio");
    EXPECT_EQ(there->home(), "/home/s");
    EXPECT_FALSE(machine::MachineRef::for_session(99));
}
