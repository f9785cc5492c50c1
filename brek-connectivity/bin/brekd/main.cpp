// brekd: the connectivity daemon. `serve` runs the service on node.sock for one
// state folder; `status`, `probe`, `peer` and `import-ssh-identity` are one-shot
// clients of a running service; `channel` streams one remote command over a
// leased master; the hidden `__parent_guard` mode wraps each child the service
// starts so that it ends with the service.
#include "base/text.h"
#include "base/thread.h"
#include "channel_client/channel_client.h"
#include "cli.h"
#include "ipc/client.h"
#include "ipc/service.h"
#include "parent_guard.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace ipc = brek::ipc;

constexpr const char* kUsage = "usage: brekd serve|status|probe|import-ssh-identity";

std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop.store(true); }

int failure(const std::string& text) {
    std::fprintf(stderr, "brekd: %s\n", text.c_str());
    return 1;
}

using Options = brek::cli::Parsed;

brek::Result<Options> parse_options(const std::vector<std::string>& args, std::vector<std::string> accepted) {
    return brek::cli::parse(args, brek::cli::Spec{std::move(accepted), {}});
}

std::filesystem::path state_dir(const Options& options) {
    const std::string* dir = options.value("--state-dir");
    return dir ? std::filesystem::path(*dir) : ipc::default_directory();
}

brek::Result<std::string> required(const Options& options, const std::string& name) {
    const std::string* value = options.value(name);
    if (!value) return brek::fail(name + " is required");
    return *value;
}

int print_result(brek::Result<json> result) {
    if (!result) return failure(result.error().message);
    std::printf("%s\n", result->dump(2).c_str());
    return 0;
}

brek::Result<int> serve(const Options& options) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return brek::fail(ec.message());
    auto service = BREK_TRY(ipc::Service::bind_guarded(state_dir(options), self));
    if (const std::string* config = options.value("--config")) {
        const char* home = std::getenv("HOME");
        if (!home) return brek::fail("HOME unavailable");
        BREK_TRY_VOID(service->bind_source(*config, home));
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto watcher = brek::thread::spawn("brekd-stop-watch", [shutdown] {
        while (!g_stop.load()) std::this_thread::sleep_for(25ms);
        shutdown->store(true);
    });
    if (!watcher) {
        std::fprintf(stderr, "brekd: failed to spawn thread\n");
        std::abort();
    }
    auto served = ipc::Service::run(std::move(service), *shutdown);
    // The watcher only ends once a stop was asked for; a failed service asks for it itself.
    g_stop.store(true);
    watcher->join();
    if (!served) return std::unexpected(served.error());
    return 0;
}

int one_shot(const std::string& command, const std::vector<std::string>& rest) {
    static const std::map<std::string, std::vector<std::string>> kAccepted = {
        {"status", {"--state-dir"}},
        {"probe", {"--state-dir", "--machine"}},
        {"peer", {"--state-dir", "--machine"}},
        {"import-ssh-identity", {"--state-dir", "--machine", "--anchor", "--port"}},
    };
    auto options = parse_options(rest, kAccepted.at(command));
    if (!options) return failure(options.error().message);
    const ipc::Client client(state_dir(*options) / ipc::kSocketName);
    if (command == "status") return print_result(client.call(ipc::op::Health{}, 3s));
    if (command == "probe" || command == "peer") {
        auto machine = required(*options, "--machine");
        if (!machine) return failure(machine.error().message);
        if (command == "probe") return print_result(client.call(ipc::op::Probe{*machine}, 30s));
        return print_result(client.call(ipc::op::PeerStatus{*machine}, 20s));
    }
    // import-ssh-identity
    auto machine = required(*options, "--machine");
    if (!machine) return failure(machine.error().message);
    auto anchor = required(*options, "--anchor");
    if (!anchor) return failure(anchor.error().message);
    auto port_text = required(*options, "--port");
    if (!port_text) return failure(port_text.error().message);
    std::string_view digits = *port_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
        return failure("--port must be 1..65535");
    auto health = client.call(ipc::op::Health{}, 3s);
    if (!health) return failure(health.error().message);
    if (auto err = health->find("configuration_error"); err != health->end() && err->is_string())
        return failure("configuration unavailable: " + err->get<std::string>());
    std::optional<std::string> revision;
    if (auto machines = health->find("machines"); machines != health->end() && machines->is_array()) {
        for (const auto& m : *machines) {
            auto id = m.find("machine_id");
            if (id == m.end() || !id->is_string() || id->get<std::string>() != *machine) continue;
            auto rev = m.find("revision");
            if (rev != m.end() && rev->is_string()) revision = rev->get<std::string>();
            break;
        }
    }
    if (!revision) return failure("machine is not configured");
    ipc::op::ImportSshIdentity op;
    op.machine_id = *machine;
    op.expected_revision = *revision;
    op.anchor = brek::wire::Endpoint{*anchor, static_cast<uint16_t>(port)};
    return print_result(client.call(std::move(op), 3s));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "__parent_guard") return brek::parent_guard::guard_main(args);
    for (const auto& a : args)
        if (!brek::text::is_valid_utf8(a)) return failure("command-line arguments must be UTF-8");
    if (args.empty()) return failure(kUsage);
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "serve") {
        auto options = parse_options(rest, {"--state-dir", "--config"});
        if (!options) return failure(options.error().message);
        auto served = serve(*options);
        if (!served) return failure(served.error().message);
        return *served;
    }
    if (command == "status" || command == "probe" || command == "peer" || command == "import-ssh-identity")
        return one_shot(command, rest);
    if (command == "channel") {
        auto code = brek::channel_client::run(rest);
        if (!code) return failure(code.error().message);
        return *code;
    }
    return failure(kUsage);
}
