// transfer_file of a 256 MB file to a loopback sshd, through the tool server
// and a file-transfer callback over the connectivity supervisor's verified
// transfer (copy, digest on both ends, rename), beside scp of the same file
// plus sha256sum of it, in the same run. Goal: at least 0.8x the baseline's
// throughput. Scratch files go under the current folder (or the folder given
// as the first argument) and are removed at the end.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "process.h"
#include "supervisor/supervisor.h"
#include "tests/sshd_fixture.h"
#include "tests/support/transfer_relay.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using brek::testing::SshdFixture;
using nlohmann::json;

namespace {

constexpr uint64_t kBytes = 256ull * 1024 * 1024;
constexpr int kRounds = 2;

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool write_random(const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < kBytes; done += block.size() * 8) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return static_cast<bool>(out);
}

// One tools/call as the application makes it; the text and whether it is an error.
std::pair<bool, std::string> call(const json& arguments) {
    const json out =
        brek::mcp_handler::handle_tools_call(json(1), {{"name", "transfer_file"}, {"arguments", arguments}})["result"];
    return {!out.value("isError", false), out["content"][0]["text"].get<std::string>()};
}

// The copy through the tool, waiting on its job while it runs longer than one call waits.
std::optional<double> tool_copy(const fs::path& from, const fs::path& to) {
    const auto start = std::chrono::steady_clock::now();
    auto [ok, text] = call({{"from_path", from.string()}, {"to_machine", "m"}, {"to_path", to.string()}});
    std::smatch m;
    while (ok && text.starts_with("Still copying") && std::regex_search(text, m, std::regex(R"(job (\d+) \()")))
        std::tie(ok, text) = call({{"job", std::stoull(m[1])}});
    const double s = since(start);
    if (!ok || !text.starts_with("File transferred")) {
        std::fprintf(stderr, "transfer_bench: %s\n", text.c_str());
        return std::nullopt;
    }
    return s;
}

std::optional<double> scp_copy(const SshdFixture& sshd, const fs::path& from, const fs::path& to) {
    const auto start = std::chrono::steady_clock::now();
    const int scp = brek::testing::run_quiet({"/usr/bin/scp", "-q", "-P", std::to_string(sshd.port()), "-i",
                                              sshd.client_key().string(), "-o", "StrictHostKeyChecking=no", "-o",
                                              "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", from.string(),
                                              sshd.user() + "@127.0.0.1:" + to.string()});
    const int sum = brek::testing::run_quiet({"/usr/bin/sha256sum", from.string()});
    const double s = since(start);
    if (scp != 0 || sum != 0) {
        std::fprintf(stderr, "transfer_bench: scp exit %d, sha256sum exit %d\n", scp, sum);
        return std::nullopt;
    }
    return s;
}

int run(const fs::path& scratch) {
    const fs::path home = scratch / "home", remote = scratch / "remote-home";
    fs::create_directories(home);
    fs::create_directories(remote);
    ::setenv("HOME", home.c_str(), 1);
    std::string why;
    auto sshd = SshdFixture::start(scratch / "sshd", {.set_env = {"HOME=" + remote.string()}}, &why);
    if (!sshd) {
        std::fprintf(stderr, "transfer_bench: sshd cannot start: %s\n", why.c_str());
        return 1;
    }
    auto opened = brek::supervisor::Supervisor::open(scratch / "state");
    if (!opened) {
        std::fprintf(stderr, "transfer_bench: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto sup = std::move(*opened);
    brek::supervisor::MachineConfig c;
    c.id = "m";
    c.user = sshd->user();
    c.endpoints = {{"127.0.0.1", sshd->port()}};
    c.identity_file = sshd->client_key().string();
    const auto revision = sup->configure(c);
    if (!revision || !sup->enroll_ssh_identity("m", *revision, {sshd->host_public_key()}, "bench",
                                               brek::process::Deadline::after(std::chrono::seconds(5)))) {
        std::fprintf(stderr, "transfer_bench: the machine could not be set up\n");
        return 1;
    }
    brek::testing::transfer_relay() = {sup.get(), "m"};
    brek::mcp_handler::register_callback(brek::mcp_handler::FILE_TRANSFER_FN, brek::testing::relay_transfer);

    const fs::path source = home / "payload.bin";
    if (!write_random(source)) return 1;
    double best_tool = 1e9, best_scp = 1e9, best_library = 1e9;
    static const std::atomic<bool> never{false};
    for (int round = 0; round < kRounds; ++round) {
        const fs::path to_tool = remote / "tool.bin", to_scp = remote / "scp.bin", to_lib = remote / "lib.bin";
        auto b = scp_copy(*sshd, source, to_scp);
        fs::remove(to_scp);
        auto t = tool_copy(source, to_tool);
        fs::remove(to_tool);
        // The connectivity library's verified transfer alone: the floor under the tool's time.
        const auto start = std::chrono::steady_clock::now();
        auto lib = sup->transfer(
            "m", {source.string(), to_lib.string(), brek::supervisor::transfers::TransferDirection::upload, false},
            std::nullopt, brek::process::Deadline::after(std::chrono::minutes(5)), never);
        const double l = since(start);
        fs::remove(to_lib);
        if (!t || !b || !lib) return 1;
        best_tool = std::min(best_tool, *t);
        best_scp = std::min(best_scp, *b);
        best_library = std::min(best_library, l);
    }
    brek::testing::transfer_relay() = {};
    sshd->stop();
    const double mb = static_cast<double>(kBytes) / 1e6;
    fmt::print("transfer_file of {:.0f} MB to loopback sshd: {:.2f} s, {:.1f} MB/s (best of {})\n", mb, best_tool,
               mb / best_tool, kRounds);
    fmt::print("scp + sha256sum of the same file:        {:.2f} s, {:.1f} MB/s\n", best_scp, mb / best_scp);
    fmt::print("the library's verified transfer alone:    {:.2f} s, {:.1f} MB/s ({:.2f}x the baseline)\n", best_library,
               mb / best_library, best_scp / best_library);
    fmt::print("throughput ratio transfer_file / baseline: {:.2f}x (goal >= 0.80x)\n", best_scp / best_tool);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    std::string tmpl = (base / "transfer-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("transfer_bench: mkdtemp");
        return 1;
    }
    const fs::path scratch = tmpl;
    const int rc = run(scratch);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return rc;
}
