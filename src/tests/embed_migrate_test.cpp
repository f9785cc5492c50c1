#include "embed_migrate/holds.h"

#include "base/log.h"
#include "support/model_service_standin.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace brek {
namespace {

using embed_migrate::VoiceActivity;
using machine_load::MachineState;
using machine_load::Pressure;
using namespace std::chrono_literals;

class Holds : public ::testing::Test {
protected:
    void SetUp() override {
        embed_migrate::detail::reset();
        apply();
    }
    void TearDown() override {
        embed_migrate::detail::reset();
        log::set_observer({});
    }
    void apply() {
        embed_migrate::detail::Sources s;
        s.voice = [this] {
            ++voice_asks;
            return voice;
        };
        s.free_memory_mb = [this] { return memory_mb; };
        s.free_disk_bytes = [this] { return disk; };
        s.machine = [this] {
            MachineState m;
            m.free_disk_bytes = disk;
            m.pressure = pressure;
            return m;
        };
        s.idle_seconds = [this] { return idle; };
        s.local_hour = [this] { return hour; };
        s.now = [this] { return clock; };
        s.sleep = [this](embed_migrate::Duration d) {
            slept += d;
            clock += d;
            if (on_sleep) on_sleep();
        };
        embed_migrate::detail::set_sources(s);
    }

    VoiceActivity voice;
    int voice_asks = 0;
    std::optional<uint64_t> memory_mb = 8000;
    std::optional<uint64_t> disk = 100'000'000'000ull;
    Pressure pressure = Pressure::Normal;
    std::optional<double> idle;  // no graphical session
    int hour = 15;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
    embed_migrate::Duration slept{};
    std::function<void()> on_sleep;
};

TEST_F(Holds, QuietMachineHoldsNothing) {
    EXPECT_EQ(embed_migrate::hold(), std::nullopt);
    EXPECT_EQ(embed_migrate::bulk_hold(), std::nullopt);
}

TEST_F(Holds, MachineReadingsHoldInTheirOrder) {
    struct Case {
        std::optional<uint64_t> memory, disk;
        Pressure pressure;
        std::optional<std::string> hold, bulk;
    };
    const Case cases[] = {
        {1535, 100'000'000'000ull, Pressure::Normal, "free memory under 1.5 GB", "free memory under 1.5 GB"},
        {8000, 3'000'000'000ull, Pressure::Normal, std::nullopt, "free disk under 5 GB"},
        {8000, 1'999'999'999ull, Pressure::Critical, "free disk below 2 GB", "free disk under 5 GB"},
        {8000, 100'000'000'000ull, Pressure::Critical, "memory pressure critical", "memory pressure critical"},
        {8000, 100'000'000'000ull, Pressure::Warning, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, Pressure::Normal, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        embed_migrate::detail::reset();
        memory_mb = c.memory;
        disk = c.disk;
        pressure = c.pressure;
        apply();
        EXPECT_EQ(embed_migrate::hold(), c.hold);
        EXPECT_EQ(embed_migrate::bulk_hold(), c.bulk);
    }
}

TEST_F(Holds, HoldAnswersFromItsCacheForFourWholeSeconds) {
    voice.active = true;
    EXPECT_EQ(embed_migrate::hold(), "a voice stream is open");
    voice.active = false;
    clock += 3s;
    EXPECT_EQ(embed_migrate::hold(), "a voice stream is open");
    EXPECT_EQ(voice_asks, 1);
    clock += 2s;
    EXPECT_EQ(embed_migrate::hold(), std::nullopt);
    EXPECT_EQ(voice_asks, 2);
}

TEST_F(Holds, VoiceKeepsBulkWorkHeld) {
    voice.active = true;
    EXPECT_EQ(embed_migrate::bulk_hold(), "voice is in use");  // active, idle time unknown
    voice.idle_seconds = 900;
    clock += 1s;
    EXPECT_EQ(embed_migrate::bulk_hold(), std::nullopt);  // idle long enough, counts unchanged
    voice.utterances = 1;
    clock += 1s;
    EXPECT_EQ(embed_migrate::bulk_hold(), "voice is in use");  // the counts moved
    clock += 899s;
    EXPECT_EQ(embed_migrate::bulk_hold(), "voice is in use");
    clock += 1s;
    EXPECT_EQ(embed_migrate::bulk_hold(), std::nullopt);
    voice = {};
    clock += 1s;
    EXPECT_EQ(embed_migrate::bulk_hold(), std::nullopt);
}

TEST_F(Holds, AnOpenStreamSeenFirstStartsTheWindowAtOnce) {
    voice.stt_open = 2;
    EXPECT_EQ(embed_migrate::bulk_hold(), "voice is in use");
}

TEST_F(Holds, RecentInputHoldsBulkWorkByTheHour) {
    idle = 120;
    hour = 3;
    EXPECT_EQ(embed_migrate::bulk_hold(), std::nullopt);
    hour = 15;
    EXPECT_EQ(embed_migrate::bulk_hold(), "the Mac is in use");
    idle = -5;  // an invalid reading counts as just now
    hour = 3;
    EXPECT_EQ(embed_migrate::bulk_hold(), "the Mac is in use");
    EXPECT_EQ(embed_migrate::hold(), std::nullopt);
}

TEST_F(Holds, PaceSleepsAsLongAsTheLastBatchUpToTenSeconds) {
    embed_migrate::pace(0s);
    EXPECT_EQ(slept, embed_migrate::Duration::zero());
    embed_migrate::pace(25s);
    EXPECT_EQ(slept, embed_migrate::Duration(10s));
    slept = {};
    memory_mb = 100;
    on_sleep = [this] {
        if (slept >= 30s) memory_mb = 8000;
    };
    clock += 10s;  // past the cached answer
    embed_migrate::pace(1s);
    EXPECT_GE(slept, embed_migrate::Duration(31s));
}

TEST_F(Holds, PaceBulkWaitsOutHoldsAndLogsEachReasonOnce) {
    embed_migrate::pace_bulk(5s);
    EXPECT_EQ(slept, embed_migrate::Duration(2s));

    std::vector<std::string> lines;
    log::set_observer([&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
    idle = 10;
    on_sleep = [this] {
        if (slept >= 3s) voice.active = true;
        if (slept >= 4s) idle.reset(), voice.active = false;
    };
    embed_migrate::pace_bulk(0s);
    log::set_observer({});
    const std::vector<std::string> want{"embed: re-embed waits: the Mac is in use",
                                        "embed: re-embed waits: voice is in use", "embed: re-embed runs"};
    EXPECT_EQ(lines, want);
}

// A one-answer loopback HTTP server standing in for the voice bridge.
class BridgeStandIn {
public:
    explicit BridgeStandIn(std::string body) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, body] {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[2048];
            (void)::recv(c, buf, sizeof buf, 0);
            const std::string out =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~BridgeStandIn() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST(VoiceNow, ReadsTheBridgeSessionAndTheServiceCounts) {
    testing::TempHome home;
    testing::ModelServiceStandIn service;
    service.set_status("1", true, 1, 5);
    BridgeStandIn bridge(R"({"active":true,"idle_seconds":12})");
    ::setenv("BREK_VOICE_BRIDGE_URL", ("http://127.0.0.1:" + std::to_string(bridge.port())).c_str(), 1);
    const auto v = embed_migrate::voice_now();
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.idle_seconds, 12.0);
    EXPECT_EQ(v.stt_open, 1u);
    EXPECT_EQ(v.utterances, 5u);
    // Nothing answering, or an address off this machine: no live session.
    ::setenv("BREK_VOICE_BRIDGE_URL", "http://10.1.2.3:8460", 1);
    EXPECT_FALSE(embed_migrate::voice_now().active);
    ::unsetenv("BREK_VOICE_BRIDGE_URL");
}

TEST(MachineLoad, ReadsTheKernelsFiles) {
    const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    1572864 kB\n";
    EXPECT_EQ(machine_load::meminfo_kb(meminfo, "MemAvailable"), 1572864u);
    EXPECT_EQ(machine_load::meminfo_kb(meminfo, "Mem"), std::nullopt);
    EXPECT_EQ(machine_load::pressure_from_psi("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                                              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"),
              Pressure::Normal);
    EXPECT_EQ(machine_load::pressure_from_psi(
                  "some avg10=35.00 avg60=0 avg300=0 total=1\nfull avg10=2.00 avg60=0 avg300=0 total=1\n"),
              Pressure::Warning);
    EXPECT_EQ(machine_load::pressure_from_psi(
                  "some avg10=60.00 avg60=0 avg300=0 total=1\nfull avg10=12.50 avg60=0 avg300=0 total=1\n"),
              Pressure::Critical);
    EXPECT_TRUE(machine_load::free_memory_mb());
    EXPECT_TRUE(machine_load::free_disk_bytes());
}

}  // namespace
}  // namespace brek
