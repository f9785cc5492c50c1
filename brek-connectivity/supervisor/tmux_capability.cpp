#include "supervisor/tmux_capability.h"

#include "base/text.h"
#include "supervisor/helpers.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace brek::supervisor {

using nlohmann::json;

namespace {

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Shares the counter that also numbers fresh operation ids.
uint64_t next_sequence() {
    // fresh_id ends with the counter's value in hexadecimal.
    const std::string id = fresh_id();
    return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16);
}

}  // namespace

namespace tmux_capability {

std::string default_socket() { return "brek"; }
bool is_default_socket(std::string_view name) { return name == "brek"; }

Result<std::shared_ptr<std::mutex>> scoped_lock(LockRegistry& registry, std::string_view machine_id) {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = registry.locks.find(std::string(machine_id)); it != registry.locks.end()) {
        if (auto held = it->second.lock()) return held;
    }
    auto made = std::make_shared<std::mutex>();
    registry.locks[std::string(machine_id)] = made;
    return made;
}

std::string probe_script(const TmuxProbe& probe, std::string_view token) {
    const std::string locate =
        probe.executable ? "p=" + quote_argv({*probe.executable}) : std::string("p=$(command -v tmux) || exit 69");
    return "export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:/usr/bin:$PATH "
           "LC_ALL=C; " +
           locate + "; test -x \"$p\" || exit 69; v=$(\"$p\" -V) || exit 65; printf '%s\\0%s\\0' \"$p\" \"$v\"; exec \"$p\" -N -L " +
           quote_argv({probe.socket_name}) + " display-message -p " + quote_argv({std::string(token)});
}

TmuxCapability parse_output(const process::Output& output, std::string_view token) {
    std::vector<std::string> pieces;
    {
        size_t start = 0;
        const std::string& s = output.stdout_bytes;
        for (;;) {
            const size_t nul = s.find('\0', start);
            pieces.push_back(s.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
            if (nul == std::string::npos) break;
            start = nul + 1;
        }
    }
    const std::string err = text::trim(text::utf8_lossy(output.stderr_bytes));
    const auto code = output.exit_code();
    if (pieces.size() == 3) {
        const auto& path = pieces[0];
        const auto& version = pieces[1];
        const auto& reply = pieces[2];
        if (!text::is_valid_utf8(path) || !text::is_valid_utf8(version))
            return TmuxCapability::unavailable("tmux capability reply is not UTF8");
        if (path.empty() || path.size() > 4096 || path[0] != '/' || text::has_control_char(path) || version.size() < 5 ||
            version.size() > 128 || !version.starts_with("tmux ") || text::has_control_char(version))
            return TmuxCapability::unavailable("invalid tmux capability reply");
        const bool present = code == 0 && reply == std::string(token) + "\n";
        const bool absent = code == 1 && reply.empty() && err.size() >= 21 &&
                            (err.starts_with("no server running on ") ||
                             (err.starts_with("error connecting to ") && err.ends_with("(No such file or directory)")));
        TmuxCapability c;
        c.executable = path;
        c.version = version;
        c.ready = present || absent;
        if (present) c.server_present = true;
        else if (absent) c.server_present = false;
        if (!c.ready) c.error = "tmux server capability unverified: " + err;
        return c;
    }
    if (code == 69) return TmuxCapability::unavailable("tmux not installed or not executable");
    return TmuxCapability::unavailable("tmux version probe failed: " + err);
}

}  // namespace tmux_capability

// ---- supervisor operations -------------------------------------------------

Result<TmuxCapability> Supervisor::probe_tmux(std::string_view id, std::string_view expected_revision,
                                              const TmuxProbe& probe, process::Deadline deadline,
                                              const std::atomic<bool>& cancel) {
    BREK_TRY_VOID(probe.validate());
    auto m = BREK_TRY(machine(id));
    if (m->config.local || m->revision != expected_revision)
        return fail("tmux capability target or configuration mismatch");
    auto lock_object = BREK_TRY(tmux_capability::scoped_lock(m_tmux_probe_locks, id));
    std::unique_lock lock(*lock_object, std::try_to_lock);
    if (!lock.owns_lock()) return TmuxCapability::unavailable("tmux capability check in progress");
    uint32_t seen = m_tmux_probes_in_flight.load();
    do {
        if (seen >= 4) return TmuxCapability::unavailable("tmux capability checks busy");
    } while (!m_tmux_probes_in_flight.compare_exchange_weak(seen, seen + 1));
    struct Done {
        std::atomic<uint32_t>& n;
        ~Done() { n.fetch_sub(1); }
    } done{m_tmux_probes_in_flight};
    auto master = BREK_TRY(ensure_checked(m, deadline, cancel, false));
    if (!master) return fail("tmux capability requires SSH");
    return probe_tmux_master(*master, probe, deadline, cancel);
}

Result<TmuxCapability> Supervisor::probe_tmux_master(Master& master, const TmuxProbe& probe,
                                                     process::Deadline deadline, const std::atomic<bool>& cancel) {
    BREK_TRY_VOID(probe.validate());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string token = std::to_string(::getpid()) + "-" + hex(ns > 0 ? static_cast<uint64_t>(ns) : 0) + "-" +
                              hex(next_sequence());
    process::Command cmd(m_ssh_program);
    cmd.add_args(master.plan.ssh_args);
    cmd.arg(quote_argv({"/bin/sh", "-c", tmux_capability::probe_script(probe, token)}));
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
    auto out = process::run_cancellable(wrapped.command, "", deadline, 16384, cancel);
    wrapped.pair.reset();
    if (!out) return TmuxCapability::unavailable(out.error().text());
    return tmux_capability::parse_output(*out, token);
}

}  // namespace brek::supervisor
