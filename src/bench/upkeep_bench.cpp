// Commands through the connection service beside the process runner alone in
// the same run, and the cost of one system-watch reading. Prints its figures.

#include "brek.h"
#include "process.h"
#include "system_watch/system_watch.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json take(char* s) {
    if (!s) return json();
    json out = json::parse(s, nullptr, false);
    brek_free_string(s);
    return out;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "upkeep-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("BREK_NODE_STATE_DIR");
    ::unsetenv("BREK_NODE_SOCKET");
    const fs::path state = home / ".brek" / "connectivity";
    const std::string brekd =
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
         "brek-connectivity/bin/brekd/brekd")
            .string();
    std::vector<std::string> args = {brekd, "serve", "--state-dir", state.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, brekd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", brekd.c_str());
        return 1;
    }
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        if (fs::exists(state / "node.sock")) {
            std::ofstream(state / "client-enabled", std::ios::trunc) << "brekd-client-v1\n";
            ::chmod((state / "client-enabled").c_str(), 0600);
            up = take(brek_connectivity_node_call(R"({"operation":{"type":"health"},"timeout_ms":1000})"))
                     .value("ok", false);
        }
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int rc = 0;
    if (up) {
        json configure = {{"operation",
                           {{"type", "configure"},
                            {"machine", {{"id", "here"}, {"local", true}, {"known_hosts", (home / ".brek/known_hosts").string()}}}}},
                          {"timeout_ms", 5000}};
        take(brek_connectivity_node_call(configure.dump().c_str()));
        const json context = take(brek_connectivity_local_context())["context"];
        // The service's round trip alone, for telling its own cost from the command's.
        std::vector<double> health;
        for (int i = 0; i < 100; ++i) {
            auto start = Clock::now();
            take(brek_connectivity_node_call(R"({"operation":{"type":"health"},"timeout_ms":1000})"));
            health.push_back(ms_since(start));
        }
        std::printf("one health call through brek_connectivity_node_call: median %.2f ms\n", percentile(health, 0.5));
        constexpr int kRuns = 300;
        std::vector<double> service, runner;
        for (int i = 0; i < kRuns; ++i) {
            json request = {{"machine", {{"id", "here"}, {"type", "local"}}},
                            {"argv", {"true"}},
                            {"timeout_ms", 10000},
                            {"request_id", "bench-" + std::to_string(i)},
                            {"local_context", context}};
            auto start = Clock::now();
            auto out = take(brek_connectivity_node_exec(request.dump().c_str()));
            service.push_back(ms_since(start));
            if (out.value("code", -1) != 0) {
                std::fprintf(stderr, "service run failed: %s\n", out.dump().c_str());
                rc = 1;
                break;
            }
            start = Clock::now();
            auto plain = brek::process::run(brek::process::Command("true"), "",
                                            brek::process::Deadline::after(std::chrono::seconds(10)), 1 << 20);
            runner.push_back(ms_since(start));
            if (!plain) rc = 1;
        }
        if (rc == 0) {
            auto mean = [](const std::vector<double>& v) {
                double s = 0;
                for (double x : v) s += x;
                return s / v.size();
            };
            std::printf("true through brek_connectivity_node_exec: %.0f/s (mean %.2f ms, p95 %.2f ms)\n",
                        1000.0 / mean(service), mean(service), percentile(service, 0.95));
            std::printf("true through the process runner alone:    %.0f/s (mean %.2f ms, p95 %.2f ms)\n",
                        1000.0 / mean(runner), mean(runner), percentile(runner, 0.95));
            std::printf("the service adds %.2f ms a command (goal: under 5 ms); ratio %.2fx\n",
                        mean(service) - mean(runner), mean(service) / mean(runner));
        }
    } else {
        std::fprintf(stderr, "brekd never answered\n");
        rc = 1;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    std::vector<double> readings;
    for (int i = 0; i < 50; ++i) {
        auto start = Clock::now();
        auto r = brek::system_watch::Reading::now();
        readings.push_back(ms_since(start));
        (void)r;
    }
    std::printf("one Reading::now: median %.2f ms, p95 %.2f ms (goal: under 5 ms)\n", percentile(readings, 0.5),
                percentile(readings, 0.95));
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
}
