#pragma once
// The application's file-transfer callback as tests and benchmarks stand it
// in: a thin adapter over the connectivity supervisor's verified transfer to
// one machine (the loopback sshd of tests/remote_world.h), which then reads
// both ends back with the file relay's size-and-digest check, just as the
// application answers the core. Registered as a plain C callback.

#include "process.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

namespace brek::testing {

// The check a file relay runs on one end: a line with the size, a line with the
// digest, blanks and the path. GNU's tools first, as this system has them; the
// others where a machine lacks them.
inline std::string relay_check_command(const std::string& path) {
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    q += "'";
    return "(stat -c %s " + q + " 2>/dev/null || stat -f %z " + q + "); (sha256sum " + q +
           " 2>/dev/null || shasum -a 256 " + q + ")";
}

struct TransferRelay {
    supervisor::Supervisor* sup = nullptr;
    std::string machine;  // the one remote machine it reaches
};

inline TransferRelay& transfer_relay() {
    static TransferRelay relay;
    return relay;
}

inline char* relay_answer(const nlohmann::json& v) {
    return ::strdup(v.dump().c_str());
}

// The callback: {"ok":true,"final_path","source_check","dest_check"} or {"ok":false,"error"}.
inline char* relay_transfer(const char* action, const char* payload) {
    static const std::atomic<bool> never{false};
    using nlohmann::json;
    auto& relay = transfer_relay();
    const json job = json::parse(payload, nullptr, false);
    if (std::string(action) != "transfer" || !job.is_object() || !relay.sup)
        return relay_answer({{"ok", false}, {"error", "bad request"}});
    const std::string from = job.value("from_machine", ""), to = job.value("to_machine", "");
    const std::string from_path = job.value("from_path", ""), to_path = job.value("to_path", "");
    const bool upload = to == relay.machine;
    if (upload == (from == relay.machine))
        return relay_answer({{"ok", false}, {"error", "this relay copies between here and " + relay.machine}});
    const auto deadline = process::Deadline::after(std::chrono::minutes(5));
    supervisor::transfers::TransferSpec spec{
        upload ? from_path : to_path, upload ? to_path : from_path,
        upload ? supervisor::transfers::TransferDirection::upload : supervisor::transfers::TransferDirection::download,
        false};
    auto copied = relay.sup->transfer(relay.machine, spec, std::nullopt, deadline, never);
    if (!copied) return relay_answer({{"ok", false}, {"error", copied.error().message}});
    auto check = [&](const std::string& path, bool remote) -> std::string {
        const std::vector<std::string> argv{"/bin/sh", "-c", relay_check_command(path)};
        if (remote) {
            auto out =
                relay.sup->execute(relay.machine, argv, "", process::Deadline::after(std::chrono::minutes(2)), never);
            return out ? out->stdout_bytes : std::string();
        }
        process::Command cmd(argv[0]);
        cmd.arg(argv[1]).arg(argv[2]);
        auto out = process::run(cmd, "", process::Deadline::after(std::chrono::minutes(2)), 1 << 16);
        return out ? out->stdout_bytes : std::string();
    };
    // Both ends are read back at once, each on its own machine.
    auto source = std::async(std::launch::async, check, from_path, !upload);
    const std::string dest = check(to_path, upload);
    return relay_answer({{"ok", true}, {"final_path", to_path}, {"source_check", source.get()}, {"dest_check", dest}});
}

}  // namespace brek::testing
