#include "machine_load/machine_load.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brek {
namespace {

using machine_load::Pressure;
namespace fs = std::filesystem;

// Crafted kernel files in a private folder, and a load average of our choosing.
struct FakeProc {
    fs::path dir = fs::path(std::getenv("HOME")) / "proc";
    std::optional<double> load;
    std::optional<double> cpus = 10.0;

    FakeProc() {
        fs::create_directories(dir);
        install();
    }
    void install() {
        machine_load::detail::Sources s;
        s.meminfo = (dir / "meminfo").string();
        s.psi = (dir / "psi").string();
        s.load = [this] { return load; };
        s.processors = [this] { return cpus; };
        machine_load::detail::set_sources(std::move(s));
    }
    void meminfo(uint64_t total_kb, uint64_t avail_kb, std::optional<std::pair<uint64_t, uint64_t>> swap = {}) {
        std::ofstream out(dir / "meminfo");
        out << "MemTotal:       " << total_kb << " kB\nMemFree:          1000 kB\nMemAvailable:   " << avail_kb
            << " kB\n";
        if (swap) out << "SwapTotal:      " << swap->first << " kB\nSwapFree:       " << swap->second << " kB\n";
    }
    void psi(double some, double full) {
        std::ofstream(dir / "psi") << "some avg10=" << some << " avg60=0.00 avg300=0.00 total=1\nfull avg10=" << full
                                   << " avg60=0.00 avg300=0.00 total=1\n";
    }
};

TEST(MachineLoad, PressureFromStallsAndAvailableMemory) {
    FakeProc p;
    struct Case {
        uint64_t avail_of_1000;
        std::optional<std::pair<double, double>> psi;  // some, full; none = no PSI file
        Pressure want;
    } cases[] = {
        {500, std::pair{0.0, 0.0}, Pressure::Normal},
        {500, std::pair{10.0, 0.0}, Pressure::Warning},    // some stalls at the bound
        {500, std::pair{9.99, 0.0}, Pressure::Normal},
        {500, std::pair{50.0, 10.0}, Pressure::Critical},  // full stalls
        {99, std::pair{0.0, 0.0}, Pressure::Warning},      // under 10% available
        {49, std::pair{0.0, 0.0}, Pressure::Critical},     // under 5%
        {99, std::nullopt, Pressure::Warning},             // no PSI: MemAvailable alone
        {500, std::nullopt, Pressure::Normal},
    };
    for (const auto& c : cases) {
        p.meminfo(1000, c.avail_of_1000);
        fs::remove(p.dir / "psi");
        if (c.psi) p.psi(c.psi->first, c.psi->second);
        EXPECT_EQ(machine_load::memory_pressure(), c.want) << c.avail_of_1000 << " psi " << bool(c.psi);
    }
    // Neither file: normal, never a failure.
    fs::remove(p.dir / "meminfo");
    fs::remove(p.dir / "psi");
    EXPECT_EQ(machine_load::memory_pressure(), Pressure::Normal);
    EXPECT_FALSE(machine_load::swap_usage());
    EXPECT_FALSE(machine_load::free_memory_mb());
}

TEST(MachineLoad, SwapAndFreeMemoryFigures) {
    FakeProc p;
    // 16 GiB installed, a quarter available.
    p.meminfo(16ull << 20, 4ull << 20, std::pair<uint64_t, uint64_t>{2'000'000, 500'000});
    EXPECT_EQ(machine_load::free_memory_mb(), 4096u);
    auto swap = machine_load::swap_usage();
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->first, 1'500'000ull * 1024);
    EXPECT_EQ(swap->second, 2'000'000ull * 1024);
    // meminfo without Swap lines: swap is unknown, not zero.
    p.meminfo(16ull << 20, 4ull << 20);
    EXPECT_FALSE(machine_load::swap_usage());
    auto state = machine_load::MachineState::now();
    EXPECT_EQ(state.memory_level, 25);
    EXPECT_EQ(state.cores, 10.0);
    EXPECT_TRUE(state.free_disk_bytes);
}

TEST(MachineLoad, OverloadBusyAndBatches) {
    FakeProc p;
    p.meminfo(1000, 500);
    p.psi(0, 0);
    p.load = 15.0;
    EXPECT_FALSE(machine_load::cpu_overloaded());  // 1.5 × 10 processors
    p.load = 15.1;
    EXPECT_TRUE(machine_load::cpu_overloaded());
    p.cpus.reset();
    p.load = 12.0;
    EXPECT_FALSE(machine_load::cpu_overloaded());  // unknown count: limit 12.0
    p.load = 12.1;
    EXPECT_TRUE(machine_load::cpu_overloaded());
    p.load.reset();
    EXPECT_FALSE(machine_load::cpu_overloaded());

    EXPECT_FALSE(machine_load::busy());
    EXPECT_EQ(machine_load::batch_limit(64), 64u);
    // Pressure alone makes the machine busy, but only once the cached answer is older than 2 s.
    p.psi(20, 0);
    EXPECT_FALSE(machine_load::busy());
    p.install();  // a fresh cache
    EXPECT_TRUE(machine_load::busy());
    for (auto [n, want] : {std::pair<uint64_t, uint64_t>{0, 0}, {5, 1}, {64, 6}, {1000, 100}})
        EXPECT_EQ(machine_load::batch_limit(n), want) << n;
}

TEST(MachineLoad, LowersOnlyTheCallingThread) {
    int inner_nice = 0;
    int result = -1;
    std::thread([&] {
        result = machine_load::lower_current_thread();
        inner_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    }).join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(inner_nice, 10);
    EXPECT_LT(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), 10);
}

}  // namespace
}  // namespace brek
