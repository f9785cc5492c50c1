// The connectivity functions of the flat interface, against a real connection
// service (brekd) started as a child of the test.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

json take(char* s) {
    EXPECT_NE(s, nullptr);
    if (!s) return json();
    json out = json::parse(s);
    brek_free_string(s);
    return out;
}
json exec(const json& request) { return take(brek_connectivity_exec(request.dump().c_str())); }
json node_call(const json& request) { return take(brek_connectivity_node_call(request.dump().c_str())); }
json node_exec(const json& request) { return take(brek_connectivity_node_exec(request.dump().c_str())); }

std::string b64(std::string_view in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += k[(v >> 18) & 63], out += k[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += k[(v >> 18) & 63], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += '=';
    }
    return out;
}

fs::path home() { return std::getenv("HOME"); }

// The service binary of this build, beside the test binary's tree.
fs::path brekd_path() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "brek-connectivity/bin/brekd/brekd";
}

void write_marker(const fs::path& dir, std::string_view content, unsigned mode) {
    fs::create_directories(dir);
    std::ofstream(dir / "client-enabled", std::ios::trunc) << content;
    ::chmod((dir / "client-enabled").c_str(), mode);
}

// `brekd serve` on a private state folder, switched on for this process by its marker.
class Service {
public:
    Service() {
        state = home() / ".brek" / "connectivity";
        const std::string program = brekd_path().string();
        std::vector<std::string> args = {program, "serve", "--state-dir", state.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
        for (int i = 0; i < 500; ++i) {
            // The service claims its folder first; the marker then switches it on for us.
            if (fs::exists(state / "node.sock") && (write_marker(state, "brekd-client-v1\n", 0600), true) &&
                node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", 1000}}).value("ok", false))
                return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "brekd never answered";
    }
    ~Service() { kill(); }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    fs::path state;
    pid_t pid = -1;
};

TEST(ConnectivityFfi, LocalCommandsWithLimits) {
    auto ok = exec({{"argv", {"/bin/sh", "-c", "printf hi; printf oops >&2; exit 3"}}, {"timeout_ms", 3600000}});
    EXPECT_EQ(ok, (json{{"code", 3}, {"stderr", b64("oops")}, {"stdout", b64("hi")}}));
    // Every failure carries its text twice, plain and in base64, with code -1 and no output.
    for (const auto& [request, text] : std::vector<std::pair<json, std::string>>{
             {{{"argv", json::array()}, {"timeout_ms", 10}}, "empty argv"},
             {{{"argv", {""}}, {"timeout_ms", 10}}, "empty argv"},
             {{{"argv", {"true"}}, {"timeout_ms", 0}}, "timeout must be 1..3600000 ms"},
             {{{"argv", {"true"}}, {"timeout_ms", 3600001}}, "timeout must be 1..3600000 ms"},
         }) {
        EXPECT_EQ(exec(request), (json{{"code", -1}, {"error", text}, {"stderr", b64(text)}, {"stdout", ""}}))
            << request;
    }
    auto missing = exec({{"timeout_ms", 10}});
    EXPECT_EQ(missing["code"], -1);
    EXPECT_EQ(missing["error"], "missing field `argv`");
    auto late = exec({{"argv", {"sleep", "5"}}, {"timeout_ms", 50}});
    EXPECT_EQ(late["code"], -1);
    EXPECT_FALSE(late["error"].get<std::string>().empty());
    EXPECT_EQ(brek_connectivity_exec(nullptr), nullptr);
    EXPECT_EQ(brek_connectivity_exec("\xff\xfe"), nullptr);

    // The tailnet's program is told to act as its command line; a program merely named alike is not.
    const auto bin = home() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"TailScale", "tailscaled"}) {
        std::ofstream(bin / name) << "#!/bin/sh\nprintf \"${TAILSCALE_BE_CLI:-unset}\"\n";
        ::chmod((bin / name).c_str(), 0755);
    }
    EXPECT_EQ(exec({{"argv", {(bin / "TailScale").string()}}, {"timeout_ms", 5000}})["stdout"], b64("1"));
    EXPECT_EQ(exec({{"argv", {(bin / "tailscaled").string()}}, {"timeout_ms", 5000}})["stdout"], b64("unset"));
}

TEST(ConnectivityFfi, OriginsEpochAndContext) {
    EXPECT_EQ(brek_connectivity_local_origin(nullptr, 54322), 1);
    EXPECT_EQ(brek_connectivity_local_origin("http://127.0.0.1:54322", 54322), 1);
    EXPECT_EQ(brek_connectivity_local_origin("HTTPS://LocalHost:54322", 54322), 1);
    EXPECT_EQ(brek_connectivity_local_origin("http://localhost:54322", 54322 + 65536), 1);  // low 16 bits
    EXPECT_EQ(brek_connectivity_local_origin("http://localhost:54323", 54322), 0);
    EXPECT_EQ(brek_connectivity_local_origin("http://localhost:54322/", 54322), 0);
    EXPECT_EQ(brek_connectivity_local_origin("http://evil.example:54322", 54322), 0);
    EXPECT_EQ(brek_connectivity_local_origin("\xff", 54322), 0);

    char* epoch = brek_connectivity_epoch();
    ASSERT_NE(epoch, nullptr);
    char pid_hex[32];
    std::snprintf(pid_hex, sizeof pid_hex, "%x-", static_cast<unsigned>(::getpid()));
    EXPECT_TRUE(std::string(epoch).starts_with(pid_hex)) << epoch;
    brek_free_string(epoch);

    auto context = take(brek_connectivity_local_context());
    EXPECT_EQ(context["ok"], true);
    EXPECT_EQ(context["context"]["cwd_base64"], b64(fs::current_path().string()));
    EXPECT_TRUE(context["context"]["environment_base64"].is_array());
}

TEST(ConnectivityFfi, ActivationAndRefusalsBeforeAnythingIsSent) {
    EXPECT_EQ(brek_connectivity_node_enabled(), 0);
    const json remote = {{"id", "studio"}, {"type", "ssh"}, {"host", "127.0.0.1"}, {"user", "me"}};
    EXPECT_EQ(node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", 100}}),
              (json{{"error", "connection service is not enabled"}, {"ok", false}}));
    EXPECT_EQ(node_exec({{"machine", remote}, {"argv", {"true"}}, {"timeout_ms", 100}, {"request_id", "r"}})["error"],
              "connection service is not enabled");
    brek_connectivity_node_cancel("r");  // nothing to tell: returns at once

    const auto dir = home() / ".brek" / "connectivity";
    write_marker(dir, "brekd-client-v1\n", 0644);
    EXPECT_EQ(brek_connectivity_node_enabled(), -1);  // a marker others may read is an error, not "off"
    write_marker(dir, "brekd-client-v1", 0600);
    EXPECT_EQ(brek_connectivity_node_enabled(), -1);
    ::setenv("BREK_NODE_SOCKET", "relative.sock", 1);
    EXPECT_EQ(node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", 100}})["error"],
              "node socket must be an absolute path");
    ::unsetenv("BREK_NODE_SOCKET");

    for (uint64_t bad : {0ull, 3600001ull}) {
        EXPECT_EQ(node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", bad}})["error"],
                  "invalid node call timeout");
        EXPECT_EQ(node_exec({{"machine", remote}, {"argv", {"true"}}, {"timeout_ms", bad}, {"request_id", "r"}})["error"],
                  "invalid operation timeout");
    }
    // A machine snapshot pins only a bulk operation aimed at that same machine.
    write_marker(dir, "brekd-client-v1\n", 0600);
    EXPECT_EQ(node_call({{"operation", {{"type", "execute"}, {"machine_id", "studio"}, {"argv", {"true"}}, {"stdin", ""}}},
                         {"timeout_ms", 100},
                         {"machine", remote}})["error"],
              "node call machine snapshot does not match bulk-operation target");
    auto context = take(brek_connectivity_local_context())["context"];
    EXPECT_EQ(node_exec({{"machine", remote}, {"argv", {"true"}}, {"timeout_ms", 100}, {"request_id", "r"},
                         {"local_context", context}})["error"],
              "local execution context cannot target a remote machine");
    EXPECT_EQ(node_exec({{"machine", {{"id", "here"}, {"type", "local"}}}, {"argv", {"true"}}, {"timeout_ms", 100},
                         {"request_id", "r"}})["error"],
              "local caller context missing; command not dispatched");
    EXPECT_EQ(brek_connectivity_node_call(nullptr), nullptr);
    EXPECT_EQ(brek_connectivity_node_exec(nullptr), nullptr);
}

TEST(ConnectivityFfi, CommandsAndCallsThroughARealService) {
    Service service;
    EXPECT_EQ(brek_connectivity_node_enabled(), 1);
    // The application configures its machines first; the record then pins that configuration.
    auto configured = node_call({{"operation", {{"type", "configure"}, {"machine", {{"id", "here"}, {"local", true},
                                                                           {"known_hosts", (home() / ".brek/known_hosts").string()}}}}},
                                 {"timeout_ms", 5000}});
    ASSERT_EQ(configured["ok"], true) << configured;
    const json here = {{"id", "here"}, {"type", "local"}};
    auto context = take(brek_connectivity_local_context())["context"];
    auto out = node_exec({{"machine", here},
                          {"argv", {"/bin/sh", "-c", "printf \"$PWD\""}},
                          {"timeout_ms", 20000},
                          {"request_id", "exec-1"},
                          {"local_context", context}});
    EXPECT_EQ(out["code"], 0) << out;
    EXPECT_EQ(out["stdout"], b64(fs::current_path().string())) << out;

    // A transfer for a machine the service was never told about: sent (with the
    // snapshot's revision) and refused by the service, not by us.
    const json remote = {{"id", "studio"}, {"type", "ssh"}, {"host", "127.0.0.1"}, {"user", "me"}};
    auto transfer = node_call({{"operation",
                                {{"type", "transfer"},
                                 {"machine_id", "studio"},
                                 {"spec", {{"local_path", "/tmp/a"}, {"remote_path", "/tmp/b"}, {"direction", "upload"},
                                           {"create_parents", false}}},
                                 {"expected_revision", "stale"}}},
                               {"timeout_ms", 5000},
                               {"machine", remote}});
    EXPECT_EQ(transfer["ok"], false) << transfer;
    EXPECT_NE(transfer["error"].get<std::string>().find("studio"), std::string::npos) << transfer;

    // An earlier deadline_ms wins over timeout_ms: one already past fails at the service.
    auto past = node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", 5000}, {"deadline_ms", 1000}});
    EXPECT_EQ(past["ok"], false) << past;
    auto later = node_call({{"operation", {{"type", "health"}}}, {"timeout_ms", 5000},
                            {"deadline_ms", 99999999999999ull}, {"request_id", "h-1"}});
    EXPECT_EQ(later["ok"], true) << later;

    // The service killed in the middle of a command: an error object within the deadline.
    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        service.kill();
    });
    const auto started = std::chrono::steady_clock::now();
    auto cut = node_exec({{"machine", here},
                          {"argv", {"sleep", "30"}},
                          {"timeout_ms", 10000},
                          {"request_id", "exec-2"},
                          {"local_context", context}});
    killer.join();
    EXPECT_EQ(cut["code"], -1) << cut;
    EXPECT_FALSE(cut["error"].get<std::string>().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 11s);
}

}  // namespace
