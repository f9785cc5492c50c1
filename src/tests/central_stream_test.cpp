#include "central_stream/central_stream.h"
#include "central_stream/turns.h"

#include "session_log/db.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using namespace brek::central_stream;

namespace {

struct Heard {
    std::string tmux, machine, kind, text;
    double time = 0;
};

class CentralStream : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::unsetenv("BREK_CAPTURE_RAW");
        detail::reset_switch_cache();
        set_listeners({[this](const std::string& tmux, const std::string& machine, std::string_view kind,
                              const std::string& text, double t) {
                           std::lock_guard lock(m_heard_mutex);
                           m_heard.push_back({tmux, machine, std::string(kind), text, t});
                       },
                       [this](int64_t, const std::string&, const std::string&, const std::string&, const std::string&,
                              double) { ++m_language; },
                       [this](int64_t, const std::string&, const std::string&, const std::string&, const std::string&,
                              double) { ++m_report; }});
    }
    void TearDown() override {
        set_listeners({});
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::unsetenv("BREK_CAPTURE_RAW");
        detail::reset_switch_cache();
        RegistryTest::TearDown();
    }

    int64_t session(const std::string& tmux, const std::string& machine = "local",
                    std::optional<std::string> project = std::nullopt, std::optional<std::string> path = std::nullopt) {
        auto id = session_log::insert_tmux_session(tmux, machine, project, path);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    // A mirrored session's central-stream id.
    int64_t cs(int64_t legacy) {
        mirror_session(legacy);
        return cs_session_id_for(legacy).value_or(0);
    }
    // Reads on a connection of their own, so they work while a test holds the shared one.
    std::optional<std::string> text(const std::string& query) {
        auto conn = session_log::memory_db();
        if (!conn) return std::nullopt;
        auto r = conn->query_text(query);
        return r ? *r : std::nullopt;
    }
    int64_t count(const std::string& query) {
        auto conn = session_log::memory_db();
        if (!conn) return -1;
        auto r = conn->query_int(query);
        return r && *r ? **r : -1;
    }
    std::vector<Heard> heard() {
        std::lock_guard lock(m_heard_mutex);
        return m_heard;
    }
    void touch_marker(const char* name) {
        std::filesystem::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / name) << "";
    }

    TurnIn turn(int64_t sid, int64_t seq, std::string role, std::string content, double at = 100) {
        return TurnIn{sid, "t-1", "local", seq, std::move(role), at, "transcript", std::move(content)};
    }

    std::mutex m_heard_mutex;
    std::vector<Heard> m_heard;
    std::atomic<int> m_language{0}, m_report{0};
};

}  // namespace

TEST_F(CentralStream, SwitchesFollowEnvironmentThenMarkerFiles) {
    EXPECT_TRUE(enabled());
    EXPECT_FALSE(capture_raw_enabled());

    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    detail::reset_switch_cache();
    EXPECT_FALSE(enabled());

    touch_marker("central_stream.off");
    touch_marker("capture_raw.on");
    for (const char* value : {"1", "false", ""}) {
        ::setenv("BREK_CENTRAL_STREAM", value, 1);
        detail::reset_switch_cache();
        EXPECT_FALSE(enabled()) << "'" << value << "' falls through to the marker";
    }
    EXPECT_TRUE(capture_raw_enabled());

    // Without HOME: the stream is on and raw capture off, markers or not.
    const std::string home = m_dir.string();
    ::unsetenv("HOME");
    ::unsetenv("BREK_CENTRAL_STREAM");
    detail::reset_switch_cache();
    EXPECT_TRUE(enabled());
    EXPECT_FALSE(capture_raw_enabled());
    ::setenv("BREK_CAPTURE_RAW", "1", 1);
    detail::reset_switch_cache();
    EXPECT_TRUE(capture_raw_enabled());
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(CentralStream, OffMarkerCreatedMidRunIsObeyedWithinThreeSeconds) {
    ASSERT_TRUE(enabled());
    const auto created = std::chrono::steady_clock::now();
    touch_marker("central_stream.off");
    EXPECT_TRUE(enabled()) << "the fresh answer is reused";
    while (enabled() && std::chrono::steady_clock::now() - created < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(enabled());
    EXPECT_LE(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(3200));
}

TEST_F(CentralStream, MirrorWritesMachineProjectAndSessionRows) {
    const auto path = (m_dir / "billing").string();
    const int64_t a = session("t-1", " local ", "billing", path);
    const int64_t b = session("t-2", "host");
    const int64_t c = session("t-3", "far");
    for (int64_t id : {a, b, c}) mirror_session(id);

    EXPECT_EQ(text("SELECT kind FROM cs_machines WHERE id = ' local '"), "local");
    EXPECT_EQ(text("SELECT kind FROM cs_machines WHERE id = 'host'"), "local");
    EXPECT_EQ(text("SELECT kind || '/' || label FROM cs_machines WHERE id = 'far'"), "ssh/far");
    EXPECT_EQ(text("SELECT label FROM cs_machines WHERE id = 'local'"), "This Mac");

    const auto cs_a = cs_session_id_for(a);
    ASSERT_TRUE(cs_a);
    EXPECT_EQ(legacy_session_id_for(*cs_a), a);
    const auto project = count("SELECT project_id FROM cs_agent_sessions WHERE id = " + std::to_string(*cs_a));
    EXPECT_EQ(text("SELECT name || '@' || path FROM cs_projects WHERE id = " + std::to_string(project)),
              "billing@" + path);
    auto legacy_project = session_log::load_session(a);
    ASSERT_TRUE(legacy_project && *legacy_project && (*legacy_project)->project_id);
    EXPECT_EQ(count("SELECT legacy_project_id FROM cs_projects WHERE id = " + std::to_string(project)),
              *(*legacy_project)->project_id);
    EXPECT_EQ(cs_session_project_id("t-1", " local "), project);
    EXPECT_EQ(cs_project_name(project), "billing");

    // A later mirroring refreshes the row and keeps its creation time.
    sql("UPDATE tmux_sessions SET status = 'detached', display_name = 'Ledger', created_at = 5 WHERE id = " +
        std::to_string(a));
    mirror_session(a);
    EXPECT_EQ(text("SELECT status || '/' || display_name FROM cs_agent_sessions WHERE id = " + std::to_string(*cs_a)),
              "detached/Ledger");
    EXPECT_NE(count("SELECT CAST(created_at AS INTEGER) FROM cs_agent_sessions WHERE id = " + std::to_string(*cs_a)),
              5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions"), 3);

    // Off: nothing new is mirrored and the off-switch lookups answer none.
    const int64_t d = session("t-4");
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    detail::reset_switch_cache();
    mirror_session(d);
    EXPECT_FALSE(cs_session_id_for(d));
    auto rw = session_log::shared_rw();
    EXPECT_FALSE(cs_session_for_legacy(rw->conn(), a));
    EXPECT_TRUE(cs_session_id(rw->conn(), a));
}

TEST_F(CentralStream, PaneMovesToTheSessionMirroredLast) {
    const int64_t a = session("t-1"), b = session("t-2"), far = session("t-3", "far");
    // The pane passes from a to b in the registry; a's stream row still names it.
    sql("UPDATE tmux_sessions SET pane_id = '%3', window_id = '@1' WHERE id IN (" + std::to_string(a) + ", " +
        std::to_string(far) + ")");
    mirror_session(a);
    mirror_session(far);
    sql("UPDATE tmux_sessions SET pane_id = NULL WHERE id = " + std::to_string(a));
    sql("UPDATE tmux_sessions SET pane_id = '%3', window_id = '@1' WHERE id = " + std::to_string(b));
    mirror_session(b);
    EXPECT_EQ(count("SELECT legacy_session_id FROM cs_agent_sessions WHERE machine_id = 'local' AND pane_id = '%3'"),
              b);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE pane_id IS NULL AND window_id IS NULL"), 1);
    // The same pane id on another machine is another pane.
    EXPECT_EQ(count("SELECT legacy_session_id FROM cs_agent_sessions WHERE machine_id = 'far'"), far);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE machine_id = 'far' AND pane_id = '%3'"), 1);
}

TEST_F(CentralStream, ProjectsResolveByNameAndFolder) {
    const int64_t a = session("t-1", "local", "Billing", (m_dir / "billing").string());
    const int64_t nameless = session("t-2", "local", "docs", std::nullopt);
    mirror_session(a);
    mirror_session(nameless);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_projects"), 1) << "a project without a folder gets no row";

    const auto billing = cs_project_id_for_name("  bILLING ");
    ASSERT_TRUE(billing);
    EXPECT_FALSE(cs_project_id_for_name("   "));
    // Another "billing" with more memory still loses to the one with a registry id.
    sql("INSERT INTO cs_machines (id, label, kind) VALUES ('far', 'far', 'ssh')");
    sql("INSERT INTO cs_projects (machine_id, path, name) VALUES ('far', '/x', 'billing')");
    sql("INSERT INTO cs_project_memory (project_id, category, title, body) SELECT id, 'c', 't', 'b' FROM cs_projects "
        "WHERE machine_id = 'far'");
    EXPECT_EQ(cs_project_id_for_name("billing"), billing);

    auto legacy = session_log::load_session(a);
    const auto legacy_project = (*legacy)->project_id;
    EXPECT_EQ(active_project_id_for_ref("~/billing"), billing);
    EXPECT_EQ(active_project_id_for_ref("Billing"), billing);
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    detail::reset_switch_cache();
    EXPECT_EQ(active_project_id_for_ref("~/billing"), legacy_project);
    EXPECT_EQ(active_project_id_for_ref("billing"), legacy_project);
    ::unsetenv("BREK_CENTRAL_STREAM");
    detail::reset_switch_cache();

    // The folder row gone, the registry id still finds the project.
    sql("UPDATE cs_projects SET path = '/moved' WHERE id = " + std::to_string(*billing));
    EXPECT_EQ(active_project_id_for_ref("~/billing"), billing);
    EXPECT_FALSE(active_project_id_for_ref(""));
}

TEST_F(CentralStream, NudgeIsClaimedOnce) {
    const int64_t sid = cs(session("t-1"));
    ASSERT_GT(sid, 0);
    EXPECT_TRUE(claim_cs_session_nudge(sid, "house-rule-7"));
    EXPECT_FALSE(claim_cs_session_nudge(sid, "house-rule-7"));
    EXPECT_TRUE(claim_cs_session_nudge(sid, "house-rule-8"));
    EXPECT_FALSE(claim_cs_session_nudge(0, "house-rule-9"));
    EXPECT_FALSE(claim_cs_session_nudge(sid, ""));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_session_nudges"), 2);
}

TEST_F(CentralStream, TurnsAreStoredOnceAndAnnouncedAfterTheBatch) {
    const int64_t sid = cs(session("t-1"));
    std::vector<NewRow> batch;
    {
        auto rw = session_log::shared_rw();
        auto& conn = rw->conn();
        EXPECT_TRUE(*record_turn(conn, turn(sid, 0, "human", "run the tests")));
        EXPECT_FALSE(*record_turn(conn, turn(sid, 0, "human", "run the tests")));
        // Same seq, other content: insert_turn keeps the stored turn.
        EXPECT_FALSE(*record_turn(conn, turn(sid, 0, "agent", "something else")));
        EXPECT_TRUE(*record_turn(conn, turn(sid, 1, "agent", "  \n ")));  // stored, not announced
        EXPECT_TRUE(*record_turn(conn, turn(sid, 2, "mesh", "from billing")));
        EXPECT_TRUE(*record_turn(conn, turn(sid, 3, "tool", "ran")));
        EXPECT_EQ(count("SELECT char_count FROM cs_turns WHERE seq = 0"), 13);

        // A taken seq with other content moves to the end; beyond the end it stays.
        EXPECT_TRUE(*insert_turn_dedup(conn, turn(sid, 1, "agent", "résumé"), batch));
        EXPECT_EQ(count("SELECT seq FROM cs_turns WHERE content = 'résumé'"), 4);
        EXPECT_EQ(count("SELECT char_count FROM cs_turns WHERE content = 'résumé'"), 6);
        EXPECT_TRUE(*insert_turn_dedup(conn, turn(sid, 9, "agent", "later"), batch));
        EXPECT_EQ(count("SELECT seq FROM cs_turns WHERE content = 'later'"), 9);
        // An equal turn anywhere in the session is not stored again.
        EXPECT_FALSE(*insert_turn_dedup(conn, turn(sid, 7, "human", "run the tests"), batch));
        EXPECT_FALSE(*insert_turn_dedup(conn, turn(sid, 9, "agent", "later"), batch));
        EXPECT_EQ(batch.size(), 2u);
        EXPECT_EQ(heard().size(), 3u) << "nothing of the batch is heard before announce";
    }  // the connection is released before the listeners run
    announce(batch);

    const auto h = heard();
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].kind, "submit");
    EXPECT_EQ(h[1].kind, "mesh_in");
    EXPECT_EQ(h[2].kind, "event");
    EXPECT_EQ(h[3].kind, "snapshot");
    EXPECT_EQ(h[3].text, "résumé");
    EXPECT_EQ(m_language.load(), 5);
    EXPECT_EQ(m_report.load(), 5);
}

TEST_F(CentralStream, EventsDeduplicateByKeyAndOnlyToolRowsAreAnnounced) {
    const int64_t sid = cs(session("t-1"));
    auto rw = session_log::shared_rw();
    auto& conn = rw->conn();
    auto ev = [&](std::string kind, std::string payload, std::string key) {
        return EventIn{sid, "t-1", "local", std::move(kind), 50, "transcript", std::move(payload), std::move(key)};
    };
    EXPECT_TRUE(*record_event(conn, ev("tool_use", "{\"tool\":\"grep\"}", "k1")));
    EXPECT_FALSE(*record_event(conn, ev("tool_use", "{\"tool\":\"other\"}", "k1")));
    EXPECT_TRUE(*record_event(conn, ev("file_change", "a.rs", "k2")));
    EXPECT_TRUE(*record_event(conn, ev("tool_result", " ", "k3")));
    EXPECT_TRUE(*record_event(conn, ev("tool_result", "", "")));  // empty texts stay empty, not null
    EXPECT_FALSE(*record_event(conn, ev("tool_result", "", "")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_events WHERE source IS NULL OR payload IS NULL OR dedup_key IS NULL"), 0);
    // Events without a key are all kept.
    auto keyless = ev("turn_complete", "", "");
    keyless.dedup_key.reset();
    EXPECT_TRUE(*record_event(conn, keyless));
    EXPECT_TRUE(*record_event(conn, keyless));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_events"), 6);
    const auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].kind, "event");
    EXPECT_EQ(h[0].text, "{\"tool\":\"grep\"}");
    EXPECT_EQ(m_language.load(), 0);
}

TEST_F(CentralStream, TranscriptLabelsRolesAndKeepsTheTail) {
    const int64_t sid = cs(session("t-1"));
    const int64_t other = cs(session("t-2"));
    auto rw = session_log::shared_rw();
    auto& conn = rw->conn();
    std::vector<NewRow> ignore;
    ASSERT_TRUE(insert_turn(conn, turn(sid, 2, "mesh", " note ", 30), ignore));
    ASSERT_TRUE(insert_turn(conn, turn(sid, 0, "human", "hi\n", 10), ignore));
    ASSERT_TRUE(insert_turn(conn, turn(sid, 1, "agent", "hello", 20), ignore));
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(turns_transcript(conn, sid, 6000, -inf, inf), "Human: hi\n\nAgent: hello\n\nmesh: note\n\n");
    EXPECT_EQ(turns_transcript(conn, sid, 6000, 20, 30), "Agent: hello\n\n");

    const std::string big = std::string(3000, 'a') + "é" + std::string(3494, 'b');  // 6500 characters with the label
    ASSERT_TRUE(insert_turn(conn, turn(other, 0, "x", big), ignore));
    const auto tail = turns_transcript(conn, other, 6000, -inf, inf);
    EXPECT_EQ(tail.size(), 6000u + 1u);  // "é" is two bytes
    EXPECT_TRUE(tail.starts_with(std::string(2503, 'a') + "é"));
    EXPECT_TRUE(tail.ends_with("b\n\n"));
}

TEST_F(CentralStream, RawChunksAreStoredWhole) {
    const int64_t sid = cs(session("t-1"));
    record_stream_chunk(0, 0, "lost");
    record_stream_chunk(sid, 0, "");
    const std::string chunk(8192, '\x1b');
    record_stream_chunk(sid, 1, chunk);
    record_stream_chunk(sid + 100, 2, "no such session");  // refused by the reference, logged
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_stream_raw"), 1);
    EXPECT_EQ(count("SELECT byte_count FROM cs_stream_raw"), 8192);
    EXPECT_EQ(count("SELECT length(bytes) FROM cs_stream_raw WHERE seq = 1"), 8192);
    EXPECT_TRUE(logged_containing("central_stream: stream_raw insert failed: "));
}

namespace {

// The writers below run in processes of their own: this test binary started
// again (a fork alone would inherit locks that other threads hold), running one
// of the disabled helper tests, which report through an inherited pipe.
constexpr const char* kChildMode = "BREK_CS_CHILD_MODE";
constexpr const char* kChildFd = "BREK_CS_CHILD_FD";
constexpr const char* kChildSession = "BREK_CS_CHILD_SESSION";

struct Child {
    pid_t pid = -1;
    int fd = -1;
    // The next number the child reports; -1 when it ends first.
    int64_t next() {
        int64_t v = -1;
        size_t got = 0;
        while (got < sizeof v) {
            const ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        return v;
    }
    void finish() {
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
};

Child spawn_child(const char* helper, int64_t cs_session_id) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.arg(std::string("--gtest_filter=CentralStreamChild.DISABLED_") + helper)
        .arg("--gtest_also_run_disabled_tests")
        .env(kChildMode, helper)
        .env(kChildFd, std::to_string(p[1]))
        .env(kChildSession, std::to_string(cs_session_id))
        .inherit_fd(p[1]);
    auto pid = process::spawn(c, {-1, -1, -1});
    ::close(p[1]);
    if (!pid) {
        ::close(p[0]);
        return {};
    }
    return {*pid, p[0]};
}

// In a helper: its pipe, session and a connection of its own; nothing unless started by spawn_child.
struct ChildSide {
    int fd = -1;
    int64_t sid = 0;
    std::optional<sql::Connection> conn;
    static std::optional<ChildSide> here(const char* helper) {
        const char* mode = std::getenv(kChildMode);
        if (!mode || std::string_view(mode) != helper) return std::nullopt;
        ChildSide c;
        c.fd = std::atoi(std::getenv(kChildFd));
        c.sid = std::atoll(std::getenv(kChildSession));
        auto conn = session_log::memory_db();
        if (conn) c.conn.emplace(std::move(*conn));
        return c;
    }
    void report(int64_t v) const { (void)!::write(fd, &v, sizeof v); }
};

bool store_range(sql::Connection& conn, int64_t sid, int from, int to, std::vector<NewRow>& rows) {
    for (int seq = from; seq < to; ++seq)
        if (!insert_turn_dedup(
                conn, {sid, "t-1", "local", seq, "human", 10.0 + seq, "codex", "q" + std::to_string(seq)}, rows))
            return false;
    return true;
}

}  // namespace

TEST(CentralStreamChild, DISABLED_Writer) {
    auto me = ChildSide::here("Writer");
    if (!me) GTEST_SKIP() << "runs only as a child of TwoWritersStoreAndAnnounceEachTurnOnce";
    if (!me->conn) return me->report(-1);
    std::atomic<int64_t> announced{0};
    set_listeners({[&](auto&&...) { ++announced; }, {}, {}});
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<NewRow> rows;
        {
            auto tx = sql::Transaction::immediate(*me->conn);
            if (!tx) return me->report(-1);
            for (int i = 0; i < 20; ++i) {
                const int seq = batch * 20 + i;
                TurnIn t{me->sid, "t-1",        "local",      seq,
                         "agent", 1000.0 + seq, "transcript", "turn " + std::to_string(seq)};
                if (!insert_turn_dedup(*me->conn, t, rows)) return me->report(-1);
            }
            if (!tx->commit()) return me->report(-1);
        }
        announce(rows);
    }
    me->report(announced.load());
}

TEST(CentralStreamChild, DISABLED_KilledWriter) {
    auto me = ChildSide::here("KilledWriter");
    if (!me) GTEST_SKIP() << "runs only as a child of WriterKilledMidBatchStoresNothingTwiceWhenRunAgain";
    std::vector<NewRow> rows;
    if (!me->conn || !store_range(*me->conn, me->sid, 0, 50, rows)) return me->report(-1);  // committed one by one
    auto tx = sql::Transaction::immediate(*me->conn);
    if (!tx || !store_range(*me->conn, me->sid, 50, 120, rows)) return me->report(-1);
    me->report(1);
    ::pause();  // killed here, mid-batch
}

TEST_F(CentralStream, TwoWritersStoreAndAnnounceEachTurnOnce) {
    const int64_t sid = cs(session("t-1"));
    auto one = spawn_child("Writer", sid), two = spawn_child("Writer", sid);
    ASSERT_GT(one.pid, 0);
    ASSERT_GT(two.pid, 0);
    const int64_t a = one.next(), b = two.next();
    one.finish();
    two.finish();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(a + b, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turns"), 200);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT content) FROM cs_turns"), 200);
}

TEST_F(CentralStream, WriterKilledMidBatchStoresNothingTwiceWhenRunAgain) {
    const int64_t sid = cs(session("t-1"));
    auto child = spawn_child("KilledWriter", sid);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.next(), 1);
    ::kill(child.pid, SIGKILL);
    child.finish();

    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turns"), 50);
    std::vector<NewRow> rows;
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(store_range(rw->conn(), sid, 0, 120, rows));
    }
    EXPECT_EQ(rows.size(), 70u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turns"), 120);
    EXPECT_EQ(count("SELECT MAX(seq) FROM cs_turns"), 119);
}
