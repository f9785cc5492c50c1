#include "mesh_hub/mesh_hub.h"
#include "process.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "system_watch/system_watch.h"
#include "tests/registry_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

namespace brek {
namespace {

using namespace system_watch;
using testing::RegistryTest;
constexpr uint64_t GB = 1'000'000'000;

Reading disk(double gigabytes, uint64_t t = 1000) {
    Reading r;
    r.free_disk_bytes = static_cast<uint64_t>(gigabytes * GB);
    r.read_at = t;
    return r;
}

TEST(SystemWatch, LevelsAndTheWiderBoundsOnceRaised) {
    Reading swap72;
    swap72.swap = std::pair<uint64_t, uint64_t>{72, 100};
    Reading pressured;
    pressured.pressure = Pressure::Critical;
    struct Case {
        Reading r;
        Level last, want;
    } cases[] = {
        {disk(5.2), Level::Critical, Level::Critical},  // bound 5.5 GB after critical
        {disk(5.2), Level::Ok, Level::Warn},
        {disk(4.9), Level::Ok, Level::Critical},
        {disk(10.5), Level::Warn, Level::Warn},  // bound 11 GB after warn
        {disk(10.5), Level::Ok, Level::Ok},
        {swap72, Level::Ok, Level::Ok},  // swap share 75 from ok, 70 once raised
        {swap72, Level::Warn, Level::Warn},
        {swap72, Level::Critical, Level::Warn},
        {pressured, Level::Ok, Level::Critical},
        {Reading{}, Level::Critical, Level::Ok},  // nothing known: ok
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.r.watch_level(c.last), c.want) << c.r.describe() << " after " << to_string(c.last);
    EXPECT_EQ(disk(5.2).level(), Level::Warn);
    // A swap total of zero never divides into a warning; huge totals never wrap.
    Reading zero;
    zero.swap = std::pair<uint64_t, uint64_t>{5, 0};
    EXPECT_EQ(zero.level(), Level::Ok);
    Reading huge;
    huge.swap = std::pair<uint64_t, uint64_t>{UINT64_MAX / 2, UINT64_MAX - 1};
    EXPECT_EQ(huge.level(), Level::Ok);
}

// Feeds the watch a reading a tick and collects the alerts.
struct Ticks {
    WatchState s;
    std::vector<std::pair<uint64_t, Alert>> alerts;
    void run(uint64_t from, uint64_t to, double gigabytes) {
        for (uint64_t t = from; t < to; t += 30) {
            auto r = disk(gigabytes, t);
            auto a = next_alert(s, r.watch_level(s.level), t);
            if (a.kind != Alert::Kind::None) alerts.emplace_back(t, a);
        }
    }
};

TEST(SystemWatch, HoldTimesKeepFlappingToOneAlert) {
    Ticks k;
    k.run(0, 300, 9.5);  // warn for under 300 s: nothing yet
    EXPECT_TRUE(k.alerts.empty());
    k.run(300, 330, 9.5);
    ASSERT_EQ(k.alerts.size(), 1u);
    EXPECT_EQ(k.alerts[0].second, (Alert{Alert::Kind::Raise, Level::Warn}));
    k.run(330, 1000, 10.5);  // inside the 11 GB bound: still warn
    k.run(1000, 1590, 12.0);  // above it, under 600 s
    EXPECT_EQ(k.alerts.size(), 1u);
    EXPECT_EQ(k.s.level, Level::Warn);
    k.run(1590, 1650, 12.0);
    ASSERT_EQ(k.alerts.size(), 2u);
    EXPECT_EQ(k.alerts[1].second.kind, Alert::Kind::Clear);
    EXPECT_EQ(k.s.level, Level::Ok);

    // A single warn reading between ok ones: nothing, and the hold starts again.
    Ticks blip;
    blip.run(0, 30, 9.5);
    blip.run(30, 60, 20);
    blip.run(60, 330, 9.5);
    EXPECT_TRUE(blip.alerts.empty());

    // Critical is raised at the next tick even from ok; the fall to warn changes the level silently.
    Ticks crit;
    crit.run(0, 30, 4);
    ASSERT_EQ(crit.alerts.size(), 1u);
    EXPECT_EQ(crit.alerts[0].second.log_form(), "Raise(Critical)");
    crit.run(30, 700, 8);
    EXPECT_EQ(crit.alerts.size(), 1u);
    EXPECT_EQ(crit.s.level, Level::Warn);
}

TEST(SystemWatch, ClearAfterARestartOnlyWhenARaiseWasSent) {
    for (bool sent : {true, false}) {
        WatchState s;
        s.level = Level::Warn;
        if (sent) s.last_sent = 5;
        Alert last;
        for (uint64_t t = 0; t <= 600; t += 30) last = next_alert(s, Level::Ok, t);
        EXPECT_EQ(last.kind, sent ? Alert::Kind::Clear : Alert::Kind::None);
        EXPECT_EQ(s.level, Level::Ok);
    }
}

TEST(SystemWatch, Texts) {
    Reading r;
    r.swap = std::pair<uint64_t, uint64_t>{3'210'000'000, 4'000'000'000};
    r.free_disk_bytes = 9'460'000'000;
    r.agents = 1;
    r.pressure = Pressure::Warning;
    r.read_at = 1700000000;
    EXPECT_EQ(r.describe(), "memory pressure warning, swap 3.2 of 4.0 GB, 1 agent running, 9.5 GB disk free");
    EXPECT_EQ(short_numbers(r), "9.5 GB disk free, swap 3.2/4.0 GB, memory pressure warning, 1 agent");
    EXPECT_EQ(level_line("studio", r),
              "studio is at warn: memory pressure warning, swap 3.2 of 4.0 GB, 1 agent running, 9.5 GB disk free.");
    r.agents = 4;
    const Alert raise{Alert::Kind::Raise, Level::Critical};
    auto note = notification(raise, r, "studio");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->first, "studio is about to run out");
    EXPECT_EQ(note->second, "studio: " + r.describe() + ". Close agents you no longer need on studio, or free disk "
                                                         "space there.");
    EXPECT_EQ(notification({Alert::Kind::Raise, Level::Warn}, r, "studio")->first, "studio is running low");
    EXPECT_EQ(notification({Alert::Kind::Clear}, r, "studio")->first, "studio is back to normal");
    EXPECT_FALSE(notification({}, r, "studio"));
    EXPECT_EQ(*notice_line(raise, r, "studio"),
              "[brek-system] 9.5 GB disk free, swap 3.2/4.0 GB, memory pressure warning, 4 agents: studio is critical. "
              "No reply needed.");
    EXPECT_EQ(*notice_line({Alert::Kind::Clear}, r, "studio"),
              "[brek-system] " + short_numbers(r) + ": studio is back to ok. No reply needed.");
    EXPECT_EQ(notice_meta(Level::Warn, "studio", 7), R"({"level":"warn","machine_alert":"studio","read_at":7})");

    detail::set_host_name("studio");
    auto json = r.to_json();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "free_disk_bytes", "level", "machine", "memory_pressure",
                                              "read_at", "summary", "swap_total_bytes", "swap_used_bytes",
                                              "thresholds"}));
    EXPECT_EQ(json["level"], "warn");
    EXPECT_EQ(json["machine"], "studio");
    EXPECT_EQ(json["thresholds"]["warn"], "memory pressure warning, swap over 75%, or free disk under 10 GB");
    EXPECT_TRUE(Reading{}.to_json()["swap_used_bytes"].is_null());

    EXPECT_EQ(unknown_line("mini"),
              "mini is at unknown: its memory, swap and disk levels have not been reported to this Brek.");
    EXPECT_EQ(spawn_note("mini", disk(20), false, false), std::nullopt);
    EXPECT_EQ(spawn_note("mini", disk(20), true, false), level_line("mini", disk(20)));
    EXPECT_EQ(spawn_note("mini", std::nullopt, false, true), std::nullopt);
    EXPECT_EQ(spawn_note("mini", std::nullopt, false, false), unknown_line("mini"));

    EXPECT_TRUE(has_level_line("Started.\r\n  This Mac is at ok: 2 agents running."));
    EXPECT_TRUE(has_level_line("x\nmini is at unknown: its memory"));
    EXPECT_FALSE(has_level_line("the mini is at ok now"));
    EXPECT_EQ(name_peer_line("Done.\r\nThis Mac is at ok: 4 agents running.", "studio"),
              "Done.\nstudio is at ok: 4 agents running.");
    for (auto [text, want] : {std::pair{"warn", Level::Warn}, {"critical", Level::Critical}, {"Warn", Level::Ok}})
        EXPECT_EQ(level_from_str(text), want);
}

TEST(SystemWatch, DisplayName) {
    for (auto [host, want] : {std::pair{"studio.local", "studio"}, {".local", "this Mac"}, {"  box  ", "box"},
                              {"box.LOCAL", "box.LOCAL"}, {"", "this Mac"}}) {
        detail::set_host_name(host);
        EXPECT_EQ(local_name(), want) << host;
    }
    detail::set_host_name("studio.local");
    EXPECT_EQ(machine_name(" host "), "studio");
    EXPECT_EQ(machine_name(" mini "), "mini");
    // The fleet name wins over the host name.
    const std::filesystem::path home = std::getenv("HOME");
    std::filesystem::create_directories(home / ".brek/fleet/state/fleet");
    std::ofstream(home / ".brek/fleet/state/fleet/self.json") << R"({"name":"Studio"})";
    EXPECT_EQ(local_name(), "Studio");
}

class SystemWatchAlerts : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        detail::set_host_name("studio.local");
        mesh::set_notify_callback([this](const std::string& from, const std::string&, const std::string&,
                                         const std::string& kind, const std::string& title, const std::string& body,
                                         const std::string& identifier, const std::string&) {
            std::lock_guard lock(m_note_mutex);
            notes.push_back({from, kind, title, body, identifier});
        });
    }
    void TearDown() override {
        mesh::set_notify_callback({});
        RegistryTest::TearDown();
    }
    int64_t make_manager() {
        const auto home = m_home->data_dir() / "manager";
        auto id = session_log::insert_tmux_session("brek", "local", std::nullopt, home.string());
        EXPECT_TRUE(id);
        EXPECT_TRUE(session_log::set_session_role("brek", "local", "manager"));
        return id.value_or(0);
    }
    std::mutex m_note_mutex;
    std::vector<std::vector<std::string>> notes;
};

TEST_F(SystemWatchAlerts, AlertReachesUserAndManagerOnceAcrossARestart) {
    const int64_t manager = make_manager();
    WatchState state = load_state("studio");
    EXPECT_EQ(state.level, Level::Ok);
    auto alert = detail::tick(state, "studio", disk(4.0, 1000));
    EXPECT_EQ(alert.log_form(), "Raise(Critical)");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (std::vector<std::string>{"brek-system", "inbox", "studio is about to run out",
                                                  "studio: 4.0 GB disk free. Close agents you no longer need on "
                                                  "studio, or free disk space there.",
                                                  "brek.system-levels"}));
    auto sent = this->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from_session, "brek-system");
    EXPECT_EQ(sent[0].to_session, "brek");
    EXPECT_EQ(sent[0].to_session_id, manager);
    EXPECT_EQ(sent[0].kind, "system_nudge");
    EXPECT_EQ(sent[0].body, "[brek-system] 4.0 GB disk free: studio is critical. No reply needed.");
    EXPECT_EQ(sent[0].meta, R"({"level":"critical","machine_alert":"studio","read_at":1000})");
    EXPECT_TRUE(logged_containing("system-watch: critical (Raise(Critical)): 4.0 GB disk free; 1 session(s) told"));

    // The process dies and starts again: the stored level keeps the same reading from alerting twice.
    WatchState restarted = load_state("studio");
    EXPECT_EQ(restarted.level, Level::Critical);
    EXPECT_EQ(restarted.last_sent, 1000u);
    EXPECT_EQ(detail::tick(restarted, "studio", disk(4.0, 1030)).kind, Alert::Kind::None);
    EXPECT_EQ(this->sent().size(), 1u);
}

TEST_F(SystemWatchAlerts, WithoutAManagerOnlyTheUserHears) {
    WatchState state;
    EXPECT_EQ(send_alert({Alert::Kind::Raise, Level::Warn}, disk(9)), 0);
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_TRUE(sent().empty());
    // A database that cannot hold the table: the state stays computed and the failure is logged.
    sql("DROP TABLE IF EXISTS system_watch_state; CREATE VIEW system_watch_state AS SELECT 1 AS machine");
    auto alert = detail::tick(state, "studio", disk(1, 50));
    EXPECT_EQ(alert.kind, Alert::Kind::Raise);
    EXPECT_EQ(state.level, Level::Critical);
    EXPECT_TRUE(logged_containing("system-watch: state not saved: "));
    EXPECT_EQ(load_state("studio").level, Level::Ok);
}

TEST_F(SystemWatchAlerts, TheThreadTicksAndCurrentReusesAFreshReading) {
    std::atomic<int> reads{0};
    detail::set_reader([&] {
        ++reads;
        auto r = disk(50, static_cast<uint64_t>(std::time(nullptr)));
        r.agents = 2;
        return r;
    });
    detail::set_interval(std::chrono::milliseconds(20));
    start();
    start();  // once per process
    for (int i = 0; i < 200 && reads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(reads.load(), 2);
    EXPECT_TRUE(logged_containing("system-watch: started (30 s)"));
    EXPECT_TRUE(logged_containing("system-watch: last level sent ok (kept across restarts)"));
    detail::reset();  // the thread ends at its next tick
    detail::set_reader([&] {
        ++reads;
        return disk(50, static_cast<uint64_t>(std::time(nullptr)));
    });
    const int before = reads;
    auto a = current();  // nothing stored: a new reading
    auto b = current();  // within 90 s: the same one
    EXPECT_EQ(reads - before, 1);
    EXPECT_EQ(a.read_at, b.read_at);
}

}  // namespace
}  // namespace brek

// The watch process dies right after raising an alert; its successor must not raise it again.
namespace brek {
namespace {

constexpr const char* kWatchChild = "BREK_TEST_WATCH_CHILD";

TEST(SystemWatchChild, DISABLED_RaiseThenWait) {
    if (!std::getenv(kWatchChild)) GTEST_SKIP() << "runs only as the child of AnAlertSurvivesSigkill";
    system_watch::detail::set_host_name("studio");
    system_watch::WatchState state = system_watch::load_state("studio");
    auto alert = system_watch::detail::tick(state, "studio", disk(4.0, 2000));
    std::ofstream(std::filesystem::path(std::getenv("HOME")) / "raised") << alert.log_form();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until the parent kills it
}

TEST_F(SystemWatchAlerts, AnAlertSurvivesSigkill) {
    make_manager();
    const auto marker = m_dir / "raised";
    process::Command child(std::filesystem::read_symlink("/proc/self/exe").string());
    child.arg("--gtest_filter=SystemWatchChild.DISABLED_RaiseThenWait").arg("--gtest_also_run_disabled_tests");
    child.env(kWatchChild, "1");
    auto pid = process::spawn(child, {-1, -1, -1});
    ASSERT_TRUE(pid) << pid.error();
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    std::ifstream in(marker);
    std::string raised;
    in >> raised;
    EXPECT_EQ(raised, "Raise(Critical)");

    // The restarted watch loads the stored level: the same low disk raises nothing more.
    auto state = load_state("studio");
    EXPECT_EQ(state.level, Level::Critical);
    EXPECT_EQ(state.last_sent, 2000u);
    EXPECT_EQ(detail::tick(state, "studio", disk(4.0, 2030)).kind, Alert::Kind::None);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace brek
